#pragma once
// Time scales for the ERFA models: TAI time points as two-part Julian dates,
// TT, UT1, and TAI-UTC from the TAI clock's leap-second table.
#include <cstdint>

#include <nilo/fyr/Positions.hpp>

namespace nilo::fyr::detail {

// A two-part Julian date (the sum is the date; the split keeps precision).
struct JulianDate {
  double d1 = 0.0;
  double d2 = 0.0;
};

constexpr std::int64_t kNsPerSecond = 1000000000LL;
constexpr std::int64_t kNsPerDay = 86400LL * kNsPerSecond;
// Julian date of 1970-01-01 00:00:00.
constexpr double kJdOf1970 = 2440587.5;

// floor(a / b) for b > 0.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// TAI count (ns since 1970-01-01 TAI) as a TAI Julian date.
JulianDate taiJulianDate(std::int64_t taiNs);

// TT of a TAI date. TDB differs from TT by less than 2 ms, which the
// models of this toolkit may ignore.
JulianDate terrestrialTime(const JulianDate& tai);

// TAI - UTC in seconds at the TAI count: from the leap-second table that the
// TAI clock reads (read once per process), else from ERFA's own table.
// Throws std::runtime_error for a date that neither table covers.
double taiMinusUtcSeconds(std::int64_t taiNs);

// UT1 of a TAI count, with UT1 - UTC = dut1 (seconds).
JulianDate universalTime(std::int64_t taiNs, double dut1Seconds);

}  // namespace nilo::fyr::detail
