#include "CoordPointing.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "Logger.hpp"

namespace qe::trackctr {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Above this azimuth a preferred position is taken one turn lower, so that a
// target in the north-west is approached from the negative side.
constexpr double kPreferenceAzimuth = 5.0 * std::numbers::pi / 3.0;

constexpr double arcsecondsToRadians(double arcsec) { return arcsec * kTwoPi / 1296000.0; }

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

CoordPointing::CoordPointing(const nilo::fyr::PositionOnEarth& site)
    : m_ambientData(),
      m_pmRa(0.0),
      m_pmDec(0.0),
      m_parallax(0.0),
      m_radialVelocity(0.0),
      m_epoch(),
      // Not set: every comparison with NaN fails, so nothing is within a set
      // until its setter has run.
      m_trackingLimits{kNan, kNan, kNan, kNan},
      m_absoluteLimits{kNan, kNan, kNan, kNan},
      m_meanApparentConverter(),
      m_horizonEquatorialConverter(site) {
  QE_FRAME_TRACE(GetLogger());
}

void CoordPointing::SetAmbientData(const AmbientData& ambientData) {
  QE_FRAME_TRACE(GetLogger());
  m_ambientData = ambientData;
}

void CoordPointing::SetTargetParams(const nilo::fyr::Arcsecs& pmRa, const nilo::fyr::Arcsecs& pmDec,
                                    const nilo::fyr::Arcsecs& parallax, double radialVelocity,
                                    const std::string& epoch) {
  QE_FRAME_TRACE(GetLogger());
  m_pmRa = pmRa;
  m_pmDec = pmDec;
  m_parallax = parallax;
  m_radialVelocity = radialVelocity;
  m_epoch = epoch;
}

nilo::fyr::EquatorialPosition CoordPointing::MeanToApparent(
    const nilo::fyr::EquatorialPosition& mean, const nilo::fyr::EquatorialPosition& skyOffset,
    const nilo::TaiClock::time_point& t) const {
  QE_FRAME_TRACE(GetLogger());
  const double dec = mean.GetDec();
  const double offsetRa = skyOffset.GetRa();
  const double offsetDec = skyOffset.GetDec();
  // The offset's right ascension is an arc on the sky: divided by the cosine
  // of the mid declination it becomes a difference of right ascension. A zero
  // arc stays zero, also at a pole where the cosine vanishes.
  const double ra = offsetRa == 0.0 ? static_cast<double>(mean.GetRa())
                                    : mean.GetRa() + offsetRa / std::cos(dec + offsetDec / 2.0);
  const nilo::fyr::EquatorialPosition moved(nilo::fyr::Radians(ra), nilo::fyr::Radians(dec + offsetDec));
  return m_meanApparentConverter.MeanToApparent(
      moved, "ICRS", m_epoch, nilo::fyr::Radians(arcsecondsToRadians(m_pmRa)),
      nilo::fyr::Radians(arcsecondsToRadians(m_pmDec)),
      nilo::fyr::Radians(arcsecondsToRadians(m_parallax)), m_radialVelocity, t);
}

nilo::fyr::LocalEquatorialPosition CoordPointing::ApparentToOserved(
    const nilo::fyr::EquatorialPosition& apparent, double wavelength,
    const nilo::TaiClock::time_point& t) const {
  QE_FRAME_TRACE(GetLogger());
  return m_horizonEquatorialConverter.ApparentToObserved(
      apparent, t, m_ambientData.dut1, m_ambientData.temperature, m_ambientData.pressure,
      m_ambientData.humidity, wavelength, m_ambientData.polarMotionX, m_ambientData.polarMotionY);
}

nilo::fyr::HorizonPositionVam CoordPointing::ObservedToAltAz(
    const nilo::fyr::LocalEquatorialPosition& observed, const nilo::fyr::HorizonPositionVam& current,
    bool azimuthPreference) const {
  QE_FRAME_TRACE(GetLogger());
  const nilo::fyr::HorizonPositionVam r = m_horizonEquatorialConverter.LocalEquatorialToHorizontal(observed);
  double az = r.GetAz();
  // Keep the azimuth within half a turn of the current one; one step only,
  // and exactly half a turn is left alone.
  const double d = az - current.GetAz();
  if (d > kPi) {
    az -= kTwoPi;
  } else if (d < -kPi) {
    az += kTwoPi;
  }
  if (azimuthPreference && az > kPreferenceAzimuth) az -= kTwoPi;
  return nilo::fyr::HorizonPositionVam(r.GetAlt(), nilo::fyr::Radians(az));
}

void CoordPointing::SetLimits(double altUpper, double altLower, double azUpper, double azLower) {
  QE_FRAME_TRACE(GetLogger());
  m_absoluteLimits = {altUpper, altLower, azUpper, azLower};
}

bool CoordPointing::IsWithinLimits(const nilo::fyr::HorizonPositionVam& position) const {
  QE_FRAME_TRACE(GetLogger());
  return IsWithin(m_absoluteLimits, position);
}

void CoordPointing::SetTrackingLimits(double altUpper, double altLower, double azUpper,
                                      double azLower) {
  QE_FRAME_TRACE(GetLogger());
  m_trackingLimits = {altUpper, altLower, azUpper, azLower};
}

bool CoordPointing::IsWithinTrackingLimits(const nilo::fyr::HorizonPositionVam& position) const {
  QE_FRAME_TRACE(GetLogger());
  return IsWithin(m_trackingLimits, position);
}

bool CoordPointing::IsWithin(const LimitSet& limits, const nilo::fyr::HorizonPositionVam& position) {
  const double alt = position.GetAlt();
  const double az = position.GetAz();
  // Every test is written lower <= x <= upper, so a NaN angle or limit fails.
  return limits[1] <= alt && alt <= limits[0] && limits[3] <= az && az <= limits[2];
}

}  // namespace qe::trackctr
