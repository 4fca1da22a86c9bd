#pragma once
// Collects the records of one logger for a test, then restores it (the test
// links log4cplus).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/loggingevent.h>

namespace qe::testsupport {

struct LogRecord {
  log4cplus::LogLevel level;
  std::string logger;
  std::string message;
  // The record's event mark (pov/EventRecord.hpp): "" for a condition or a
  // DEBUG line, "1" for an event, "spell start" for a spell's first line.
  std::string mark = std::string();
};

class CollectingAppender : public log4cplus::Appender {
 public:
  CollectingAppender() = default;
  ~CollectingAppender() override { destructorImpl(); }
  void close() override {}

  std::vector<LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({event.getLogLevel(), event.getLoggerName(), event.getMessage(), event.getMDC("pov.event")});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// A root appender that drops everything, so loggers without a capture stay
// silent (and log4cplus does not complain about missing appenders).
inline void SilenceRootLogger() {
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  if (root.getAllAppenders().empty()) {
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
  }
}

// Attaches a collector to `loggerName` at `level` (not passed on to the
// parent loggers) for the capture's lifetime.
class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName, log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL)
      : logger_(log4cplus::Logger::getInstance(loggerName)),
        savedLevel_(logger_.getLogLevel()),
        savedAdditivity_(logger_.getAdditivity()),
        collector_(new CollectingAppender()),
        appender_(collector_) {
    logger_.setLogLevel(level);
    logger_.setAdditivity(false);
    logger_.addAppender(appender_);
  }
  ~LogCapture() {
    logger_.removeAppender(appender_);
    logger_.setAdditivity(savedAdditivity_);
    logger_.setLogLevel(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const { return collector_->Records(); }
  // The messages of the records at `level`, in order.
  std::vector<std::string> Messages(log4cplus::LogLevel level) const {
    std::vector<std::string> messages;
    for (const auto& record : Records()) {
      if (record.level == level) {
        messages.push_back(record.message);
      }
    }
    return messages;
  }
  void Clear() { collector_->Clear(); }

 private:
  log4cplus::Logger logger_;
  log4cplus::LogLevel savedLevel_;
  bool savedAdditivity_;
  CollectingAppender* collector_;  // owned by appender_
  log4cplus::SharedAppenderPtr appender_;
};

}  // namespace qe::testsupport
