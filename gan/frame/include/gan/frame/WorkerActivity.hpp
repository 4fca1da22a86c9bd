#pragma once
// The skeleton that every worker activity of every daemon follows. Run, on
// the activity's own thread:
//   1. TRACE entry line, DEBUG "<id> started.", the thread's name;
//   2. set-up: the period (ms) from the activity's period key, then the
//      activity's resources (SetUp);
//   3. while the stop request is clear: TRACE "<Class> running ... " (unless
//      the activity logs it once itself: TracesEachCycle), the
//      pause (a relative sleep of the period, none for 0 or less), the
//      cycle's work; the request is read only at the top of a cycle, so a
//      cycle in progress, its pause included, is always completed;
//   4. release, DEBUG "<id> has terminated." (or the other way round:
//      LogsEndBeforeRelease; or no such line: an activity whose release
//      says how it ended, LogsTermination).
// An exception that leaves steps 2-3 ends the activity: ERROR on the activity
// logger ("VUX exception: ", "std::exception: " or "Unknown exception.",
// each ending ". Exiting <id> activity."), EventsApp::Error posted to the
// state machine, release, return. The middleware's exceptions get their own
// text only in activities that say so (HandlesVuxExceptions).
//
// A cycle's writes to the live-value database never wait on it (the
// process's outbox sends them), so a slow store never holds a cycle, nor a
// stop that waits for the cycle to end.
//
// The real-time part (the cycle) and the plumbing (configuration, data
// context, database) meet only in the data context's copy-in/copy-out
// operations, which the derived activity calls.
#include <sys/time.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <gan/app/Activity.hpp>
#include <gan/app/Application.hpp>
#include <gan/frame/ModuleLogger.hpp>
#include <kor/vux/VuxException.hpp>
#include <pov/Config.hpp>
#include <pov/EventRecord.hpp>
#include <pov/Events.hpp>
#include <qe/logtext/LogText.hpp>

namespace gan::frame {

// Sleeps `periodMs` milliseconds with nanosleep; a signal does not shorten
// the sleep (the remaining time is slept), any other failure ends it. Nothing
// for a period of 0 or less.
inline void SleepPeriodMs(int periodMs) {
  if (periodMs <= 0) return;
  timespec request{periodMs / 1000, static_cast<long>(periodMs % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Wall-clock time now: seconds since the epoch with microsecond resolution.
inline double WallClockSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

template <class Program, class DC>
class WorkerActivity : public gan::app::Activity {
 public:
  // id: the name under which the state chart starts the activity (equal to
  // the class name); className names the activity logger
  // (<module>.<className>) and the running record.
  WorkerActivity(const std::string& id, const std::string& className, gan::app::Application& app, DC& data)
      : gan::app::Activity(id, -1, -1),
        m_logger(log4cplus::Logger::getInstance(Program::LoggerName() + "." + className)),
        m_app(app),
        m_data(data),
        m_className(className) {}
  // The entry lines of construction and destruction are the derived
  // activity's own (its constructor writes one after its members are made).
  ~WorkerActivity() override {
    // The thread uses the derived object: it must end before that goes.
    // Derived destructors call StopAndJoin themselves; this is the last net.
    StopAndJoin();
  }

  void Initialize() override { QE_FRAME_TRACE(m_logger); }
  void Configure(const std::vector<std::string>& /*args*/) override { QE_FRAME_TRACE(m_logger); }

  void Run() final {
    QE_FRAME_TRACE(m_logger);
    m_ended = false;
    LOG4CPLUS_DEBUG(m_logger, getId() << " started.");
    SetName(ThreadName());
    try {
      m_periodMs = m_data.GetConfig().template GetParam<int>(PeriodKey());
      if (!SetUp()) return;
      while (!IsStopRequested()) {
        m_cycleStart = WallClockSeconds();
        if (TracesEachCycle()) LOG4CPLUS_TRACE(m_logger, m_className << " running ... ");
        Pause(m_periodMs);
        Cycle();
        if (m_ended) return;
      }
      if (!LogsTermination()) {
        Release();
      } else if (LogsEndBeforeRelease()) {
        LOG4CPLUS_DEBUG(m_logger, getId() << " has terminated.");
        Release();
      } else {
        Release();
        LOG4CPLUS_DEBUG(m_logger, getId() << " has terminated.");
      }
    } catch (const kor::vux::VuxException& e) {
      Fail(HandlesVuxExceptions() ? "VUX exception: " + std::string(e.what())
                                  : "std::exception: " + std::string(e.what()));
    } catch (const std::exception& e) {
      Fail("std::exception: " + std::string(e.what()));
    } catch (...) {
      Fail("Unknown exception");
    }
  }

 protected:
  // The thread's name ("Estimate", "UpdateRimo", ...).
  virtual std::string ThreadName() const = 0;
  // The key of the period in milliseconds ("cfg/estimate/period_ms", ...).
  virtual std::string PeriodKey() const = 0;
  // Acquires the activity's resources after the period is read. Returns
  // false when it failed and reported the failure itself (EndWithError):
  // the activity then ends without a release.
  virtual bool SetUp() = 0;
  // One cycle's work. It may end the activity with EndWithError.
  virtual void Cycle() = 0;
  // Releases what SetUp acquired; also called after a failure, so it must
  // cope with a partial set-up. Must not throw.
  virtual void Release() = 0;
  // The pause at the start of each cycle: by default the relative sleep of
  // the period. An activity paced otherwise overrides it.
  virtual void Pause(int periodMs) { SleepPeriodMs(periodMs); }
  // Whether the middleware's exceptions are reported as "VUX exception: ".
  virtual bool HandlesVuxExceptions() const { return false; }
  // Whether each cycle starts with the TRACE record "<Class> running ... "
  // (an activity that logs its running record once, in SetUp, says no).
  virtual bool TracesEachCycle() const { return true; }
  // Whether "<id> has terminated." comes before the release of the run's
  // resources (by default it follows it).
  virtual bool LogsEndBeforeRelease() const { return false; }
  // Whether the end of a run is said with "<id> has terminated." (an
  // activity whose release says how it ended says no).
  virtual bool LogsTermination() const { return true; }

  // Posts EventsApp::Error to the state machine, with its cause (what
  // failed, how) after the activity's id.
  void PostError(const std::string& cause) {
    m_app.PostEvent(std::make_shared<EventsApp::Error>(getId() + ": " + cause));
  }

  // Ends the activity from SetUp or Cycle after the caller reported why:
  // posts EventsApp::Error with `cause` and releases; Run then returns.
  void EndWithError(const std::string& cause) {
    PostError(cause);
    Release();
    m_ended = true;
  }

  log4cplus::Logger& ActivityLogger() { return m_logger; }
  gan::app::Application& App() { return m_app; }
  DC& Data() { return m_data; }
  int PeriodMs() const { return m_periodMs; }
  // Wall-clock time at the top of the cycle in progress, before its pause
  // (s since the epoch, microsecond resolution).
  double CycleStart() const { return m_cycleStart; }

 private:
  void Fail(const std::string& text) {
    POV_LOG_EVENT_ERROR(m_logger, qe::logtext::LogText(text) << ". Exiting " << getId() << " activity.");
    PostError(text);
    Release();
  }

  log4cplus::Logger m_logger;
  gan::app::Application& m_app;
  DC& m_data;
  std::string m_className;
  int m_periodMs = 0;
  double m_cycleStart = 0.0;
  bool m_ended = false;
};

}  // namespace gan::frame
