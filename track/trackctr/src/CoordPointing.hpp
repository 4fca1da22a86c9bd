#pragma once
// The pointing chain of the track controller: catalogue place of a target ->
// apparent place -> observed place -> altitude/azimuth at the site, and the
// two limit sets that commanded positions are tested against.
//
// Angles are radians, except the target's proper motions and parallax in
// arcseconds; times are TAI time points of nilo::TaiClock (nanoseconds).
// An instance is used by one thread; separate instances may compute at once.
#include <array>
#include <string>

#include <nilo/TaiClock.hpp>
#include <nilo/fyr/Fyr.hpp>

namespace qe::trackctr {

// Atmospheric and earth-orientation inputs of the apparent-to-observed step.
// A plain record, always copied whole.
struct AmbientData {
  double temperature = 273.15;  // air temperature, K
  double pressure = 70108.0;    // air pressure, Pa
  double humidity = 0.1;        // relative humidity, 0..1
  nilo::fyr::Dut1 dut1{0.0, nilo::TaiClock::now()};  // UT1 - UTC, and when it was made
  nilo::fyr::Radians polarMotionX{0.0};  // pole coordinates, radians
  nilo::fyr::Radians polarMotionY{0.0};
};

class CoordPointing {
 public:
  // A chain for the site; no target parameters, no limits set (every limit
  // test fails until its setter has run).
  explicit CoordPointing(const nilo::fyr::PositionOnEarth& site);

  void SetAmbientData(const AmbientData& ambientData);

  // Proper motions (right ascension as dRA/dt) in arcseconds per Julian year,
  // parallax in arcseconds, radial velocity in km/s (positive receding),
  // catalogue epoch ("" or "J2000", "J<year>", "B<year>").
  void SetTargetParams(const nilo::fyr::Arcsecs& pmRa, const nilo::fyr::Arcsecs& pmDec,
                       const nilo::fyr::Arcsecs& parallax, double radialVelocity,
                       const std::string& epoch);

  // The apparent place at t of the mean (ICRS) position moved by the sky
  // offset: declination by the offset's declination, right ascension by the
  // offset's right ascension taken as an arc on the sky at the mid
  // declination. Throws std::invalid_argument for an epoch text that is not
  // understood.
  nilo::fyr::EquatorialPosition MeanToApparent(const nilo::fyr::EquatorialPosition& mean,
                                               const nilo::fyr::EquatorialPosition& skyOffset,
                                               const nilo::TaiClock::time_point& t) const;

  // The observed place at t for the ambient data set last and the observing
  // wavelength in metres.
  nilo::fyr::LocalEquatorialPosition ApparentToOserved(const nilo::fyr::EquatorialPosition& apparent,
                                                       double wavelength,
                                                       const nilo::TaiClock::time_point& t) const;

  // Altitude and azimuth of the observed place, the azimuth kept within pi of
  // the current azimuth; with azimuthPreference, an azimuth above 5 pi / 3 is
  // then taken 2 pi lower.
  nilo::fyr::HorizonPositionVam ObservedToAltAz(const nilo::fyr::LocalEquatorialPosition& observed,
                                                const nilo::fyr::HorizonPositionVam& current,
                                                bool azimuthPreference) const;

  // Absolute limits, radians.
  void SetLimits(double altUpper, double altLower, double azUpper, double azLower);
  // Bounds included; a NaN angle, or a limit not set, is outside.
  bool IsWithinLimits(const nilo::fyr::HorizonPositionVam& position) const;

  // Tracking limits, radians.
  void SetTrackingLimits(double altUpper, double altLower, double azUpper, double azLower);
  bool IsWithinTrackingLimits(const nilo::fyr::HorizonPositionVam& position) const;

 private:
  // altitude upper, altitude lower, azimuth upper, azimuth lower
  using LimitSet = std::array<double, 4>;

  static bool IsWithin(const LimitSet& limits, const nilo::fyr::HorizonPositionVam& position);

  AmbientData m_ambientData;
  nilo::fyr::Arcsecs m_pmRa;
  nilo::fyr::Arcsecs m_pmDec;
  nilo::fyr::Arcsecs m_parallax;
  double m_radialVelocity = 0.0;
  std::string m_epoch;
  LimitSet m_trackingLimits;
  LimitSet m_absoluteLimits;
  nilo::fyr::MeanApparentConverter m_meanApparentConverter;
  nilo::fyr::HorizonEquatorialConverter m_horizonEquatorialConverter;
};

}  // namespace qe::trackctr
