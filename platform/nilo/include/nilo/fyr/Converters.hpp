#pragma once
// The coordinate toolkit's transformations: mean place to apparent place,
// apparent place to observed place, observed place to altitude/azimuth.
//
// Conventions of every operation here:
// - angles in radians; longitude east-positive; azimuth north 0, east pi/2;
// - times are TAI time points of nilo::TaiClock (ns since 1970-01-01 TAI);
//   UTC is derived from them with the leap-second table that the TAI clock
//   uses (ERFA's own table where that one cannot be read);
// - the apparent place is equinox-based: apparent right ascension is counted
//   from the true equinox of date, declination from the true equator of date;
// - ambient values in SI units: temperature K, pressure Pa, relative humidity
//   as a fraction 0..1, wavelength m; they are converted for the underlying
//   models in one place (see Converters.cpp).
//
// Converters are plain values: one instance may be used by one thread at a
// time, separate instances from separate threads at once.
//
// Failures: std::invalid_argument for a frame or epoch text that is not
// understood; std::runtime_error for a date for which TAI-UTC is unknown
// (before 1960).
#include <string>

#include <nilo/TaiClock.hpp>
#include <nilo/fyr/Angles.hpp>
#include <nilo/fyr/Positions.hpp>

namespace nilo::fyr {

class MeanApparentConverter {
 public:
  MeanApparentConverter() = default;

  // The apparent place at TAI time t of a star whose mean place `position`
  // is given in `frame` at the catalogue epoch `epoch`, with its space motion.
  //
  // frame:    "ICRS" (the only frame understood).
  // epoch:    "" or "J2000" (J2000.0), "J<year>" (Julian epoch, e.g.
  //           "J2015.5"), "B<year>" (Besselian epoch, e.g. "B1950.0"); the
  //           year is a plain decimal number. The epoch is that of the
  //           position (not an equinox): the position is carried from it to
  //           the date with the proper motion.
  // pmRa:     proper motion in right ascension, radians per Julian year, as
  //           dRA/dt (not multiplied by cos(dec)).
  // pmDec:    proper motion in declination, radians per Julian year.
  // parallax: radians (positive; 0 for a star at infinity).
  // radialVelocity: km/s, positive receding.
  //
  // Light time, light deflection by the Sun, annual aberration, precession
  // and nutation are included.
  // Throws std::invalid_argument for another frame or an epoch text that is
  // not understood.
  EquatorialPosition MeanToApparent(const EquatorialPosition& position, const std::string& frame,
                                    const std::string& epoch, Radians pmRa, Radians pmDec,
                                    Radians parallax, double radialVelocity,
                                    const TaiClock::time_point& t) const;
};

class HorizonEquatorialConverter {
 public:
  explicit HorizonEquatorialConverter(const PositionOnEarth& site);

  const PositionOnEarth& GetSite() const noexcept { return m_site; }

  // The observed place at the site at TAI time t of the apparent place
  // `apparent` (as MeanToApparent gives it).
  //
  // dut1: UT1 - UTC. temperature: K. pressure: Pa (0 gives no refraction).
  // humidity: relative, 0..1. wavelength: m (e.g. 6.5e-7; refraction is
  // computed for optical and infrared light, or with the radio formula above
  // 100 micrometres). polarMotionX/Y: the pole's coordinates, radians.
  //
  // Earth rotation, polar motion, diurnal aberration, and atmospheric
  // refraction for those ambient values are included.
  LocalEquatorialPosition ApparentToObserved(const EquatorialPosition& apparent,
                                             const TaiClock::time_point& t, const Dut1& dut1,
                                             double temperature, double pressure, double humidity,
                                             double wavelength, Radians polarMotionX,
                                             Radians polarMotionY) const;

  // Altitude and azimuth at the site of an observed place (azimuth in
  // [0, 2 pi), north 0, east pi/2).
  HorizonPositionVam LocalEquatorialToHorizontal(const LocalEquatorialPosition& observed) const;

 private:
  PositionOnEarth m_site;
};

// The next whole second of TAI after t: the first time point later than t
// whose count is a multiple of 1 s.
TaiClock::time_point NextTimeEvent(const TaiClock::time_point& t);

}  // namespace nilo::fyr
