#include <nilo/fyr/Converters.hpp>

#include <erfa.h>
#include <erfam.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "TimeScales.hpp"

namespace nilo::fyr {

namespace {

// Unit conversions at the boundary to the ERFA models, which take pressure in
// hPa, temperature in degrees Celsius, wavelength in micrometres and parallax
// in arcseconds.
constexpr double pascalToHectopascal(double pa) { return pa / 100.0; }
constexpr double kelvinToCelsius(double k) { return k - 273.15; }
constexpr double metresToMicrometres(double m) { return m * 1e6; }
constexpr double radiansToArcseconds(double rad) { return rad * ERFA_DR2AS; }

// A catalogue epoch as a two-part Julian date.
struct Epoch {
  detail::JulianDate jd;
};

// "<digits>[.<digits>]" as a number; empty text, signs, exponents and other
// characters are refused.
bool parseYear(const std::string& text, double& year) {
  if (text.empty()) return false;
  bool digit = false, dot = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  year = std::strtod(text.c_str(), nullptr);
  return std::isfinite(year);
}

Epoch parseEpoch(const std::string& epoch) {
  Epoch result;
  if (epoch.empty() || epoch == "J2000") {
    result.jd = {ERFA_DJ00, 0.0};
    return result;
  }
  double year = 0.0;
  if (epoch.size() >= 2 && (epoch[0] == 'J' || epoch[0] == 'B') && parseYear(epoch.substr(1), year)) {
    if (epoch[0] == 'J')
      eraEpj2jd(year, &result.jd.d1, &result.jd.d2);
    else
      eraEpb2jd(year, &result.jd.d1, &result.jd.d2);
    return result;
  }
  throw std::invalid_argument("Invalid catalogue epoch \"" + epoch +
                              "\": expected \"\", \"J2000\", \"J<year>\" or \"B<year>\"");
}

}  // namespace

EquatorialPosition MeanApparentConverter::MeanToApparent(const EquatorialPosition& position,
                                                         const std::string& frame,
                                                         const std::string& epoch, Radians pmRa,
                                                         Radians pmDec, Radians parallax,
                                                         double radialVelocity,
                                                         const TaiClock::time_point& t) const {
  if (frame != "ICRS")
    throw std::invalid_argument("Unsupported reference frame \"" + frame + "\": expected \"ICRS\"");
  const Epoch ep = parseEpoch(epoch);

  const detail::JulianDate tt = detail::terrestrialTime(detail::taiJulianDate(t.time_since_epoch().count()));
  double eo = 0;
  eraASTROM astrom{};
  eraApci13(tt.d1, tt.d2, &astrom, &eo);
  // The space motion is counted from the catalogue epoch (the model's own
  // default is J2000.0), so a position given at any epoch is carried to the
  // date by the same linear model.
  astrom.pmt = ((tt.d1 - ep.jd.d1) + (tt.d2 - ep.jd.d2)) / ERFA_DJY;
  double ri = 0, di = 0;
  eraAtciq(position.GetRa(), position.GetDec(), pmRa, pmDec, radiansToArcseconds(parallax),
           radialVelocity, &astrom, &ri, &di);
  // CIRS right ascension counts from the CIO; the apparent place counts from
  // the equinox, eo (the equation of the origins) being the difference.
  return EquatorialPosition(Radians(eraAnp(ri - eo)), Radians(di));
}

HorizonEquatorialConverter::HorizonEquatorialConverter(const PositionOnEarth& site) : m_site(site) {}

LocalEquatorialPosition HorizonEquatorialConverter::ApparentToObserved(
    const EquatorialPosition& apparent, const TaiClock::time_point& t, const Dut1& dut1,
    double temperature, double pressure, double humidity, double wavelength, Radians polarMotionX,
    Radians polarMotionY) const {
  const std::int64_t taiNs = t.time_since_epoch().count();
  const detail::JulianDate tt = detail::terrestrialTime(detail::taiJulianDate(taiNs));
  const detail::JulianDate ut1 = detail::universalTime(taiNs, dut1.GetValue());

  // The star-independent parameters, from TT and UT1 directly, so that UTC
  // comes from the same leap-second table as the TAI clock's.
  double refa = 0, refb = 0;
  eraRefco(pascalToHectopascal(pressure), kelvinToCelsius(temperature), humidity,
           metresToMicrometres(wavelength), &refa, &refb);
  eraASTROM astrom{};
  eraApio(eraSp00(tt.d1, tt.d2), eraEra00(ut1.d1, ut1.d2), m_site.GetLongitude(),
          m_site.GetLatitude(), m_site.GetElevation(), polarMotionX, polarMotionY, refa, refb,
          &astrom);

  const double eo = eraEo06a(tt.d1, tt.d2);
  const double ri = eraAnp(apparent.GetRa() + eo);
  double aob = 0, zob = 0, hob = 0, dob = 0, rob = 0;
  eraAtioq(ri, apparent.GetDec(), &astrom, &aob, &zob, &hob, &dob, &rob);
  return LocalEquatorialPosition(Radians(hob), Radians(dob), Radians(eraAnp(rob - eo)));
}

HorizonPositionVam HorizonEquatorialConverter::LocalEquatorialToHorizontal(
    const LocalEquatorialPosition& observed) const {
  double az = 0, el = 0;
  eraHd2ae(observed.GetHourAngle(), observed.GetDec(), m_site.GetLatitude(), &az, &el);
  return HorizonPositionVam(Radians(el), Radians(az));
}

TaiClock::time_point NextTimeEvent(const TaiClock::time_point& t) {
  const std::int64_t ns = t.time_since_epoch().count();
  if (ns > std::numeric_limits<std::int64_t>::max() - detail::kNsPerSecond)
    return TaiClock::time_point::max();
  return TaiClock::time_point(
      TaiClock::duration((detail::floorDiv(ns, detail::kNsPerSecond) + 1) * detail::kNsPerSecond));
}

}  // namespace nilo::fyr
