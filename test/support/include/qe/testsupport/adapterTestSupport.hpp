#pragma once
// Test support for the write adapter and its users (the test links pov_tix
// and kor_rimo): a log capture, the shared Redis server of the tests
// (QE_REDIS_HOST / QE_REDIS_PORT; tests that need it fail without it), a
// free loopback port and an adapter that shows its cache.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/loggingevent.h>

#include <kor/rimo/redisClient.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/redis.hpp>

namespace adaptertest {

// Records of loggers that no test captures go nowhere (instead of a
// complaint about a missing appender).
inline const bool kQuietRootLogger = [] {
  log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
  return true;
}();

inline constexpr int TRACE = 0;
inline constexpr int DEBUG = 10000;

struct LogRecord {
  std::string logger;
  int level;
  std::string text;
};

class CaptureAppender : public log4cplus::Appender {
 public:
  ~CaptureAppender() override { destructorImpl(); }
  void close() override {}
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(m_);
    return records_;
  }
  std::vector<std::string> texts(int level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    records_.clear();
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(m_);
    records_.push_back({event.getLoggerName(), event.getLogLevel(), event.getMessage()});
  }

 private:
  mutable std::mutex m_;
  std::vector<LogRecord> records_;
};

// Captures every record of the named loggers (TRACE and up) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names) : names_(std::move(names)), appender_(new CaptureAppender()) {
    for (const auto& name : names_) {
      auto logger = log4cplus::Logger::getInstance(name);
      logger.removeAllAppenders();
      logger.addAppender(appender_);
      logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
      logger.setAdditivity(false);
    }
  }
  ~LogCapture() {
    for (const auto& name : names_) {
      auto logger = log4cplus::Logger::getInstance(name);
      logger.removeAllAppenders();
      logger.setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
      logger.setAdditivity(true);
    }
  }
  CaptureAppender& get() { return static_cast<CaptureAppender&>(*appender_); }

 private:
  std::vector<std::string> names_;
  log4cplus::SharedAppenderPtr appender_;
};

using qe::testsupport::deleteKeys;
using qe::testsupport::envOr;
using qe::testsupport::freePort;
using qe::testsupport::storedValue;
using qe::testsupport::uniqueTag;

// The shared test server; host empty when it is not configured.
inline pov::tix::RimoConnectionSettings sharedServer() {
  pov::tix::RimoConnectionSettings s;
  s.host = envOr("QE_REDIS_HOST", "");
  const std::string port = envOr("QE_REDIS_PORT", "");
  if (s.host.empty() || port.empty()) {
    s.host.clear();
    return s;
  }
  s.port = static_cast<std::uint16_t>(std::stoi(port));
  return s;
}

// An adapter that shows its cache.
class InspectableAdapter : public pov::tix::RimoAdapter {
 public:
  using pov::tix::RimoAdapter::RimoAdapter;
  std::size_t CacheSize() const { return dataPointCache.size(); }
  bool IsCached(const std::string& key) const { return dataPointCache.count(key) != 0; }
};

}  // namespace adaptertest
