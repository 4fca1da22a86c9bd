#pragma once
// Test support for the write adapter and its users: a log capture, the
// shared Redis server of the tests (QE_REDIS_HOST / QE_REDIS_PORT; tests that
// need it fail without it), a free loopback port and an adapter that shows
// its cache.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/loggingevent.h>

#include <kor/rimo/redisClient.hpp>
#include <pov/tix/RimoAdapter.hpp>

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

inline std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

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

inline std::string uniqueTag() {
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

// A TCP port on the loopback interface that nobody listens on right now.
inline std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  const auto port = static_cast<std::uint16_t>(ntohs(addr.sin_port));
  ::close(fd);
  return port;
}

// The fields of a point's value as any Redis client sees them.
inline std::map<std::string, std::string> storedValue(kor::rimo::redis::RedisClient& client, const std::string& path) {
  auto h = client.Checked({"HGETALL", "rimo:val:" + path});
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    fields[kor::rimo::redis::Reply::str(h.element(i))] = kor::rimo::redis::Reply::str(h.element(i + 1));
  }
  return fields;
}

// Deletes every key that matches pattern.
inline void deleteKeys(kor::rimo::redis::RedisClient& c, const std::string& pattern) {
  std::string cursor = "0";
  do {
    auto r = c.Checked({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    cursor = kor::rimo::redis::Reply::str(r.element(0));
    const redisReply* keys = r.element(1);
    if (keys != nullptr && keys->elements > 0) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < keys->elements; ++i) names.push_back(kor::rimo::redis::Reply::str(keys->element[i]));
      kor::rimo::redis::Argv del{"DEL"};
      for (const auto& n : names) del.push_back(n);
      c.Checked(del);
    }
  } while (cursor != "0");
}

// An adapter that shows its cache.
class InspectableAdapter : public pov::tix::RimoAdapter {
 public:
  using pov::tix::RimoAdapter::RimoAdapter;
  std::size_t CacheSize() const { return dataPointCache.size(); }
  bool IsCached(const std::string& key) const { return dataPointCache.count(key) != 0; }
};

}  // namespace adaptertest
