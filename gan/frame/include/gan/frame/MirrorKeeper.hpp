#pragma once
// Keeps a daemon's configuration mirror in the live-value database. A store
// that comes back empty (a server restarted without its data, or emptied)
// would otherwise hold only what the activities write each cycle: the
// mirror is written once per configuration load. The keeper looks once per
// period whether the mirror is still there and, when it is gone, has it
// written again, without a restart or a state change.
//
// The keeper runs on a thread of its own. It does nothing until it is armed
// (after the first mirror) and asks nothing when the store cannot be reached
// (a store that does not answer is not an empty one).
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
    // True when the mirror is in the store, false when it is gone; throws
    // when the store cannot tell (not reachable, no answer).
    std::function<bool()> present;
    // Writes the mirror again.
    std::function<void()> restore;
  };

  explicit MirrorKeeper(Hooks hooks);
  ~MirrorKeeper();
  MirrorKeeper(const MirrorKeeper&) = delete;
  MirrorKeeper& operator=(const MirrorKeeper&) = delete;

  // Starts the thread (once; later calls do nothing).
  void Start();
  // Lets the keeper act: the mirror was written once.
  void Arm() { m_armed.store(true, std::memory_order_release); }
  // Ends the thread; a look in progress is completed first.
  void Stop();
  // How often the mirror was found gone and written again.
  unsigned Restores() const { return m_restores.load(std::memory_order_relaxed); }

 private:
  void Run();

  Hooks m_hooks;
  std::atomic<bool> m_armed{false};
  std::atomic<unsigned> m_restores{0};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace gan::frame
