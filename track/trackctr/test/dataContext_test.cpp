// The data context's operations and their lock, and the actions run without
// their request.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include <qe/testsupport/logCapture.hpp>
#include <qeif/PresetArgs.hpp>

#include "Activities.hpp"

namespace qe::trackctr {
namespace {

// Configures log4cplus once, during static initialisation, and raises the root logger to WARN so
// lower-level output from the data context stays out of the run. The returned flag exists only so
// that the lambda runs.
const bool kDataContextTestLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

// Builds new preset arguments with only right ascension and declination set; every other field
// keeps the PresetArgs default. It returns a caller-owned pointer, so tests can check that the
// data context does not keep that same object.
std::shared_ptr<qeif::PresetArgs> Args(double ra, double dec) {
  auto a = std::make_shared<qeif::PresetArgs>();
  a->setRa(ra);
  a->setDec(dec);
  return a;
}

// A new context has no target of either kind and no preset arguments. Its getters still answer
// with defined values: a zero target and alt/az, the 6.5e-7 wavelength, the listed ambient data
// and the site position.
TEST(DataContext, StartsWithoutTargetAndWithTheDefaultInputs) {
  DataContext dc;
  EXPECT_FALSE(dc.IsTargetRaDecValid());
  EXPECT_FALSE(dc.IsTargetAltAzValid());
  EXPECT_FALSE(dc.GetPresetArgs());
  EXPECT_EQ(dc.GetTargetRaDec().GetRa(), 0.0);
  EXPECT_EQ(dc.GetTargetRaDec().GetDec(), 0.0);
  EXPECT_DOUBLE_EQ(dc.GetWavelength(), 6.5e-7);
  const AmbientData ambient = dc.GetAmbientData();
  EXPECT_DOUBLE_EQ(ambient.temperature, 273.15);
  EXPECT_DOUBLE_EQ(ambient.pressure, 70108.0);
  EXPECT_DOUBLE_EQ(ambient.humidity, 0.1);
  EXPECT_EQ(ambient.dut1.GetValue(), 0.0);
  EXPECT_EQ(dc.GetAltAz().GetAlt(), 0.0);
  EXPECT_EQ(dc.GetAltAz().GetAz(), 0.0);
  const nilo::fyr::PositionOnEarth site = dc.GetSitePosition();
  EXPECT_DOUBLE_EQ(site.GetLongitude(), 1.225075);
  EXPECT_DOUBLE_EQ(site.GetLatitude(), -0.429164);
  EXPECT_DOUBLE_EQ(site.GetElevation(), 3046.0);
}

// SetPresetArgs makes the equatorial target valid, drops an alt/az target, clears the started flag
// and zeroes the sky offset. SetTargetAltAz swaps which target is valid but keeps the preset, the
// flag and the offset. SetTargetInvalid clears both validity flags.
TEST(DataContext, TargetSettersMoveBetweenTheThreeTargetStates) {
  DataContext dc;
  dc.AddSkyOffset(nilo::fyr::EquatorialPosition(0.5, 0.5));
  dc.SetTargetAltAz(nilo::fyr::HorizonPositionVam(1.0, 0.5));
  dc.SetPresetStarted();
  auto args = Args(1.0, -0.5);
  dc.SetPresetArgs(args);
  EXPECT_TRUE(dc.IsTargetRaDecValid());
  EXPECT_FALSE(dc.IsTargetAltAzValid());
  EXPECT_FALSE(dc.GetPresetStarted());
  EXPECT_EQ(dc.GetSkyOffset().GetRa(), 0.0);
  EXPECT_EQ(dc.GetSkyOffset().GetDec(), 0.0);
  EXPECT_NE(dc.GetPresetArgs().get(), args.get()) << "the data context keeps its own clone";

  // Sky offsets add up: (0.01, 0.02) plus (0.03, -0.02) gives (0.04, 0.0). Rounding in the sum is
  // why EXPECT_NEAR is used here.
  dc.AddSkyOffset(nilo::fyr::EquatorialPosition(0.01, 0.02));
  dc.AddSkyOffset(nilo::fyr::EquatorialPosition(0.03, -0.02));
  EXPECT_NEAR(dc.GetSkyOffset().GetRa(), 0.04, 1e-15);
  EXPECT_NEAR(dc.GetSkyOffset().GetDec(), 0.0, 1e-15);
  dc.SetPresetStarted();

  dc.SetTargetAltAz(nilo::fyr::HorizonPositionVam(0.7, 0.2));
  EXPECT_FALSE(dc.IsTargetRaDecValid());
  EXPECT_TRUE(dc.IsTargetAltAzValid());
  EXPECT_TRUE(dc.GetPresetArgs()) << "the preset arguments stay";
  EXPECT_TRUE(dc.GetPresetStarted());
  EXPECT_NEAR(dc.GetSkyOffset().GetRa(), 0.04, 1e-15);

  dc.SetTargetInvalid();
  EXPECT_FALSE(dc.IsTargetRaDecValid());
  EXPECT_FALSE(dc.IsTargetAltAzValid());
  // GetTargetRaDec answers from the stored preset even when neither target is valid, so it still
  // returns 1.0 and -0.5.
  EXPECT_EQ(dc.GetTargetRaDec().GetRa(), 1.0) << "the stored preset still answers";
  EXPECT_EQ(dc.GetTargetRaDec().GetDec(), -0.5);
}

// SetPresetStartedFor compares the pointer it is given with the arguments currently stored. When a
// newer preset has replaced them, it returns false and leaves the flag clear, so the loop can mark
// as started only the preset it actually computed with.
TEST(DataContext, PresetStartedOnlyForTheArgumentsTheLoopApplied) {
  DataContext dc;
  dc.SetPresetArgs(Args(1.0, -0.5));
  const auto applied = dc.GetPresetArgs();
  dc.SetPresetArgs(Args(2.0, -0.6));  // a preset accepted while the loop computed
  EXPECT_FALSE(dc.SetPresetStartedFor(applied));
  EXPECT_FALSE(dc.GetPresetStarted());
  EXPECT_TRUE(dc.SetPresetStartedFor(dc.GetPresetArgs()));
  EXPECT_TRUE(dc.GetPresetStarted());
  // The context replaces its clone instead of changing it, so a pointer taken earlier keeps its
  // original values.
  EXPECT_EQ(applied->getRa(), 1.0) << "a reader's arguments stay intact";
}

// GetPresetArgsAndStarted reads the arguments and the flag in one step. With nothing stored it
// returns a null pointer and false; after a new SetPresetArgs the flag reads false again.
TEST(DataContext, PresetArgumentsAndStartedFlagAreReadTogether) {
  DataContext dc;
  EXPECT_EQ(dc.GetPresetArgsAndStarted(), std::make_pair(std::shared_ptr<const qeif::PresetArgs>(), false));
  dc.SetPresetArgs(Args(1.0, -0.5));
  const auto first = dc.GetPresetArgs();
  EXPECT_EQ(dc.GetPresetArgsAndStarted(), std::make_pair(first, false));
  ASSERT_TRUE(dc.SetPresetStartedFor(first));
  EXPECT_EQ(dc.GetPresetArgsAndStarted(), std::make_pair(first, true));
  dc.SetPresetArgs(Args(2.0, -0.6));
  const auto [args, started] = dc.GetPresetArgsAndStarted();
  EXPECT_NE(args, first);
  EXPECT_EQ(args->getRa(), 2.0);
  EXPECT_FALSE(started) << "a new preset is never paired with the previous one's flag";
}

// Checks for torn reads. One thread writes as the control loop would and one as the actions would,
// while three readers check that the parts of each composite value still agree. Every mismatch
// counts into mixed, which must stay zero.
TEST(DataContext, CompositeValuesAreReadWhole) {
  DataContext dc;
  std::atomic<bool> stop{false};
  // Writers keep each value's parts tied to each other (alt = az = time in
  // seconds; offset RA = Dec); readers must never see a mix.
  std::thread controlLoop([&] {
    for (std::int64_t i = 1; !stop; ++i) {
      const double v = static_cast<double>(i);
      dc.SetAltAz(nilo::fyr::HorizonPositionVam(v, v), nilo::TaiClock::time_point(std::chrono::seconds(i)));
      dc.SetTargetRaDecApparent(nilo::fyr::EquatorialPosition(v, v));
    }
  });
  std::thread actions([&] {
    for (int i = 0; !stop; ++i) {
      // Every hundredth pass stores a preset with ra equal to dec, so the readers' argument check
      // keeps its meaning. The offset reset that comes with it yields (0, 0), which also passes.
      if (i % 100 == 0) dc.SetPresetArgs(Args(i, i));
      dc.AddSkyOffset(nilo::fyr::EquatorialPosition(1.0, 1.0));
      dc.SetWavelength(5e-7 + (i % 2) * 1e-7);
    }
  });
  std::atomic<long> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const auto p = dc.GetAltAzTimestamped();
        // The timestamp count is taken as nanoseconds, so dividing by 1e9 gives the seconds the
        // writer used. Zero is allowed for reads made before the first write.
        const double seconds = static_cast<double>(p.GetTimestamp().time_since_epoch().count()) / 1e9;
        if (p.GetAlt() != p.GetAz() || (seconds != 0.0 && seconds != p.GetAlt())) ++mixed;
        const auto o = dc.GetSkyOffset();
        if (o.GetRa() != o.GetDec()) ++mixed;
        const auto a = dc.GetRaDecApparent();
        if (a.GetRa() != a.GetDec()) ++mixed;
        const auto args = dc.GetPresetArgs();
        if (args && args->getRa() != args->getDec()) ++mixed;
      }
    });
  }
  // Readers run a fixed number of passes, and the writers are stopped only after the readers
  // finish, so writes overlap every read.
  for (auto& t : readers) t.join();
  stop = true;
  controlLoop.join();
  actions.join();
  EXPECT_EQ(mixed.load(), 0);
}

// Each request-driven action, called with a null context, must log exactly one ERROR naming its
// event and change nothing. Afterwards there is still no target and the wavelength is still the
// default.
TEST(ActionsControl, RequestActionsWithoutTheirRequestStoreAndAnswerNothing) {
  DataContext dc;
  gan::app::Application app(CONFIG_DEFAULT_MODNAME, dc);
  ActionsControl actions(app, dc);
  // Captures ERROR and above from the module logger; clearing it before each case keeps only that
  // case's message.
  qe::testsupport::LogCapture log(LOGGER_NAME, log4cplus::ERROR_LOG_LEVEL);
  struct Case {
    void (ActionsControl::*action)(tessel::Context*);
    const char* text;
  };
  const std::vector<Case> cases = {
      {&ActionsControl::Preset, "Preset event has no associated request!"},
      {&ActionsControl::SkyOffset, "SkyOffset event has no associated request!"},
      {&ActionsControl::VelocityOffset, "VelocityOffset event has no associated request!"},
      {&ActionsControl::SetTargetAltAz, "SetTargetAltAz event has no associated request!"},
      {&ActionsControl::SetPointingPosition, "SetPointingPosition event has no associated request!"},
      {&ActionsControl::SetPointingOffset, "SetPointingOffset event has no associated request!"},
      {&ActionsControl::SetObservingWavelength, "ObservingWavelength event has no associated request!"},
      {&ActionsControl::Stop, "Stop event has no associated request!"},
      {&ActionsControl::UpdateTrackSv, "TrackSv event has no associated payload!"},
  };
  for (const Case& c : cases) {
    log.Clear();
    (actions.*c.action)(nullptr);
    const auto errors = log.Messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u) << c.text;
    EXPECT_EQ(errors[0], c.text);
  }
  EXPECT_FALSE(dc.IsTargetRaDecValid());
  EXPECT_FALSE(dc.IsTargetAltAzValid());
  EXPECT_DOUBLE_EQ(dc.GetWavelength(), 6.5e-7);

  dc.SetPresetArgs(Args(1.0, -1.0));
  // IdleEntry with a null context invalidates the target but keeps the stored preset arguments.
  actions.IdleEntry(nullptr);
  EXPECT_FALSE(dc.IsTargetRaDecValid());
  EXPECT_TRUE(dc.GetPresetArgs()) << "idle keeps the stored preset";
  // With no request to check, the guard's answer rests only on the clock reference's health, which
  // the test expects to be good here.
  EXPECT_TRUE(actions.PresetOkGuard(nullptr)) << "no request: the clock reference's health alone";
}

}  // namespace
}  // namespace qe::trackctr
