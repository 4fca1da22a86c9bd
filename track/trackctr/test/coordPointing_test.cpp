#include <gtest/gtest.h>

#include <erfa.h>
#include <erfam.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "CoordPointing.hpp"

namespace {

using nilo::TaiClock;
using nilo::fyr::Arcsecs;
using nilo::fyr::EquatorialPosition;
using nilo::fyr::HorizonPositionVam;
using nilo::fyr::LocalEquatorialPosition;
using nilo::fyr::PositionOnEarth;
using nilo::fyr::Radians;
using qe::trackctr::AmbientData;
using qe::trackctr::CoordPointing;

constexpr double kPi = std::numbers::pi;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;

// The site of the default configuration: longitude, latitude (radians), metres.
const PositionOnEarth kSite(Radians(1.225075), Radians(-0.429164), 3046.0);

// 2024-03-01 18:00:00 UTC as TAI (TAI - UTC = 37 s).
TaiClock::time_point sampleTime() {
  // 2024-03-01 00:00 UTC is JD 2460370.5; 1970-01-01 is JD 2440587.5.
  const std::int64_t days = 2460370 - 2440587;
  return TaiClock::time_point(TaiClock::duration(days * kNsPerDay + 18LL * 3600 * 1000000000LL +
                                                 37LL * 1000000000LL));
}

double angleDiff(double a, double b) { return std::remainder(a - b, 2.0 * kPi); }

// ERFA's catalogue-to-observed transformation in one call, from a TAI time
// point, with the ambient values in ERFA's own units.
HorizonPositionVam erfaAltAz(double ra, double dec, double pmRaRad, double pmDecRad, double pxArcsec,
                             double rv, TaiClock::time_point t, double phpa, double tc, double rh,
                             double wlMicrometres) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t days = ns / kNsPerDay;
  double utc1 = 0, utc2 = 0;
  EXPECT_EQ(eraTaiutc(2440587.5 + static_cast<double>(days),
                      static_cast<double>(ns - days * kNsPerDay) / static_cast<double>(kNsPerDay), &utc1,
                      &utc2),
            0);
  double aob = 0, zob = 0, hob = 0, dob = 0, rob = 0, eo = 0;
  EXPECT_EQ(eraAtco13(ra, dec, pmRaRad, pmDecRad, pxArcsec, rv, utc1, utc2, 0.0, kSite.GetLongitude(),
                      kSite.GetLatitude(), kSite.GetElevation(), 0.0, 0.0, phpa, tc, rh, wlMicrometres,
                      &aob, &zob, &hob, &dob, &rob, &eo),
            0);
  return HorizonPositionVam(kPi / 2 - zob, aob);
}

// An observed place whose horizontal position at the site is (alt, az).
LocalEquatorialPosition observedAt(double alt, double az) {
  double ha = 0, dec = 0;
  eraAe2hd(az, alt, kSite.GetLatitude(), &ha, &dec);
  return LocalEquatorialPosition(Radians(ha), Radians(dec), Radians(0.0));
}

TEST(AmbientData, DefaultsAreTheSitesStandardValues) {
  const TaiClock::time_point before = TaiClock::now();
  const AmbientData ambient;
  const TaiClock::time_point after = TaiClock::now();
  EXPECT_EQ(ambient.temperature, 273.15);
  EXPECT_EQ(ambient.pressure, 70108.0);
  EXPECT_EQ(ambient.humidity, 0.1);
  EXPECT_EQ(ambient.dut1.GetValue(), 0.0);
  EXPECT_GE(ambient.dut1.GetTimestamp(), before);
  EXPECT_LE(ambient.dut1.GetTimestamp(), after);
  EXPECT_EQ(ambient.polarMotionX, 0.0);
  EXPECT_EQ(ambient.polarMotionY, 0.0);
}

// The whole chain against ERFA's single-call transformation: catalogue
// motions in arcseconds, ambient data in SI units, wavelength in metres.
TEST(CoordPointing, ChainMatchesErfaCatalogueToObserved) {
  struct Case {
    const char* name;
    double ra, dec, pmRaAs, pmDecAs, pxAs, rv;
  };
  const Case cases[] = {
      {"star without motion", 1.2, -0.6, 0.0, 0.0, 0.0, 0.0},
      {"fast nearby star", 0.9, -0.3, -0.8, 10.3, 0.55, -110.0},
      {"low star in the east", 2.9, 0.2, 0.02, -0.01, 0.0, 5.0},
  };
  const TaiClock::time_point t = sampleTime();
  for (const Case& c : cases) {
    CoordPointing chain(kSite);
    chain.SetTargetParams(Arcsecs(c.pmRaAs), Arcsecs(c.pmDecAs), Arcsecs(c.pxAs), c.rv, "");
    chain.SetAmbientData(AmbientData{});
    const EquatorialPosition apparent = chain.MeanToApparent(EquatorialPosition(c.ra, c.dec),
                                                             EquatorialPosition(0.0, 0.0), t);
    const LocalEquatorialPosition observed = chain.ApparentToOserved(apparent, 6.5e-7, t);
    const HorizonPositionVam got = chain.ObservedToAltAz(observed, HorizonPositionVam(0.0, 0.0), false);

    const double asToRad = 2.0 * kPi / 1296000.0;
    const HorizonPositionVam want = erfaAltAz(c.ra, c.dec, c.pmRaAs * asToRad, c.pmDecAs * asToRad,
                                              c.pxAs, c.rv, t, 701.08, 0.0, 0.1, 0.65);
    EXPECT_NEAR(got.GetAlt(), want.GetAlt(), 1e-8) << c.name;
    EXPECT_NEAR(angleDiff(got.GetAz(), want.GetAz()), 0.0, 1e-8) << c.name;
  }
}

TEST(CoordPointing, AmbientDataSetLastIsUsed) {
  const TaiClock::time_point t = sampleTime();
  CoordPointing chain(kSite);
  const EquatorialPosition apparent =
      chain.MeanToApparent(EquatorialPosition(2.9, 0.2), EquatorialPosition(0.0, 0.0), t);
  AmbientData vacuum;
  vacuum.pressure = 0.0;
  chain.SetAmbientData(vacuum);
  const double noRefraction =
      chain.ObservedToAltAz(chain.ApparentToOserved(apparent, 6.5e-7, t), {}, false).GetAlt();
  chain.SetAmbientData(AmbientData{});
  const double refracted =
      chain.ObservedToAltAz(chain.ApparentToOserved(apparent, 6.5e-7, t), {}, false).GetAlt();
  // Refraction lifts the star by tens of arcseconds at this altitude.
  EXPECT_GT(refracted - noRefraction, 10.0 / 206265.0);
  EXPECT_LT(refracted - noRefraction, 1200.0 / 206265.0);
}

// The sky offset moves the position handed to the toolkit: the result equals
// the toolkit's apparent place of the moved position.
TEST(CoordPointing, SkyOffsetMovesTheMeanPosition) {
  struct Case {
    const char* name;
    double ra, dec, offsetRa, offsetDec, movedRa, movedDec;
  };
  const Case cases[] = {
      {"zero offset", 1.0, -0.4, 0.0, 0.0, 1.0, -0.4},
      {"zero offset at the pole", 1.0, kPi / 2, 0.0, 0.0, 1.0, kPi / 2},
      {"arc in RA at dec 60 deg doubles", 1.0, kPi / 3, 0.01, 0.0, 1.02, kPi / 3},
      {"dec offset with RA arc at mid dec", 1.0, -0.4, 0.02, 0.1, 1.0 + 0.02 / std::cos(-0.4 + 0.05),
       -0.3},
  };
  const TaiClock::time_point t = sampleTime();
  for (const Case& c : cases) {
    CoordPointing chain(kSite);
    chain.SetTargetParams(Arcsecs(0.1), Arcsecs(-0.2), Arcsecs(0.05), 12.0, "J2010");
    const EquatorialPosition got = chain.MeanToApparent(
        EquatorialPosition(c.ra, c.dec), EquatorialPosition(c.offsetRa, c.offsetDec), t);
    const double asToRad = 2.0 * kPi / 1296000.0;
    const EquatorialPosition want = nilo::fyr::MeanApparentConverter().MeanToApparent(
        EquatorialPosition(c.movedRa, c.movedDec), "ICRS", "J2010", Radians(0.1 * asToRad),
        Radians(-0.2 * asToRad), Radians(0.05 * asToRad), 12.0, t);
    EXPECT_NEAR(got.GetRa(), want.GetRa(), 1e-12) << c.name;
    EXPECT_NEAR(got.GetDec(), want.GetDec(), 1e-12) << c.name;
    EXPECT_TRUE(std::isfinite(got.GetRa()) && std::isfinite(got.GetDec())) << c.name;
  }
}

TEST(CoordPointing, AzimuthFollowsTheCurrentAzimuth) {
  struct Case {
    const char* name;
    double current, computed;
    bool preference;
    double expected;
  };
  const Case cases[] = {
      {"unwrapped down across north", 0.1, 6.2, false, 6.2 - 2 * kPi},
      {"unwrapped up across north", 6.2, 0.1, false, 0.1 + 2 * kPi},
      {"one step only", 10.0, 0.5, false, 0.5 + 2 * kPi},
      {"unwound from below", -3.0, 3.5, false, 3.5 - 2 * kPi},
      {"near the current azimuth unchanged", 2.0, 2.5, false, 2.5},
      {"preference lowers above 5 pi / 3", 5.25, 5.3, true, 5.3 - 2 * kPi},
      {"without preference kept", 5.25, 5.3, false, 5.3},
      {"preference leaves 5 pi / 3 region below", 1.0, 1.2, true, 1.2},
      {"preference after unwrap", 7.0, 0.9, true, 0.9 + 2 * kPi - 2 * kPi},
  };
  CoordPointing chain(kSite);
  for (const Case& c : cases) {
    const HorizonPositionVam got =
        chain.ObservedToAltAz(observedAt(0.7, c.computed), HorizonPositionVam(0.3, c.current), c.preference);
    EXPECT_NEAR(got.GetAz(), c.expected, 1e-9) << c.name;
    EXPECT_NEAR(got.GetAlt(), 0.7, 1e-9) << c.name;
  }
}

// A difference of exactly half a turn is left alone. Hour angle 0 south of
// the zenith gives an azimuth of exactly pi.
TEST(CoordPointing, ExactlyHalfATurnIsNotUnwrapped) {
  CoordPointing chain(kSite);
  const LocalEquatorialPosition south(Radians(0.0), Radians(-1.0), Radians(0.0));
  ASSERT_EQ(nilo::fyr::HorizonEquatorialConverter(kSite).LocalEquatorialToHorizontal(south).GetAz(), kPi);
  EXPECT_EQ(chain.ObservedToAltAz(south, HorizonPositionVam(0.0, 0.0), false).GetAz(), kPi);
  EXPECT_EQ(chain.ObservedToAltAz(south, HorizonPositionVam(0.0, 2 * kPi), false).GetAz(), kPi);
}

// Tracking a star from its rising to its setting, each result being the next
// current azimuth, with the preference on the first step only: the azimuth
// never jumps, also while the star passes north and the azimuth 5 pi / 3. At
// this southern site a star north of the zenith moves from east through north
// to west; it rises about 12.7 h after the sample time and sets 11.3 h later.
TEST(CoordPointing, TrackedStarAzimuthIsContinuous) {
  const TaiClock::time_point t0 = sampleTime();
  CoordPointing chain(kSite);
  chain.SetAmbientData(AmbientData{});
  HorizonPositionVam current(0.0, 0.0);
  double maxStep = 0.0;
  bool crossedNorth = false, passedPreferenceAzimuth = false;
  for (int minute = 770; minute <= 1430; ++minute) {
    const TaiClock::time_point t = t0 + std::chrono::minutes(minute);
    const EquatorialPosition apparent =
        chain.MeanToApparent(EquatorialPosition(1.0, 0.2), EquatorialPosition(0.0, 0.0), t);
    const HorizonPositionVam p = chain.ObservedToAltAz(chain.ApparentToOserved(apparent, 6.5e-7, t),
                                                       current, minute == 770);
    ASSERT_GT(p.GetAlt(), 0.0) << minute;
    if (minute > 770) {
      maxStep = std::max(maxStep, std::abs(p.GetAz() - current.GetAz()));
      const double wrapped = std::fmod(std::fmod(p.GetAz(), 2 * kPi) + 2 * kPi, 2 * kPi);
      if (wrapped < 0.05 || wrapped > 2 * kPi - 0.05) crossedNorth = true;
      if (std::abs(wrapped - 5 * kPi / 3) < 0.05) passedPreferenceAzimuth = true;
    }
    current = p;
  }
  ASSERT_TRUE(crossedNorth);
  ASSERT_TRUE(passedPreferenceAzimuth);
  EXPECT_LT(maxStep, 0.1);
  // Set in the west on the negative side, inside the default tracking range.
  EXPECT_LT(current.GetAz(), -1.0);
  EXPECT_GT(current.GetAz(), -kPi);
}

// An azimuth rising through 5 pi / 3 while it is followed: with the
// preference on every step the set-point drops by a turn; with the
// preference only on the first step it follows continuously.
TEST(CoordPointing, PreferenceOnEveryStepBreaksContinuityAt5PiOver3) {
  CoordPointing chain(kSite);
  for (bool preferenceEveryStep : {false, true}) {
    HorizonPositionVam current(0.5, 5.0);
    double maxStep = 0.0;
    for (int i = 0; i <= 50; ++i) {
      const double computed = 5.0 + 0.01 * i;  // 5.0 .. 5.5 rad
      const HorizonPositionVam p =
          chain.ObservedToAltAz(observedAt(0.5, computed), current, i == 0 || preferenceEveryStep);
      maxStep = std::max(maxStep, std::abs(p.GetAz() - current.GetAz()));
      current = p;
    }
    if (preferenceEveryStep) {
      EXPECT_GT(maxStep, 6.0);
      EXPECT_NEAR(current.GetAz(), 5.5 - 2 * kPi, 1e-9);
    } else {
      EXPECT_LT(maxStep, 0.011);
      EXPECT_NEAR(current.GetAz(), 5.5, 1e-9);
    }
  }
}

TEST(CoordPointing, LimitTestsIncludeBoundsAndRejectNaN) {
  struct Case {
    const char* name;
    double alt, az;
    bool within;
  };
  // Limits: altitude 0.3 .. 1.5, azimuth -3.0 .. 6.0.
  const Case cases[] = {
      {"inside", 1.0, 1.0, true},
      {"on the upper altitude bound", 1.5, 1.0, true},
      {"on the lower altitude bound", 0.3, 1.0, true},
      {"on the upper azimuth bound", 1.0, 6.0, true},
      {"on the lower azimuth bound", 1.0, -3.0, true},
      {"above", 1.5000001, 1.0, false},
      {"below", 0.2999999, 1.0, false},
      {"azimuth beyond", 1.0, 6.0000001, false},
      {"azimuth short", 1.0, -3.0000001, false},
      {"NaN altitude", kNan, 1.0, false},
      {"NaN azimuth", 1.0, kNan, false},
  };
  CoordPointing absolute(kSite), tracking(kSite);
  absolute.SetLimits(1.5, 0.3, 6.0, -3.0);
  tracking.SetTrackingLimits(1.5, 0.3, 6.0, -3.0);
  for (const Case& c : cases) {
    EXPECT_EQ(absolute.IsWithinLimits(HorizonPositionVam(c.alt, c.az)), c.within) << c.name;
    EXPECT_EQ(tracking.IsWithinTrackingLimits(HorizonPositionVam(c.alt, c.az)), c.within) << c.name;
  }
  // The two sets are separate, and a set never set holds nothing.
  EXPECT_FALSE(absolute.IsWithinTrackingLimits(HorizonPositionVam(1.0, 1.0)));
  EXPECT_FALSE(tracking.IsWithinLimits(HorizonPositionVam(1.0, 1.0)));
  // A NaN limit holds nothing either.
  CoordPointing nanLimit(kSite);
  nanLimit.SetLimits(kNan, 0.3, 6.0, -3.0);
  EXPECT_FALSE(nanLimit.IsWithinLimits(HorizonPositionVam(1.0, 1.0)));
}

TEST(CoordPointing, BadEpochTextThrowsFromMeanToApparent) {
  CoordPointing chain(kSite);
  chain.SetTargetParams(Arcsecs(0.0), Arcsecs(0.0), Arcsecs(0.0), 0.0, "J20x0");
  EXPECT_THROW(chain.MeanToApparent(EquatorialPosition(1.0, 0.0), EquatorialPosition(0.0, 0.0),
                                    sampleTime()),
               std::invalid_argument);
  // The epoch texts that name catalogue epochs are accepted.
  for (const std::string epoch : {"", "J2000", "J2016.0", "B1950.0"}) {
    chain.SetTargetParams(Arcsecs(0.0), Arcsecs(0.0), Arcsecs(0.0), 0.0, epoch);
    EXPECT_NO_THROW(chain.MeanToApparent(EquatorialPosition(1.0, 0.0), EquatorialPosition(0.0, 0.0),
                                         sampleTime()))
        << epoch;
  }
}

}  // namespace
