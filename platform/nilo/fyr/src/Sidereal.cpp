#include <nilo/fyr/Sidereal.hpp>

#include <erfa.h>

#include "TimeScales.hpp"

namespace nilo::fyr {

Radians ToLocalSidereal(const date::utc_time<std::chrono::nanoseconds>& t, const Dut1& dut1,
                        const PositionOnEarth& site) {
  // The UTC clock counts every second since 1970 UTC, leap seconds included,
  // so it runs 10 s behind TAI (the offset when leap seconds began in 1972).
  const std::int64_t taiNs = t.time_since_epoch().count() + 10 * detail::kNsPerSecond;
  const detail::JulianDate tt = detail::terrestrialTime(detail::taiJulianDate(taiNs));
  const detail::JulianDate ut1 = detail::universalTime(taiNs, dut1.GetValue());
  return Radians(eraAnp(eraGst06a(ut1.d1, ut1.d2, tt.d1, tt.d2) + site.GetLongitude()));
}

}  // namespace nilo::fyr
