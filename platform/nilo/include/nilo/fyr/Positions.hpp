#pragma once
// Position value types of the coordinate toolkit, with their printed forms.
//
// All angles are radians. Azimuth counts from north (0) through east (pi/2);
// it is not normalised: a position may carry any azimuth, for instance one
// kept continuous with an earlier one beyond [0, 2 pi). Time stamps are TAI
// time points of nilo::TaiClock (nanoseconds since 1970-01-01 TAI).
#include <iosfwd>

#include <nilo/TaiClock.hpp>
#include <nilo/fyr/Angles.hpp>

namespace nilo::fyr {

// An observing site: geodetic longitude (east-positive) and latitude, radians,
// and the height above the reference ellipsoid (WGS84), metres.
class PositionOnEarth {
 public:
  PositionOnEarth() = default;
  PositionOnEarth(Radians longitude, Radians latitude, double elevation) noexcept
      : m_longitude(longitude), m_latitude(latitude), m_elevation(elevation) {}

  Radians GetLongitude() const noexcept { return m_longitude; }
  Radians GetLatitude() const noexcept { return m_latitude; }
  // Metres above the ellipsoid.
  double GetElevation() const noexcept { return m_elevation; }

 private:
  Radians m_longitude;
  Radians m_latitude;
  double m_elevation = 0.0;
};

// Right ascension and declination, radians. Which place (mean, apparent) and
// which frame it is in depends on where it came from.
class EquatorialPosition {
 public:
  EquatorialPosition() = default;
  EquatorialPosition(Radians ra, Radians dec) noexcept : m_ra(ra), m_dec(dec) {}
  EquatorialPosition(double ra, double dec) noexcept : m_ra(ra), m_dec(dec) {}

  Radians GetRa() const noexcept { return m_ra; }
  Radians GetDec() const noexcept { return m_dec; }

 private:
  Radians m_ra;
  Radians m_dec;
};

// The observed place at a site: local hour angle (west-positive),
// declination and the matching right ascension, radians, refraction included.
class LocalEquatorialPosition {
 public:
  LocalEquatorialPosition() = default;
  LocalEquatorialPosition(Radians hourAngle, Radians dec, Radians ra) noexcept
      : m_hourAngle(hourAngle), m_dec(dec), m_ra(ra) {}

  Radians GetHourAngle() const noexcept { return m_hourAngle; }
  Radians GetDec() const noexcept { return m_dec; }
  Radians GetRa() const noexcept { return m_ra; }

 private:
  Radians m_hourAngle;
  Radians m_dec;
  Radians m_ra;
};

// Altitude and azimuth, radians (azimuth north 0, east pi/2).
class HorizonPositionVam {
 public:
  HorizonPositionVam() = default;
  HorizonPositionVam(Radians alt, Radians az) noexcept : m_alt(alt), m_az(az) {}
  HorizonPositionVam(double alt, double az) noexcept : m_alt(alt), m_az(az) {}

  Radians GetAlt() const noexcept { return m_alt; }
  Radians GetAz() const noexcept { return m_az; }

 private:
  Radians m_alt;
  Radians m_az;
};

// A TAI time stamp that a value holds for.
class Timestamped {
 public:
  Timestamped() = default;
  explicit Timestamped(TaiClock::time_point timestamp) noexcept : m_timestamp(timestamp) {}

  TaiClock::time_point GetTimestamp() const noexcept { return m_timestamp; }

 private:
  TaiClock::time_point m_timestamp{};
};

// Altitude and azimuth with the TAI time they hold for.
class HorizonPositionVamTimestamped : public HorizonPositionVam, public Timestamped {
 public:
  HorizonPositionVamTimestamped() = default;
  HorizonPositionVamTimestamped(const HorizonPositionVam& position,
                                TaiClock::time_point timestamp) noexcept
      : HorizonPositionVam(position), Timestamped(timestamp) {}
  HorizonPositionVamTimestamped(Radians alt, Radians az, TaiClock::time_point timestamp) noexcept
      : HorizonPositionVam(alt, az), Timestamped(timestamp) {}
};

// UT1 minus UTC, seconds, with the TAI time it was determined for.
class Dut1 : public Timestamped {
 public:
  Dut1() = default;
  Dut1(double seconds, TaiClock::time_point timestamp) noexcept
      : Timestamped(timestamp), m_seconds(seconds) {}

  // UT1 - UTC, seconds.
  double GetValue() const noexcept { return m_seconds; }

 private:
  double m_seconds = 0.0;
};

// Printed forms for log lines: angles in radians with nine decimals, time
// stamps as TAI calendar date and time. For example
//   EquatorialPosition       "(ra 1.234567890, dec -0.123456789)"
//   HorizonPositionVam       "(alt 0.785398163, az 3.141592654)"
//   LocalEquatorialPosition  "(ha 0.100000000, dec -0.200000000, ra 1.000000000)"
//   PositionOnEarth          "(lon 1.225075000, lat -0.429164000, elev 3046.000)"
//   HorizonPositionVamTimestamped  "(alt ..., az ...) at 2026-01-01 00:00:37.000000000"
//   Dut1                     "0.1234567 s at 2026-01-01 00:00:37.000000000"
std::ostream& operator<<(std::ostream& os, const Radians& angle);
std::ostream& operator<<(std::ostream& os, const Arcsecs& angle);
std::ostream& operator<<(std::ostream& os, const PositionOnEarth& site);
std::ostream& operator<<(std::ostream& os, const EquatorialPosition& position);
std::ostream& operator<<(std::ostream& os, const LocalEquatorialPosition& position);
std::ostream& operator<<(std::ostream& os, const HorizonPositionVam& position);
std::ostream& operator<<(std::ostream& os, const HorizonPositionVamTimestamped& position);
std::ostream& operator<<(std::ostream& os, const Dut1& dut1);

}  // namespace nilo::fyr

namespace nilo {

// A TAI time point as calendar date and time of the TAI scale, "%F %T" with
// nine decimals and no zone text: 1.25 s after the origin prints as
// "1970-01-01 00:00:01.250000000", -1 ns as "1969-12-31 23:59:59.999999999".
std::ostream& operator<<(std::ostream& os, const TaiClock::time_point& t);

}  // namespace nilo
