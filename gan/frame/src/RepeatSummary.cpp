#include <gan/frame/RepeatSummary.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/spi/loggingevent.h>

#include <gan/frame/CommandRecord.hpp>
#include <gan/frame/RepeatGate.hpp>
#include <pov/EventRecord.hpp>
#include <qe/logtext/LogText.hpp>

namespace gan::frame {

namespace {

using Event = log4cplus::spi::InternalLoggingEvent;

// Set once the process has begun to exit (returned from main or called
// exit). A destination closed after that, by log4cplus's own clean-up in
// the static destructors, can no longer format a line: the thread data of
// its layout may be gone. A daemon closes its destinations in main (its
// log4cplus::Initializer), before that.
std::atomic<bool> g_exiting{false};

void NoteExit() { g_exiting.store(true, std::memory_order_relaxed); }

// A destination behind the repeat summary. Threads: the loggers' (append,
// serialised by log4cplus on this appender) and the summary thread; both
// write into the destination under mutex_, so a count never overtakes the
// line it counts, nor follows a newer line of its logger. Lock order: this
// appender's own lock (log4cplus), mutex_, the destination's lock.
class RepeatSummaryAppender final : public log4cplus::Appender {
 public:
  RepeatSummaryAppender(log4cplus::SharedAppenderPtr destination, std::chrono::steady_clock::duration window)
      : destination_(std::move(destination)), gate_(window) {
    // Registered after log4cplus's own clean-up, so it runs before it.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&NoteExit); });
    setName(destination_->getName());
    thread_ = std::thread([this] { SummaryLoop(); });
  }
  ~RepeatSummaryAppender() override { destructorImpl(); }

  void close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Gate::Summary> due;
    gate_.Drain(Clock::now(), due);
    if (!g_exiting.load(std::memory_order_relaxed)) Write(due);
    destination_->close();
    closed = true;
  }

 protected:
  void append(const Event& event) override {
    const log4cplus::LogLevel level = event.getLogLevel();
    if (!destination_->isAsSevereAsThreshold(level)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    const auto wakeBefore = gate_.WakeAt();
    std::vector<Gate::Summary> due;
    bool write = true;
    const bool spellStart = pov::IsSpellStartRecord(event);
    const bool refusal = IsRefusalRecord(event);
    const std::string reason = RefusalReasonOf(event);
    if (level >= log4cplus::INFO_LOG_LEVEL && (refusal || !reason.empty() || spellStart || !pov::IsEventRecord(event))) {
      // The counts carry the thread of the line they count; a reason line
      // that is held is written later as it stands.
      event.gatherThreadSpecificData();
      std::string key = event.getLoggerName();
      key += '\0';
      key += std::to_string(level);
      key += '\0';
      key += event.getMessage();
      if (refusal) {
        write = gate_.AdmitRecord(event.getLoggerName(), key, event, Clock::now(), due);
      } else if (!reason.empty()) {
        write = gate_.AdmitReason(event.getLoggerName(), reason, event, Clock::now(), due);
      } else if (spellStart) {
        gate_.Begin(event.getLoggerName(), key, event, Clock::now(), due);
      } else {
        write = gate_.Admit(event.getLoggerName(), key, event, Clock::now(), due);
      }
    } else {
      gate_.Pass(event.getLoggerName(), Clock::now(), due);
    }
    Write(due);
    if (write) destination_->doAppend(event);
    if (gate_.WakeAt() < wakeBefore) wake_.notify_one();
  }

 private:
  using Gate = RepeatGate<Event>;
  using Clock = Gate::Clock;

  // mutex_ held.
  void Write(const std::vector<Gate::Summary>& due) {
    for (const auto& summary : due) {
      const Event& first = summary.first;
      if (summary.asItStands) {
        destination_->doAppend(first);
        continue;
      }
      // The end of a repeating condition is news, not a new warning.
      const log4cplus::LogLevel level = summary.stopped ? log4cplus::INFO_LOG_LEVEL : first.getLogLevel();
      if (!destination_->isAsSevereAsThreshold(level)) continue;
      const Event line(first.getLoggerName(), level, first.getNDC(), first.getMDCCopy(),
                       first.getMessage() + RepeatSuffix(summary.count, summary.period, summary.stopped),
                       first.getThread(), first.getThread2(), log4cplus::helpers::now(), first.getFile(),
                       first.getLine(), first.getFunction());
      destination_->doAppend(line);
    }
  }

  // Sleeps until a line is due (without one pending, until a line repeats),
  // writes what is due, and so on until the appender closes.
  void SummaryLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closing_) {
      const auto wakeAt = gate_.WakeAt();
      if (wakeAt == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, wakeAt);
      }
      if (closing_) break;
      std::vector<Gate::Summary> due;
      gate_.Collect(Clock::now(), due);
      Write(due);
    }
  }

  log4cplus::SharedAppenderPtr destination_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Gate gate_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace

std::chrono::steady_clock::duration SummaryWindow(const char* setting, std::string& problem) {
  problem.clear();
  if (setting == nullptr) return DEFAULT_SUMMARY_WINDOW;
  const std::string text(setting);
  double seconds = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0.0 || seconds > 86400.0) {
    problem = std::string(SUMMARY_WINDOW_SETTING) + " is not a number of seconds above 0 (at most 86400): \"" +
              qe::logtext::LogText(text) + "\"; the window stays " +
              std::to_string(DEFAULT_SUMMARY_WINDOW.count()) + " s";
    return DEFAULT_SUMMARY_WINDOW;
  }
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  return window > std::chrono::steady_clock::duration::zero() ? window : std::chrono::steady_clock::duration(1);
}

log4cplus::SharedAppenderPtr SummariseRepeats(log4cplus::SharedAppenderPtr destination,
                                              std::chrono::steady_clock::duration window) {
  return log4cplus::SharedAppenderPtr(new RepeatSummaryAppender(std::move(destination), window));
}

}  // namespace gan::frame
