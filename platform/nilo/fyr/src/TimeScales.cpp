#include "TimeScales.hpp"

#include <erfa.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nilo/LeapSeconds.hpp>

namespace nilo::fyr::detail {

namespace {

// The table's text, read once; empty when it cannot be read.
const std::optional<std::string>& leapSecondTable() {
  static const std::optional<std::string> table = []() -> std::optional<std::string> {
    try {
      std::ifstream in(leapSecondsPath());
      if (!in) return std::nullopt;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text;
    } catch (...) {
      return std::nullopt;
    }
  }();
  return table;
}

// TAI - UTC at a UTC second (since 1970-01-01 UTC), looked up afresh.
double lookUpTaiMinusUtc(std::int64_t utcSec) {
  if (const auto& table = leapSecondTable()) {
    std::istringstream in(*table);
    if (const std::optional<int> offset = taiMinusUtc(in, utcSec)) return *offset;
  }
  // Not in the table (unreadable, or a date before its first entry).
  int iy = 0, im = 0, id = 0;
  double fd = 0.0;
  const std::int64_t day = floorDiv(utcSec, 86400);
  if (eraJd2cal(kJdOf1970, static_cast<double>(day) + static_cast<double>(utcSec - day * 86400) / 86400.0,
                &iy, &im, &id, &fd) != 0)
    throw std::runtime_error("nilo::fyr: date out of range for UTC");
  double dat = 0.0;
  // Status +1 (a date past the table's assured range) still gives the last
  // known offset; only a negative status is a failure.
  if (eraDat(iy, im, id, fd, &dat) < 0)
    throw std::runtime_error("nilo::fyr: no TAI-UTC for year " + std::to_string(iy));
  return dat;
}

// The same, remembered per thread for the last UTC day asked for: TAI - UTC
// changes only at the start of a UTC day, and a control loop asks many times
// a day.
double taiMinusUtcAtUtc(std::int64_t utcSec) {
  struct DayCache {
    bool valid = false;
    std::int64_t day = 0;
    double offset = 0.0;
  };
  thread_local DayCache cache;
  const std::int64_t day = floorDiv(utcSec, 86400);
  if (!cache.valid || cache.day != day) {
    cache.offset = lookUpTaiMinusUtc(utcSec);
    cache.day = day;
    cache.valid = true;
  }
  return cache.offset;
}

}  // namespace

JulianDate taiJulianDate(std::int64_t taiNs) {
  const std::int64_t days = floorDiv(taiNs, kNsPerDay);
  const std::int64_t rest = taiNs - days * kNsPerDay;
  return {kJdOf1970 + static_cast<double>(days),
          static_cast<double>(rest) / static_cast<double>(kNsPerDay)};
}

JulianDate terrestrialTime(const JulianDate& tai) {
  JulianDate tt;
  eraTaitt(tai.d1, tai.d2, &tt.d1, &tt.d2);
  return tt;
}

double taiMinusUtcSeconds(std::int64_t taiNs) {
  const std::int64_t taiSec = floorDiv(taiNs, kNsPerSecond);
  // The table is indexed by UTC, which is what we are looking for: two
  // refinements settle it (offsets change by whole seconds, rarely).
  double offset = taiMinusUtcAtUtc(taiSec - 37);
  for (int i = 0; i < 2; ++i) {
    const double next = taiMinusUtcAtUtc(taiSec - static_cast<std::int64_t>(offset));
    if (next == offset) break;
    offset = next;
  }
  return offset;
}

JulianDate universalTime(std::int64_t taiNs, double dut1Seconds) {
  const JulianDate tai = taiJulianDate(taiNs);
  JulianDate ut1;
  // UT1 - TAI = (UT1 - UTC) - (TAI - UTC).
  eraTaiut1(tai.d1, tai.d2, dut1Seconds - taiMinusUtcSeconds(taiNs), &ut1.d1, &ut1.d2);
  return ut1;
}

}  // namespace nilo::fyr::detail
