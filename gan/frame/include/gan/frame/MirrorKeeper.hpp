#pragma once
// Keeps what a daemon owns in the live-value database: its configuration
// mirror, its state points ("mon/state", the clock-reference health), its
// monitoring points, their descriptions and metadata instances. A store
// that comes back empty (a server restarted without its data, or emptied),
// or that lost only some keys, would otherwise hold only what the
// activities write each cycle: the rest is written once per configuration
// load or state change.
//
// The keeper runs on a thread of its own and looks once per period. A look
// is one cheap presence check of everything the process owns (a handful of
// round trips at most, no exception and no log line above DEBUG while the
// store holds it all); when anything is missing, everything owned is
// written back with its current values. It does nothing until armed (after
// the first mirror) and waits on the store at most one time-out per look;
// Stop ends a look that waits at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace gan::frame {

class MirrorKeeper {
 public:
  struct Hooks {
    // The pause between two looks.
    std::function<std::chrono::milliseconds()> period;
    // One look (on the keeper thread, inside its wait budget). True when it
    // found something missing and wrote it back.
    std::function<bool()> look;
  };

  explicit MirrorKeeper(Hooks hooks);
  ~MirrorKeeper();
  MirrorKeeper(const MirrorKeeper&) = delete;
  MirrorKeeper& operator=(const MirrorKeeper&) = delete;

  // Starts the thread (once; later calls do nothing).
  void Start();
  // Lets the keeper act: the mirror was written once.
  void Arm() { m_armed.store(true, std::memory_order_release); }
  // Ends the thread; a look that waits on the store is cut short.
  void Stop();
  // How often the keeper found something missing and wrote it back.
  unsigned Restores() const { return m_restores.load(std::memory_order_relaxed); }
  // Looks done so far.
  unsigned Looks() const { return m_looks.load(std::memory_order_relaxed); }

 private:
  void Run();

  Hooks m_hooks;
  std::atomic<bool> m_armed{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<unsigned> m_restores{0};
  std::atomic<unsigned> m_looks{0};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace gan::frame
