/*
 * Stream output for the toolkit's angles, sites, positions, DUT1 values and TAI time points.
 * Numeric fields go through one snprintf helper into a fixed buffer, and only the finished text
 * reaches the stream, so the caller's precision and flags stay untouched. Radian values print with
 * nine decimals, and the timestamped forms reuse the TAI time-point operator.
 */
#include <nilo/fyr/Positions.hpp>

#include <cstdio>
#include <ostream>

#include <date/date.h>

namespace nilo::fyr {

namespace {

// Formats without touching the stream's own flags and precision.
template <typename... Args>
std::ostream& print(std::ostream& os, const char* format, Args... args) {
  // snprintf cuts anything longer than 159 characters and always ends the buffer with a
  // terminator.
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return os << buffer;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Radians& angle) {
  return print(os, "%.9f", angle.value());
}

std::ostream& operator<<(std::ostream& os, const Arcsecs& angle) {
  return print(os, "%.6f", angle.value());
}

std::ostream& operator<<(std::ostream& os, const PositionOnEarth& site) {
  return print(os, "(lon %.9f, lat %.9f, elev %.3f)", site.GetLongitude().value(),
               site.GetLatitude().value(), site.GetElevation());
}

std::ostream& operator<<(std::ostream& os, const EquatorialPosition& position) {
  return print(os, "(ra %.9f, dec %.9f)", position.GetRa().value(), position.GetDec().value());
}

std::ostream& operator<<(std::ostream& os, const LocalEquatorialPosition& position) {
  return print(os, "(ha %.9f, dec %.9f, ra %.9f)", position.GetHourAngle().value(),
               position.GetDec().value(), position.GetRa().value());
}

std::ostream& operator<<(std::ostream& os, const HorizonPositionVam& position) {
  return print(os, "(alt %.9f, az %.9f)", position.GetAlt().value(), position.GetAz().value());
}

std::ostream& operator<<(std::ostream& os, const HorizonPositionVamTimestamped& position) {
  // The base slice prints alt and az, then the timestamp goes through the nilo time-point operator
  // below.
  return os << static_cast<const HorizonPositionVam&>(position) << " at " << position.GetTimestamp();
}

std::ostream& operator<<(std::ostream& os, const Dut1& dut1) {
  return print(os, "%.7f s at ", dut1.GetValue()) << dut1.GetTimestamp();
}

}  // namespace nilo::fyr

namespace nilo {

std::ostream& operator<<(std::ostream& os, const TaiClock::time_point& t) {
  // The count read as a time since 1970-01-01 00:00:00 on a day of 86400 s;
  // date floors to whole days, so negative counts give dates before 1970.
  const date::sys_time<std::chrono::nanoseconds> asCalendar{t.time_since_epoch()};
  // %T prints nine decimal places for a nanosecond time point, so 1250000000 ns gives 1970-01-01
  // 00:00:01.250000000.
  return os << date::format("%F %T", asCalendar);
}

}  // namespace nilo
