#pragma once
// Local sidereal time. Kept apart from the other toolkit headers because it
// brings in the date library's time-zone header for date::utc_clock.
#include <chrono>

#include <date/tz.h>

#include <nilo/fyr/Angles.hpp>
#include <nilo/fyr/Positions.hpp>

namespace nilo::fyr {

// Local apparent sidereal time, radians in [0, 2 pi), at the UTC time point t
// (date::utc_clock counts leap seconds, so its count is TAI - 10 s), with
// UT1 - UTC from dut1, at the site's east-positive longitude.
Radians ToLocalSidereal(const date::utc_time<std::chrono::nanoseconds>& t, const Dut1& dut1,
                        const PositionOnEarth& site);

}  // namespace nilo::fyr
