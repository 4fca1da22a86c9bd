/*
 * Runs an activity's Run on a POSIX thread and lets the state machine start and stop it any number
 * of times. ThreadBaseActivity keeps its control state under controlMutex_: started_ says a thread
 * was created and not yet joined, running_ says Run has not returned, and stopRequested_ is the
 * flag Run polls. PthreadActivity supplies StartThread and JoinThread, with an optional real-time
 * priority and CPU pin. Its Trampoline enters ThreadBody, which clears running_ however Run ends.
 */
#include <pov/Activity.hpp>

#include <sched.h>

#include <cstring>
#include <exception>

#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>

#include <pov/Logger.hpp>
#include <pov/EventRecord.hpp>
#include <povExceptionHelper.hpp>

namespace pov {

ThreadBaseActivity::ThreadBaseActivity(const std::string& id) : tessel::Activity(id) {}

ThreadBaseActivity::~ThreadBaseActivity() {
  // A derived activity should have been stopped already (its manager does
  // that); here only the thread handle is cleaned up.
}

void ThreadBaseActivity::start(tessel::Context& /*ctx*/) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (started_) {
    if (running_.load(std::memory_order_acquire)) {
      return;  // already running
    }
    JoinThread();  // an earlier run ended on its own (an error): restart
    started_ = false;
  }
  stopRequested_.store(false, std::memory_order_release);
  // Set before the thread exists so that IsRunning is true as soon as start returns; ThreadBody
  // clears it when Run ends.
  running_.store(true, std::memory_order_release);
  if (!StartThread()) {
    running_.store(false, std::memory_order_release);
    POV_THROW("Cannot start the thread of activity " + getId());
  }
  started_ = true;
}

void ThreadBaseActivity::stop(tessel::Context& /*ctx*/) { StopAndJoin(); }

void ThreadBaseActivity::requestStop(tessel::Context& /*ctx*/) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  // release: the activity reads the request at the top of its cycle. A
  // thread that is not running is left alone (start clears the request).
  if (started_) stopRequested_.store(true, std::memory_order_release);
}

void ThreadBaseActivity::StopAndJoin() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (!started_) {
    return;
  }
  // release: the activity reads the request at the top of its cycle.
  stopRequested_.store(true, std::memory_order_release);
  // The join makes ThreadBody's clearing of running_ visible, so IsRunning is false once this
  // returns.
  JoinThread();
  started_ = false;
}

void ThreadBaseActivity::ThreadBody() {
  try {
    Run();
  } catch (const std::exception& e) {
    POV_LOG_EVENT_ERROR(GetLogger(),
                        "Activity " << getId() << " ended by an exception: " << qe::logtext::LogText(e.what()));
  } catch (...) {
    POV_LOG_EVENT_ERROR(GetLogger(), "Activity " << getId() << " ended by an unknown exception");
  }
  // Reached however Run ends; start relies on it to tell a run that ended on its own from one
  // still going.
  running_.store(false, std::memory_order_release);
}

PthreadActivity::PthreadActivity(const std::string& id, int cpu, int priority)
    : ThreadBaseActivity(id), cpu_(cpu), priority_(priority) {}

PthreadActivity::~PthreadActivity() {
  // joined_ is true before any start and after each join, so this stops only a thread still to be
  // joined.
  if (!joined_) {
    StopAndJoin();
  }
}

void PthreadActivity::SetName(const std::string& name) {
  // Linux keeps 15 characters plus the terminator: "WorkerWithLongName" becomes "WorkerWithLongN".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void* PthreadActivity::Trampoline(void* self) {
  static_cast<PthreadActivity*>(self)->ThreadBody();
  return nullptr;
}

bool PthreadActivity::StartThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (priority_ >= 0) {
    sched_param param{};
    param.sched_priority = priority_;
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    pthread_attr_setschedparam(&attributes, &param);
  }
  int result = pthread_create(&thread_, &attributes, &PthreadActivity::Trampoline, this);
  // A real-time policy usually needs privileges (pthread_create then returns EPERM); the retry
  // inherits the creator's scheduling instead.
  if (result != 0 && priority_ >= 0) {
    LOG4CPLUS_WARN(GetLogger(), "Activity " << getId() << ": real-time priority " << priority_
                                            << " refused (" << std::strerror(result) << "), running without it");
    pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    result = pthread_create(&thread_, &attributes, &PthreadActivity::Trampoline, this);
  }
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    return false;
  }
  joined_ = false;
  // The pin is set after creation, so Run may run briefly on another CPU first.
  if (cpu_ >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_, &set);
    if (const int pin = pthread_setaffinity_np(thread_, sizeof(set), &set); pin != 0) {
      LOG4CPLUS_WARN(GetLogger(), "Activity " << getId() << ": CPU " << cpu_ << " refused (" << std::strerror(pin)
                                              << "), running unpinned");
    }
  }
  return true;
}

void PthreadActivity::JoinThread() {
  if (!joined_) {
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
}

}  // namespace pov
