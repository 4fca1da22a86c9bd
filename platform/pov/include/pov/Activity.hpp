#pragma once
// Activities: work that runs on a thread of its own while a state is active.
// The state machine calls start on entry (after onentry) and stop on exit
// (before onexit): start runs Run on a new thread; stop sets the stop
// request and joins the thread. An activity whose Run ended (on an error)
// can be started again: start joins the old thread first.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <tessel/activity.hpp>

namespace pov {

class ThreadBaseActivity : public tessel::Activity {
 public:
  explicit ThreadBaseActivity(const std::string& id);
  ~ThreadBaseActivity() override;

  void start(tessel::Context& ctx) override;
  void stop(tessel::Context& ctx) override;
  // Sets the stop request without joining (the engine's stop joins).
  void requestStop(tessel::Context& ctx) override;

  // The thread body. It should return soon after IsStopRequested() turns true.
  virtual void Run() = 0;

  bool IsStopRequested() const noexcept { return stopRequested_.load(std::memory_order_acquire); }
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }

  // Sets the stop request and joins the thread (nothing when none runs).
  // Safe to call more than once and from the destructor of a derived class.
  void StopAndJoin();

 protected:
  virtual bool StartThread() = 0;
  virtual void JoinThread() = 0;
  // Runs Run, catching what escapes it (logged at ERROR on "pov").
  void ThreadBody();

 private:
  std::mutex controlMutex_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
};

// An activity on a POSIX thread, optionally pinned to a CPU and run at a
// real-time priority (-1: unchanged; a setting the system refuses is logged
// at WARN and the thread runs without it).
class PthreadActivity : public ThreadBaseActivity {
 public:
  PthreadActivity(const std::string& id, int cpu, int priority);
  ~PthreadActivity() override;

  // Names the calling thread (the activity's own, from Run); the name is cut
  // to the 15 characters the system keeps.
  void SetName(const std::string& name);

  pthread_t GetNativeHandle() const { return thread_; }
  bool IsThreadJoined() const { return joined_; }

 protected:
  bool StartThread() override;
  void JoinThread() override;

 private:
  static void* Trampoline(void* self);

  int cpu_;
  int priority_;
  pthread_t thread_{};
  bool joined_ = true;
};

// An activity with set-up hooks, called once after all activities exist.
class ConfigurablePthreadActivity : public PthreadActivity {
 public:
  using PthreadActivity::PthreadActivity;
  ~ConfigurablePthreadActivity() override = default;

  void Run() override = 0;
  virtual void Initialize() = 0;
  virtual void Configure(const std::vector<std::string>& args) = 0;
};

}  // namespace pov
