#pragma once
// How long a thread may wait on the live-value database, and the work that
// goes on without it.
//
// A daemon's command paths (its state machine's events, its stops) and its
// update cycles must never be held by a slow store. They run inside a
// WaitBudget: every wait on the store on that thread (a point looked up or
// created for a key written the first time, the answer of a connection
// check) ends when the budget is spent, however slow each reply, and the
// work goes on without the waiter on the process's store worker, a thread
// of its own: a point that could not be made in time is made when the
// store gets to it, and its latest value is written then. Writes of points
// known to the process never wait (the store writes behind, see
// redisStore.hpp). A thread outside any budget waits until the work is
// done (the store's own time-outs bound each round trip), as a tool or a
// test expects.
//
// The store worker runs one job at a time. Jobs are keyed: a job for a key
// that is queued, running or parked is the one job for that key, so the
// queue holds at most one job per key (and at most MAX_STORE_JOBS). A job
// that fails while the store does not answer is parked and runs again
// when ResumeParkedStoreJobs is called (the keeper does once the store
// answers), or when its key is submitted again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kor::rimo {

// ---- budgets

class WaitBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // From now to the end of the scope this thread waits on the store at most
  // `budget` in total. An inner scope never extends an outer one. A wait
  // also ends early when `cancel` (if given) turns true.
  explicit WaitBudget(std::chrono::milliseconds budget, const std::atomic<bool>* cancel = nullptr);
  ~WaitBudget();
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;

  // Whether this thread is inside a budget.
  static bool Active();
  // The end of this thread's budget; nullopt outside any.
  static std::optional<Clock::time_point> Deadline();
  // Whether this thread's budget was cancelled.
  static bool Cancelled();

  // The budget of a command's reply or a stop: one time-out of the store.
  static std::chrono::milliseconds ForCommand();
  // The budget of one update cycle: the slowest round trip still in time
  // (a quarter of the time-out).
  static std::chrono::milliseconds ForCycle();

 private:
  std::optional<Clock::time_point> outerDeadline_;
  const std::atomic<bool>* outerCancel_;
};

// Waits on `cv` (with `lock` held) until `done()` is true, the thread's
// budget ends or is cancelled; without a budget until `done()`, looking at
// it at least every `poll`. Returns done().
bool WaitWithinBudget(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      const std::function<bool()>& done,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// The writes of a thread inside a batch travel together: the store's
// write-behind thread is woken when the outermost batch of the thread ends
// (an update cycle is one batch).
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  static bool Open();
};

// ---- the store worker

inline constexpr std::size_t MAX_STORE_JOBS = 4096;

class StoreJob {
 public:
  enum class State { Queued, Running, Parked, Done };
  StoreJob(std::string key, std::shared_ptr<void> state, std::function<void()> work)
      : key(std::move(key)), state(std::move(state)), work(std::move(work)) {}
  const std::string key;
  // What the submitter shares with the work (the value to write, ...).
  const std::shared_ptr<void> state;
  const std::function<void()> work;

  State Current() const;
  // The failure of the last run (a done or parked job); empty otherwise.
  std::exception_ptr Error() const;

 private:
  friend class StoreWorker;
  friend bool AwaitStoreJob(const std::shared_ptr<StoreJob>& job);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Queued;
  std::exception_ptr error_;
};

// Queues `work` under `key`, or returns the job already there for the key
// (then `work` and `state` are dropped: the caller updates the state of the
// job it gets). A parked job is queued again. Throws std::runtime_error
// when MAX_STORE_JOBS jobs wait.
std::shared_ptr<StoreJob> SubmitStoreJob(const std::string& key, std::shared_ptr<void> state,
                                         std::function<void()> work);

// Waits for the job within the thread's budget. True when the job is done;
// its failure (done or parked) is rethrown. False when the budget ran out
// first: the job goes on.
bool AwaitStoreJob(const std::shared_ptr<StoreJob>& job);

// Queues the parked jobs again.
void ResumeParkedStoreJobs();
// Jobs queued, running or parked.
std::size_t PendingStoreJobs();

// The end of a daemon: the store worker stops (a job that waits on the
// store is cut short), then the store writes what is pending until
// `deadline` and ends its threads. Later jobs run on the caller's thread.
void EndStoreWork(std::chrono::steady_clock::time_point deadline);

// Calls EndStoreWork when it goes out of scope (a daemon's main).
class StoreWorkEnd {
 public:
  explicit StoreWorkEnd(std::chrono::milliseconds flush) : flush_(flush) {}
  ~StoreWorkEnd() { EndStoreWork(std::chrono::steady_clock::now() + flush_); }
  StoreWorkEnd(const StoreWorkEnd&) = delete;
  StoreWorkEnd& operator=(const StoreWorkEnd&) = delete;

 private:
  std::chrono::milliseconds flush_;
};

}  // namespace kor::rimo
