/*
 * Runs store work on one lazily started background thread, keeping at most one live job per key,
 * and gives each thread a scoped wait budget and write-batch depth in thread-local state. Submit
 * returns the job already held for a key unless that job is Done, and requeues it if it was
 * parked. Run pops jobs and hands them to Execute. A job that fails while the installed store is
 * not answering is parked instead of finished, and Resume queues every parked job again.
 * AwaitStoreJob waits on a job within the caller's budget and rethrows its error. After End,
 * Submit runs work on the caller's thread and never parks it.
 */
#include "kor/rimo/storeWork.hpp"

#include <pthread.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kor/rimo/redisClient.hpp"
#include "kor/rimo/rimoBackend.hpp"

namespace kor::rimo {

namespace {

// The innermost deadline of the calling thread; empty means no WaitBudget is alive on it.
thread_local std::optional<WaitBudget::Clock::time_point> tlDeadline;
thread_local const std::atomic<bool>* tlCancel = nullptr;
thread_local int tlBatchDepth = 0;

constexpr std::chrono::milliseconds kDefaultTimeout{2000};

}  // namespace

// ---------------------------------------------------------------- budgets

WaitBudget::WaitBudget(std::chrono::milliseconds budget, const std::atomic<bool>* cancel)
    : outerDeadline_(tlDeadline), outerCancel_(tlCancel) {
  const auto end = Clock::now() + budget;
  // Nested budgets can only shorten the deadline: with an outer end at now+500ms and an inner
  // budget of 2000ms, the deadline stays at now+500ms.
  if (!tlDeadline || end < *tlDeadline) tlDeadline = end;
  // A null cancel flag keeps whatever flag an outer budget installed.
  if (cancel != nullptr) tlCancel = cancel;
}

// Restores the values seen at construction, so budgets must end in reverse order of creation, as
// scoped objects do.
WaitBudget::~WaitBudget() {
  tlDeadline = outerDeadline_;
  tlCancel = outerCancel_;
}

bool WaitBudget::Active() { return tlDeadline.has_value(); }

std::optional<WaitBudget::Clock::time_point> WaitBudget::Deadline() { return tlDeadline; }

bool WaitBudget::Cancelled() { return tlCancel != nullptr && tlCancel->load(std::memory_order_acquire); }

std::chrono::milliseconds WaitBudget::ForCommand() {
  const auto store = InstalledStore();
  // Without an installed store the command time-out is 2000ms.
  return store ? store->Timeout() : kDefaultTimeout;
}

std::chrono::milliseconds WaitBudget::ForCycle() { return redis::SlowRoundTripThreshold(ForCommand()); }

bool WaitWithinBudget(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      const std::function<bool()>& done, std::chrono::milliseconds poll) {
  // done is checked before cancellation and the deadline, so a condition that is already met wins.
  // The wait wakes at least every poll interval, so a cancel flag set without a notify is still
  // seen. Returns false only on cancel or an expired deadline.
  for (;;) {
    if (done()) return true;
    if (WaitBudget::Cancelled()) return false;
    const auto now = WaitBudget::Clock::now();
    auto until = now + poll;
    if (tlDeadline) {
      if (now >= *tlDeadline) return false;
      if (*tlDeadline < until) until = *tlDeadline;
    }
    cv.wait_until(lock, until);
  }
}

// Batches nest per thread; only the end of the outermost one kicks the store.
WriteBatch::WriteBatch() { ++tlBatchDepth; }

WriteBatch::~WriteBatch() {
  if (--tlBatchDepth == 0) {
    if (const auto store = InstalledStore()) store->Kick();
  }
}

bool WriteBatch::Open() { return tlBatchDepth > 0; }

// ---------------------------------------------------------------- worker

StoreJob::State StoreJob::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::exception_ptr StoreJob::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

class StoreWorker {
 public:
  static StoreWorker& Instance() {
    static StoreWorker worker;
    return worker;
  }

  ~StoreWorker() { End(); }

  std::shared_ptr<StoreJob> Submit(const std::string& key, std::shared_ptr<void> state, std::function<void()> work) {
    std::shared_ptr<StoreJob> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ended_) {
        const auto found = byKey_.find(key);
        // A Done job can still be in byKey_ between Execute finishing and Run erasing it under the
        // lock.
        if (found != byKey_.end() && found->second->Current() == StoreJob::State::Done) {
          // Finished a moment ago: the key gets a job of its own again.
          byKey_.erase(found);
        } else if (found != byKey_.end()) {
          job = found->second;
          if (RequeueIfParked(job)) wake_.notify_one();
          return job;
        }
        // The limit counts every entry in byKey_, parked jobs included.
        if (byKey_.size() >= MAX_STORE_JOBS) {
          throw std::runtime_error("the live-value database has " + std::to_string(byKey_.size()) +
                                   " points waiting to be made; no more are taken now");
        }
        job = std::make_shared<StoreJob>(key, std::move(state), std::move(work));
        byKey_[key] = job;
        queue_.push_back(job);
        // The thread starts at the first submission; End swaps it out, and ended_ keeps it from
        // being started again.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        wake_.notify_one();
        return job;
      }
    }
    // After the end of the worker: on the caller's thread.
    job = std::make_shared<StoreJob>(key, std::move(state), std::move(work));
    // mayPark is false, so any failure is final, and Execute stores the error in the job instead
    // of throwing it.
    Execute(*job, false);
    return job;
  }

  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, job] : byKey_) RequeueIfParked(job);
    wake_.notify_one();
  }

  std::size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return byKey_.size();
  }

  void End() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      // Called only while Run is executing a job, the one case where the worker is not waiting on
      // wake_.
      if (running_) redis::CutWaits();
      thread.swap(thread_);
    }
    wake_.notify_all();
    // The join is skipped when End runs on the worker thread itself, for example from a job, where
    // joining would deadlock.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

 private:
  StoreWorker() = default;

  void Run() {
    pthread_setname_np(pthread_self(), "RimoStoreWork");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ended_ || !queue_.empty(); });
      // ended_ is tested before the queue, so jobs still queued at the end are never run.
      if (ended_) return;
      auto job = queue_.front();
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      const bool finished = Execute(*job, true);
      lock.lock();
      running_ = false;
      // Parked jobs stay in byKey_, so a later Submit or Resume for the key finds them. The
      // identity check keeps a newer job alone: Submit may have replaced the Done entry while the
      // lock was released.
      if (finished) {
        const auto found = byKey_.find(job->key);
        if (found != byKey_.end() && found->second == job && job->Current() == StoreJob::State::Done) {
          byKey_.erase(found);
        }
      }
    }
  }

  // Queues a parked job again (caller holds mutex_); true when it was parked.
  bool RequeueIfParked(const std::shared_ptr<StoreJob>& job) {
    std::lock_guard<std::mutex> jobLock(job->mutex_);
    if (job->state_ != StoreJob::State::Parked) return false;
    job->state_ = StoreJob::State::Queued;
    // The parking error is dropped so the requeued run starts clean.
    job->error_ = nullptr;
    queue_.push_back(job);
    return true;
  }

  // Runs the job; false when it was parked.
  static bool Execute(StoreJob& job, bool mayPark) {
    {
      std::lock_guard<std::mutex> jobLock(job.mutex_);
      job.state_ = StoreJob::State::Running;
    }
    std::exception_ptr error;
    try {
      job.work();
    } catch (...) {
      error = std::current_exception();
    }
    bool parked = false;
    if (error && mayPark) {
      // A store that does not answer may take the work later; a failure
      // while it answers is final.
      const auto store = InstalledStore();
      // The job is parked only when a store is installed and reports that it is not answering.
      // With no store, or a store that answers, the failure is final.
      parked = store && !store->Answering();
    }
    std::lock_guard<std::mutex> jobLock(job.mutex_);
    job.error_ = error;
    job.state_ = parked ? StoreJob::State::Parked : StoreJob::State::Done;
    job.changed_.notify_all();
    return !parked;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<StoreJob>> queue_;
  std::map<std::string, std::shared_ptr<StoreJob>> byKey_;
  bool running_ = false;
  bool ended_ = false;
  std::thread thread_;
};

std::shared_ptr<StoreJob> SubmitStoreJob(const std::string& key, std::shared_ptr<void> state,
                                         std::function<void()> work) {
  return StoreWorker::Instance().Submit(key, std::move(state), std::move(work));
}

// Parked counts as finished here, so a waiter gets the error that parked the job. False means only
// that the budget expired or was cancelled first.
bool AwaitStoreJob(const std::shared_ptr<StoreJob>& job) {
  std::unique_lock<std::mutex> lock(job->mutex_);
  const bool finished = WaitWithinBudget(lock, job->changed_, [&] {
    return job->state_ == StoreJob::State::Done || job->state_ == StoreJob::State::Parked;
  });
  if (!finished) return false;
  if (job->error_) std::rethrow_exception(job->error_);
  return true;
}

void ResumeParkedStoreJobs() { StoreWorker::Instance().Resume(); }

std::size_t PendingStoreJobs() { return StoreWorker::Instance().Pending(); }

// The worker ends first, cutting any running job's waits, and only then is the store shut down
// against the deadline.
void EndStoreWork(std::chrono::steady_clock::time_point deadline) {
  StoreWorker::Instance().End();
  if (const auto store = InstalledStore()) store->Shutdown(deadline);
}

}  // namespace kor::rimo
