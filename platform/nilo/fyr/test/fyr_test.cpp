#include <gtest/gtest.h>

#include <erfa.h>
#include <erfam.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nilo/fyr/Fyr.hpp>
#include <nilo/fyr/Sidereal.hpp>

namespace {

using nilo::TaiClock;
using nilo::fyr::Dut1;
using nilo::fyr::EquatorialPosition;
using nilo::fyr::HorizonEquatorialConverter;
using nilo::fyr::HorizonPositionVam;
using nilo::fyr::LocalEquatorialPosition;
using nilo::fyr::MeanApparentConverter;
using nilo::fyr::PositionOnEarth;
using nilo::fyr::Radians;

constexpr double kPi = std::numbers::pi;
constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;
constexpr double kJd1970 = 2440587.5;

// A two-part Julian date of TAI as a TAI time point (the big part is a whole
// day plus one half, as ERFA keeps it).
TaiClock::time_point taiFromJd(double tai1, double tai2) {
  const auto days = std::llround(tai1 - kJd1970);
  const double fractionOffset = (tai1 - kJd1970) - static_cast<double>(days);
  return TaiClock::time_point(TaiClock::duration(
      days * kNsPerDay + std::llround((tai2 + fractionOffset) * static_cast<double>(kNsPerDay))));
}

TaiClock::time_point taiFromUtcJd(double utc1, double utc2) {
  double tai1 = 0, tai2 = 0;
  EXPECT_EQ(eraUtctai(utc1, utc2, &tai1, &tai2), 0);
  return taiFromJd(tai1, tai2);
}

date::utc_time<std::chrono::nanoseconds> utcClockOf(TaiClock::time_point t) {
  return date::utc_time<std::chrono::nanoseconds>(t.time_since_epoch() - std::chrono::seconds(10));
}

double angleDiff(double a, double b) { return std::remainder(a - b, 2.0 * kPi); }

// ERFA's published test case of the catalogue-to-observed transformation:
// the same star, date, site and weather through this toolkit's three steps.
TEST(FyrChain, PublishedCatalogueToObservedCase) {
  const PositionOnEarth site(Radians(-0.527800806), Radians(-1.2345856), 2738.0);
  const TaiClock::time_point t = taiFromUtcJd(2456384.5, 0.969254051);
  const Dut1 dut1(0.1550675, t);

  const EquatorialPosition apparent = MeanApparentConverter().MeanToApparent(
      EquatorialPosition(2.71, 0.174), "ICRS", "", Radians(1e-5), Radians(5e-6),
      Radians(0.1 / ERFA_DR2AS), 55.0, t);
  const HorizonEquatorialConverter converter(site);
  const LocalEquatorialPosition observed = converter.ApparentToObserved(
      apparent, t, dut1, 12.8 + 273.15, 73100.0, 0.59, 0.55e-6, Radians(2.47230737e-7),
      Radians(1.82640464e-6));
  const HorizonPositionVam altAz = converter.LocalEquatorialToHorizontal(observed);

  // Published values: azimuth, zenith distance, hour angle, declination,
  // CIO-based right ascension and equation of the origins.
  const double eo = -0.003020548354802412839;
  EXPECT_NEAR(altAz.GetAz(), 0.9251774485485515207e-1, 1e-9);
  EXPECT_NEAR(altAz.GetAlt(), kPi / 2 - 1.407661405256499357, 1e-9);
  EXPECT_NEAR(observed.GetHourAngle(), -0.9265154431529724692e-1, 1e-9);
  EXPECT_NEAR(observed.GetDec(), 0.1716626560072526200, 1e-9);
  EXPECT_NEAR(angleDiff(observed.GetRa(), 2.710260453504961012 - eo), 0.0, 1e-9);
}

// ERFA's published Greenwich apparent sidereal time for UT1 = TT =
// 2006-01-01 00:00 (JD 2453736.5) at longitude 0. TAI-UTC is 32 s at that
// TT (the UTC is before the leap second of 2005-12-31), so UT1 - UTC is
// 32.184 + 32 s.
TEST(FyrSidereal, PublishedApparentSiderealTime) {
  const TaiClock::time_point t =
      taiFromJd(2453736.5, 0.0) - std::chrono::microseconds(32184000);
  const Radians lst = nilo::fyr::ToLocalSidereal(utcClockOf(t), Dut1(64.184, t),
                                                 PositionOnEarth(Radians(0.0), Radians(0.5), 0.0));
  EXPECT_NEAR(lst, 1.754166137675019159, 1e-9);
}

// Mean sidereal time plus the equation of the equinoxes plus the longitude,
// with UTC and UT1 from ERFA's own leap-second table: the same value.
TEST(FyrSidereal, AgreesWithMeanTimePlusEquationOfEquinoxes) {
  struct Case {
    double utc1, utc2, dut1, longitude;
  };
  const Case cases[] = {
      {2451179.5, 0.25, -0.3, 1.225075},   // 1999-01-01: TAI-UTC 32 s
      {2456384.5, 0.969254051, 0.155, -0.5278},
      {2460371.5, 0.75, 0.0, 1.225075},    // 2024-03-02: TAI-UTC 37 s
      {2460371.5, 0.75, 0.0, -2.0},        // result wrapped into [0, 2 pi)
  };
  for (const Case& c : cases) {
    const TaiClock::time_point t = taiFromUtcJd(c.utc1, c.utc2);
    double ut11 = 0, ut12 = 0, tai1 = 0, tai2 = 0, tt1 = 0, tt2 = 0;
    eraUtcut1(c.utc1, c.utc2, c.dut1, &ut11, &ut12);
    eraUtctai(c.utc1, c.utc2, &tai1, &tai2);
    eraTaitt(tai1, tai2, &tt1, &tt2);
    const double expected =
        eraAnp(eraGmst06(ut11, ut12, tt1, tt2) + eraEe06a(tt1, tt2) + c.longitude);
    const Radians lst = nilo::fyr::ToLocalSidereal(
        utcClockOf(t), Dut1(c.dut1, t), PositionOnEarth(Radians(c.longitude), Radians(-0.4), 0.0));
    EXPECT_NEAR(lst, expected, 1e-9) << "UTC " << c.utc1 << " + " << c.utc2;
    EXPECT_GE(lst, 0.0);
    EXPECT_LT(lst, 2 * kPi);
  }
}

// A star whose apparent place is (local sidereal time, latitude) stands in
// the zenith; without air there is no refraction to move it.
TEST(FyrChain, StarAtLocalSiderealTimeAndLatitudeIsAtZenith) {
  const PositionOnEarth site(Radians(1.225075), Radians(-0.429164), 3046.0);
  const TaiClock::time_point t = taiFromUtcJd(2460371.5, 0.3);
  const Dut1 dut1(0.0, t);
  const Radians lst = nilo::fyr::ToLocalSidereal(utcClockOf(t), dut1, site);
  const HorizonEquatorialConverter converter(site);
  const LocalEquatorialPosition observed = converter.ApparentToObserved(
      EquatorialPosition(lst, site.GetLatitude()), t, dut1, 273.15, 0.0, 0.1, 6.5e-7, Radians(0.0),
      Radians(0.0));
  // Diurnal aberration alone (< 0.35 arcsec) separates it from the zenith.
  EXPECT_NEAR(converter.LocalEquatorialToHorizontal(observed).GetAlt(), kPi / 2, 2e-6);
  EXPECT_NEAR(observed.GetHourAngle(), 0.0, 2e-6);
}

// The ambient values are SI units: the refraction added between no air and
// 70108 Pa at 273.15 K, wavelength 650 nm, is what ERFA's refraction constants
// give for 701.08 hPa, 0 degrees Celsius and 0.65 micrometres.
TEST(FyrChain, RefractionUsesPascalKelvinAndMetres) {
  const PositionOnEarth site(Radians(1.225075), Radians(-0.429164), 3046.0);
  const HorizonEquatorialConverter converter(site);
  const TaiClock::time_point t = taiFromUtcJd(2460371.5, 0.3);
  const Dut1 dut1(0.0, t);
  const Radians lst = nilo::fyr::ToLocalSidereal(utcClockOf(t), dut1, site);
  // Hour angle 3 h: a star well away from the zenith.
  const EquatorialPosition star(Radians(lst - kPi / 4), Radians(-0.2));
  auto altitude = [&](double temperature, double pressure, double wavelength) {
    return converter
        .LocalEquatorialToHorizontal(converter.ApparentToObserved(
            star, t, dut1, temperature, pressure, 0.1, wavelength, Radians(0.0), Radians(0.0)))
        .GetAlt()
        .value();
  };
  const double vacuum = altitude(273.15, 0.0, 6.5e-7);
  const double air = altitude(273.15, 70108.0, 6.5e-7);
  double refa = 0, refb = 0;
  eraRefco(701.08, 0.0, 0.1, 0.65, &refa, &refb);
  const double tanZ = std::tan(kPi / 2 - vacuum);
  const double expected = refa * tanZ + refb * tanZ * tanZ * tanZ;
  ASSERT_GT(vacuum, 0.3);
  EXPECT_NEAR(air - vacuum, expected, 2e-7);  // 0.04 arcsec
  // Colder air refracts more; infrared light less than blue.
  EXPECT_GT(altitude(253.15, 70108.0, 6.5e-7), air);
  EXPECT_LT(altitude(273.15, 70108.0, 2.2e-6), altitude(273.15, 70108.0, 4.0e-7));
}

TEST(FyrMeanToApparent, EpochTextsNamingJ2000AgreeAndZeroMotionMakesEpochIrrelevant) {
  const MeanApparentConverter converter;
  const TaiClock::time_point t = taiFromUtcJd(2460371.5, 0.3);
  const EquatorialPosition mean(1.0, -0.5);
  auto apparent = [&](const std::string& epoch) {
    return converter.MeanToApparent(mean, "ICRS", epoch, Radians(0.0), Radians(0.0), Radians(0.0),
                                    0.0, t);
  };
  const EquatorialPosition reference = apparent("");
  for (const std::string epoch : {"J2000", "J2000.0", "J2000.", "J2015.5", "B1950", "B1950.0"}) {
    const EquatorialPosition p = apparent(epoch);
    EXPECT_NEAR(p.GetRa(), reference.GetRa(), 1e-11) << epoch;
    EXPECT_NEAR(p.GetDec(), reference.GetDec(), 1e-11) << epoch;
  }
  // Precession and nutation since J2000 move the place by arcminutes.
  EXPECT_GT(std::abs(angleDiff(reference.GetRa(), 1.0)), 1e-3);
}

// A star catalogued at J2010.0 with a proper motion in declination of
// 1 arcsec/yr stood 10 arcsec further south at J2000.0.
TEST(FyrMeanToApparent, CatalogueEpochCarriesPositionWithProperMotion) {
  const MeanApparentConverter converter;
  const TaiClock::time_point t = taiFromUtcJd(2460371.5, 0.3);
  const Radians pmDec(1.0 / ERFA_DR2AS);
  const EquatorialPosition at2010 = converter.MeanToApparent(
      EquatorialPosition(1.0, -0.5), "ICRS", "J2010", Radians(0.0), pmDec, Radians(0.0), 0.0, t);
  const EquatorialPosition at2000 =
      converter.MeanToApparent(EquatorialPosition(1.0, -0.5 - 10.0 / ERFA_DR2AS), "ICRS", "J2000",
                               Radians(0.0), pmDec, Radians(0.0), 0.0, t);
  EXPECT_NEAR(at2010.GetRa(), at2000.GetRa(), 5e-9);
  EXPECT_NEAR(at2010.GetDec(), at2000.GetDec(), 5e-9);
}

TEST(FyrMeanToApparent, UnknownEpochOrFrameTextThrows) {
  const MeanApparentConverter converter;
  const TaiClock::time_point t = taiFromUtcJd(2460371.5, 0.3);
  for (const std::string epoch :
       {"2000", "J", "B", "j2000", "J2000x", "J 2000", "J-5", "J+2000", "J2e3", "X1950", "J2000..0",
        "J.", "ICRS", " J2000"}) {
    EXPECT_THROW(converter.MeanToApparent(EquatorialPosition(1.0, 0.0), "ICRS", epoch, Radians(0.0),
                                          Radians(0.0), Radians(0.0), 0.0, t),
                 std::invalid_argument)
        << '"' << epoch << '"';
  }
  try {
    converter.MeanToApparent(EquatorialPosition(1.0, 0.0), "ICRS", "J20x0", Radians(0.0),
                             Radians(0.0), Radians(0.0), 0.0, t);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"J20x0\""), std::string::npos) << e.what();
  }
  EXPECT_THROW(converter.MeanToApparent(EquatorialPosition(1.0, 0.0), "FK5", "", Radians(0.0),
                                        Radians(0.0), Radians(0.0), 0.0, t),
               std::invalid_argument);
}

TEST(FyrTime, NextTimeEventIsTheNextWholeSecond) {
  struct Case {
    std::int64_t in, out;
  };
  const Case cases[] = {
      {0, 1000000000},          {1, 1000000000},           {1500000000, 2000000000},
      {2000000000, 3000000000}, {-1, 0},                   {-1500000000, -1000000000},
      {1765000000123456789, 1765000001000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nilo::fyr::NextTimeEvent(TaiClock::time_point(TaiClock::duration(c.in)))
                  .time_since_epoch()
                  .count(),
              c.out)
        << c.in;
  }
  EXPECT_EQ(nilo::fyr::NextTimeEvent(TaiClock::time_point::max()), TaiClock::time_point::max());
}

TEST(FyrPrint, PrintedForms) {
  auto text = [](const auto& value) {
    std::ostringstream os;
    os << value;
    return os.str();
  };
  using ns = TaiClock::duration;
  EXPECT_EQ(text(TaiClock::time_point(ns(1250000000))), "1970-01-01 00:00:01.250000000");
  EXPECT_EQ(text(TaiClock::time_point(ns(-1))), "1969-12-31 23:59:59.999999999");
  EXPECT_EQ(text(EquatorialPosition(1.5, -0.25)), "(ra 1.500000000, dec -0.250000000)");
  EXPECT_EQ(text(HorizonPositionVam(0.5, -1.0)), "(alt 0.500000000, az -1.000000000)");
  EXPECT_EQ(text(LocalEquatorialPosition(Radians(0.1), Radians(-0.2), Radians(1.0))),
            "(ha 0.100000000, dec -0.200000000, ra 1.000000000)");
  EXPECT_EQ(text(Radians(0.125)), "0.125000000");
  EXPECT_EQ(text(nilo::fyr::HorizonPositionVamTimestamped(HorizonPositionVam(0.5, 1.0),
                                                          TaiClock::time_point(ns(86400000000000)))),
            "(alt 0.500000000, az 1.000000000) at 1970-01-02 00:00:00.000000000");
  // The stream's own format settings are left as they were.
  std::ostringstream os;
  os.precision(3);
  os << EquatorialPosition(1.0, 2.0) << ' ' << 0.123456;
  EXPECT_EQ(os.str(), "(ra 1.000000000, dec 2.000000000) 0.123");
}

// Separate converters compute at the same time from separate threads.
TEST(FyrChain, SeparateConvertersRunConcurrently) {
  const PositionOnEarth site(Radians(1.225075), Radians(-0.429164), 3046.0);
  const TaiClock::time_point t0 = taiFromUtcJd(2460371.5, 0.3);
  auto run = [&](int seed) {
    const MeanApparentConverter mac;
    const HorizonEquatorialConverter hec(site);
    std::vector<double> out;
    for (int i = 0; i < 200; ++i) {
      const TaiClock::time_point t = t0 + std::chrono::milliseconds(50 * i);
      const EquatorialPosition app =
          mac.MeanToApparent(EquatorialPosition(0.1 * seed, -0.5), "ICRS", "J2000", Radians(1e-7),
                             Radians(-1e-7), Radians(1e-6), 10.0, t);
      const HorizonPositionVam p = hec.LocalEquatorialToHorizontal(hec.ApparentToObserved(
          app, t, Dut1(0.1, t), 280.0, 70000.0, 0.2, 6.5e-7, Radians(0.0), Radians(0.0)));
      out.push_back(p.GetAlt());
      out.push_back(p.GetAz());
    }
    return out;
  };
  std::vector<std::vector<double>> expected;
  for (int s = 0; s < 4; ++s) expected.push_back(run(s));
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> threads;
  for (int s = 0; s < 4; ++s) threads.emplace_back([&, s] { got[s] = run(s); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, expected);
}

}  // namespace
