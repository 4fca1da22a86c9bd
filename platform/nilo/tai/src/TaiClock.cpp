#include <nilo/TaiClock.hpp>

#include <nilo/LeapSeconds.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>

#include <ctime>
#include <string>

#ifndef CLOCK_TAI
#define CLOCK_TAI 11
#endif

namespace nilo {

namespace {

constexpr std::int64_t kNanoPerSec = 1000000000LL;

std::int64_t toNs(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * kNanoPerSec + ts.tv_nsec;
}

// The kernel's TAI offset is 0 when no time daemon set it; CLOCK_TAI then
// reads UTC. Bracketing one TAI reading by two UTC readings tells the two
// apart (a real offset is whole seconds, at least 10).
bool kernelTaiOffsetIsZero() {
  timespec r1{}, t{}, r2{};
  if (clock_gettime(CLOCK_REALTIME, &r1) != 0 || clock_gettime(CLOCK_TAI, &t) != 0 ||
      clock_gettime(CLOCK_REALTIME, &r2) != 0)
    return true;
  const std::int64_t mid = (toNs(r1) + toNs(r2)) / 2;
  const std::int64_t diff = toNs(t) - mid;
  return diff > -kNanoPerSec / 2 && diff < kNanoPerSec / 2;
}

std::int64_t measureCorrection() {
  if (!kernelTaiOffsetIsZero()) return 0;
  log4cplus::Logger logger = log4cplus::Logger::getInstance("nilo");
  const std::string path = leapSecondsPath();
  timespec utc{};
  clock_gettime(CLOCK_REALTIME, &utc);
  const std::optional<int> taiUtc = taiMinusUtcFromFile(path, utc.tv_sec);
  if (!taiUtc) {
    LOG4CPLUS_WARN(logger, "The kernel's TAI offset is 0 and the leap-second table "
                               << qe::logtext::LogText(path) << " cannot be read: TAI reads as UTC");
    return 0;
  }
  LOG4CPLUS_WARN(logger, "The kernel's TAI offset is 0: adding TAI-UTC = " << *taiUtc << " s from "
                                                                          << qe::logtext::LogText(path));
  return static_cast<std::int64_t>(*taiUtc) * kNanoPerSec;
}

std::int64_t correction() noexcept {
  // Decided once per process; concurrent first readers wait for it.
  static const std::int64_t value = [] {
    try {
      return measureCorrection();
    } catch (...) {
      return std::int64_t{0};
    }
  }();
  return value;
}

}  // namespace

TaiClock::time_point TaiClock::now() noexcept {
  const std::int64_t add = correction();
  timespec ts{};
  if (clock_gettime(CLOCK_TAI, &ts) != 0) clock_gettime(CLOCK_REALTIME, &ts);
  return time_point(duration(toNs(ts) + add));
}

std::int64_t TaiClock::correctionNs() noexcept { return correction(); }

}  // namespace nilo
