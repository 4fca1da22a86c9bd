#pragma once
// The TAI clock of the coordinate toolkit.
//
// Time points are counts of nanoseconds (signed 64-bit) since
// 1970-01-01 00:00:00 TAI. The clock reads CLOCK_TAI. Where the kernel's TAI
// offset was never set (it is then 0 and CLOCK_TAI reads UTC, as in most
// containers), TAI-UTC from the system's leap-second table is added, and a
// warning is logged once on the logger "nilo", so that the clock agrees with
// a correctly configured host and with the fieldbus side. The choice is made
// once per process, by the first reading.
//
// The leap-second table is tzdata's leap-seconds.list; the environment
// variable QE_LEAP_SECONDS_FILE names another one.
#include <chrono>
#include <cstdint>

namespace nilo {

class TaiClock {
 public:
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<TaiClock, duration>;
  // Leap-second corrections and clock steps can move it backwards.
  static constexpr bool is_steady = false;

  // The current TAI time point (count: ns since 1970-01-01 TAI).
  static time_point now() noexcept;

  // The same as a bare count: ns since 1970-01-01 TAI.
  static std::int64_t nowNs() noexcept { return now().time_since_epoch().count(); }

  // What this process adds to CLOCK_TAI, ns: 0 when the kernel knows TAI-UTC,
  // else TAI-UTC from the leap-second table (0 when the table is unreadable).
  static std::int64_t correctionNs() noexcept;
};

}  // namespace nilo
