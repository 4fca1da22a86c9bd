// The controller in one process: the real application, state chart, actions
// and guard, the command service called as the middleware would call it, and
// the control loop publishing into the real "AzAlt_Cmd" segment, read back
// by the test as the buffer's subscriber.
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include <kor/configng/TixConfigDocument.hpp>
#include <pov/StdEvents.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qe/testsupport/process.hpp>

#include "Activities.hpp"
#include "ControlGrid.hpp"
#include "Events.hpp"
#include "TrackCmdsImpl.hpp"
#include "telegramReader.hpp"

namespace qe::trackctr {
namespace {

using namespace std::chrono_literals;

const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

constexpr int kPeriodMs = 50;
constexpr double kPeriodS = kPeriodMs / 1000.0;

// The text of a reply, or "error: " + its error text; "timeout" when none
// came within 5 s.
std::string Reply(kor::vux::future<std::string> f) {
  for (int i = 0; i < 500 && !f.is_ready(); ++i) std::this_thread::sleep_for(10ms);
  if (!f.is_ready()) return "timeout";
  try {
    return f.get();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

template <class E>
std::string Std(pov::SMAdapter& sm) {
  auto event = std::make_shared<E>();
  auto future = event->GetPayload().GetReplyFuture();
  sm.PostEvent(event);
  return Reply(std::move(future));
}

std::shared_ptr<qeif::PresetArgs> Target(double ra, double dec, const std::string& epoch = "J2000") {
  auto a = std::make_shared<qeif::PresetArgs>();
  a->setRa(ra);
  a->setDec(dec);
  a->setEpoch(epoch);
  return a;
}

// A star near the south celestial pole: from the site (latitude -24.6 deg)
// always about 25 deg high, within the tracking limits at any time.
std::shared_ptr<qeif::PresetArgs> CircumpolarTarget() { return Target(0.0, -1.55); }

class Controller : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}, bool subscribe = true) {
    if (subscribe) {
      reader_ = std::make_unique<testing::TelegramReader>();
      ASSERT_TRUE(reader_->Ok());
    }
    std::vector<std::string> args = {"qeTrackCtr",
                                     "-s", "cfg/req_endpoint=",
                                     "-s", "cfg/control/period_ms=" + std::to_string(kPeriodMs),
                                     "-s", "cfg/updaterimo/period_ms=100",
                                     "-s", "cfg/pub/endpoint/track_targ=inproc.ps:///trackctr_app_test",
                                     "--rimo", "127.0.0.1:1"};
    for (const auto& e : extra) args.push_back(e);
    args_ = std::move(args);
    for (auto& a : args_) argv_.push_back(a.data());
    ASSERT_TRUE(app_.Init(static_cast<int>(argv_.size()), argv_.data(), am_));
    runner_ = std::thread([this] { app_.Run(); });
    service_ = std::make_shared<TrackCmdsImpl>(app_);
    app_.RegisterDefaultRequestRejectHandler<TrackCtrEvents::Preset>();
    app_.RegisterDefaultRequestRejectHandler<TrackCtrEvents::SkyOffset>();
    app_.RegisterDefaultRequestRejectHandler<TrackCtrEvents::SetTargetAltAz>();
    app_.RegisterDefaultRequestRejectHandler<TrackCtrEvents::SetObservingWavelength>();
    app_.RegisterDefaultRequestRejectHandler<TrackCtrEvents::Stop>();
  }
  void Enable() {
    ASSERT_EQ(Std<StdEvents::Init>(app_), "OK");
    ASSERT_EQ(Std<StdEvents::Enable>(app_), "OK");
    // The reply comes from the transition's action; the state follows.
    ASSERT_EQ(WaitForState("On/Operational/Idle"), "On/Operational/Idle");
  }
  void TearDown() override {
    if (runner_.joinable()) {
      Std<StdEvents::Exit>(app_);
      runner_.join();
    }
  }

  std::string WaitForState(const std::string& state) {
    for (int i = 0; i < 200 && app_.GetState() != state; ++i) std::this_thread::sleep_for(10ms);
    return app_.GetState();
  }

  std::unique_ptr<testing::TelegramReader> reader_;
  DataContext dc_;
  gan::app::Application app_{CONFIG_DEFAULT_MODNAME, dc_};
  ActionMgr am_{dc_};
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::thread runner_;
  std::shared_ptr<TrackCmdsImpl> service_;
};

TEST_F(Controller, RefusesTrackCommandsOutsideOperational) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Reply(service_->Preset(CircumpolarTarget())), "Request rejected in state On/NotOperational/NotReady");
  ASSERT_EQ(Std<StdEvents::Init>(app_), "OK");
  EXPECT_EQ(Reply(service_->Stop()), "Request rejected in state On/NotOperational/Ready");
  EXPECT_EQ(Reply(service_->SetObservingWavelength(5e-7)), "Request rejected in state On/NotOperational/Ready");
  EXPECT_FALSE(dc_.IsTargetRaDecValid());
  EXPECT_DOUBLE_EQ(dc_.GetWavelength(), 6.5e-7);
}

TEST_F(Controller, CommandsWithoutTargetFlagsOffOnTheTaiGrid) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  const auto telegrams = reader_->WaitFor(0, 6);
  ASSERT_GE(telegrams.size(), 6u);
  for (std::size_t i = 0; i < telegrams.size(); ++i) {
    const AzAlt_Command& t = telegrams[i];
    for (const s_Axis_Command* axis : {&t.Az, &t.Alt}) {
      EXPECT_FALSE(axis->Axis_Command_DummyA);
      EXPECT_FALSE(axis->Axis_Command_DummyB);
      EXPECT_NEAR(axis->RefTime1 - axis->RefTime0, kPeriodS, 1e-6);
      // On the grid: a whole number of periods.
      const double periods = axis->RefTime1 / kPeriodS;
      EXPECT_NEAR(periods, std::round(periods), 1e-3);
      EXPECT_EQ(axis->RefPos0, 0.0);
      EXPECT_EQ(axis->RefPos1, 0.0);
    }
    if (i > 0) {
      EXPECT_NEAR(t.Alt.RefTime1 - telegrams[i - 1].Alt.RefTime1, kPeriodS, 1e-6);
    }
  }
  // Two periods ahead: the target time lies between one and three periods
  // after the moment the telegram is read.
  const std::size_t n = reader_->Count();
  const auto fresh = reader_->WaitFor(n, 1);
  ASSERT_FALSE(fresh.empty());
  const double now = NsToSeconds(nilo::TaiClock::nowNs());
  EXPECT_GT(fresh[0].Alt.RefTime1, now + 0.5 * kPeriodS);
  EXPECT_LT(fresh[0].Alt.RefTime1, now + 3.0 * kPeriodS);
}

TEST_F(Controller, FixedAltAzTargetIsCommandedAndLimitsAreKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  EXPECT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(1.0, 0.5))), "OK");
  EXPECT_EQ(WaitForState("On/Operational/Tracking"), "On/Operational/Tracking");
  EXPECT_TRUE(dc_.IsTargetAltAzValid());
  EXPECT_FALSE(dc_.IsTargetRaDecValid());
  const std::size_t from = reader_->Count() + 1;  // the one in flight may predate the target
  const auto telegrams = reader_->WaitFor(from, 3);
  ASSERT_GE(telegrams.size(), 3u);
  for (const AzAlt_Command& t : telegrams) {
    EXPECT_TRUE(t.Az.Axis_Command_DummyA);
    EXPECT_TRUE(t.Alt.Axis_Command_DummyA);
    EXPECT_EQ(t.Alt.RefPos0, 1.0);
    EXPECT_EQ(t.Alt.RefPos1, 1.0);
    EXPECT_EQ(t.Az.RefPos0, 0.5);
    EXPECT_EQ(t.Az.RefPos1, 0.5);
  }

  // Outside the absolute limits: refused by the guard, the target stays.
  EXPECT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(1.6, 0.5))),
            "Request rejected in state On/Operational/Tracking");
  EXPECT_DOUBLE_EQ(dc_.GetTargetAltAz().GetAlt(), 1.0);
  // Inside the absolute limits but below the tracking limits: accepted.
  EXPECT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(0.1, 0.5))), "OK");
  EXPECT_DOUBLE_EQ(dc_.GetTargetAltAz().GetAlt(), 0.1);
  // Not a number: an error reply, nothing stored.
  EXPECT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(NAN, 0.5))),
            "error: SetTargetAltAz: alt is not a finite number");
  EXPECT_DOUBLE_EQ(dc_.GetTargetAltAz().GetAlt(), 0.1);
  for (int i = 0; i < 100 && dc_.GetAltAz().GetAlt() != 0.1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dc_.GetAltAz().GetAlt(), 0.1) << "commanded";

  // Stop: back to Idle, both targets invalid, the flags go off.
  EXPECT_EQ(Reply(service_->Stop()), "OK");
  EXPECT_EQ(WaitForState("On/Operational/Idle"), "On/Operational/Idle");
  EXPECT_FALSE(dc_.IsTargetAltAzValid());
  const auto after = reader_->WaitFor(reader_->Count() + 1, 2);
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after.back().Az.Axis_Command_DummyA);
  EXPECT_EQ(after.back().Alt.RefPos1, 0.1) << "the axes hold the last commanded position";
  EXPECT_EQ(Reply(service_->Stop()), "OK") << "a stop without a target is harmless";
}

TEST_F(Controller, PresetIsTrackedTwoPeriodsAheadAlongTheChain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  auto target = CircumpolarTarget();
  EXPECT_EQ(Reply(service_->Preset(target)), "OK");
  target->setDec(0.5);  // the caller's object is not the stored one
  EXPECT_EQ(WaitForState("On/Operational/Tracking"), "On/Operational/Tracking");
  ASSERT_TRUE(dc_.GetPresetArgs());
  EXPECT_DOUBLE_EQ(dc_.GetPresetArgs()->getDec(), -1.55);
  EXPECT_TRUE(dc_.IsTargetRaDecValid());

  const std::size_t from = reader_->Count() + 1;
  const auto telegrams = reader_->WaitFor(from, 5);
  ASSERT_GE(telegrams.size(), 5u);
  // Each telegram's set-points are the chain's alt/az for its reference
  // times: the same computation done here independently.
  CoordPointing chain(dc_.GetSitePosition());
  chain.SetTargetParams(nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), 0.0, "J2000");
  chain.SetAmbientData(dc_.GetAmbientData());
  for (std::size_t i = 0; i < telegrams.size(); ++i) {
    const AzAlt_Command& t = telegrams[i];
    EXPECT_TRUE(t.Az.Axis_Command_DummyA);
    EXPECT_TRUE(t.Alt.Axis_Command_DummyA);
    EXPECT_NEAR(t.Alt.RefTime1 - t.Alt.RefTime0, kPeriodS, 1e-6);
    const nilo::TaiClock::time_point at(
        nilo::TaiClock::duration(static_cast<std::int64_t>(std::llround(t.Alt.RefTime1 * 1e9))));
    const auto apparent = chain.MeanToApparent(nilo::fyr::EquatorialPosition(0.0, -1.55),
                                               nilo::fyr::EquatorialPosition(0.0, 0.0), at);
    const auto observed = chain.ApparentToOserved(apparent, 6.5e-7, at);
    const auto expected = chain.ObservedToAltAz(observed, nilo::fyr::HorizonPositionVam(t.Alt.RefPos1, t.Az.RefPos1), false);
    EXPECT_NEAR(t.Alt.RefPos1, expected.GetAlt(), 1e-6);
    EXPECT_NEAR(t.Az.RefPos1, expected.GetAz(), 1e-6);
    EXPECT_GT(t.Alt.RefPos1, 0.349066);
    if (i > 0) {
      // The telegrams chain: each starts where the one before ended.
      EXPECT_EQ(t.Alt.RefTime0, telegrams[i - 1].Alt.RefTime1);
      EXPECT_EQ(t.Alt.RefPos0, telegrams[i - 1].Alt.RefPos1);
      EXPECT_EQ(t.Az.RefPos0, telegrams[i - 1].Az.RefPos1);
      EXPECT_LT(std::fabs(t.Az.RefPos1 - telegrams[i - 1].Az.RefPos1), 1e-3);
    }
  }
  EXPECT_TRUE(dc_.GetPresetStarted());
  EXPECT_NE(dc_.GetRaDecApparent().GetRa(), 0.0);
  EXPECT_NEAR(dc_.GetAltAz().GetAlt(), telegrams.back().Alt.RefPos1, 0.01);
}

TEST_F(Controller, TargetLeavingTheTrackingLimitsStopsTheTrackAndHoldsTheAxes) {
  // The loop takes its limits when it starts, the guard on every call: the
  // loop starts with a lower altitude limit above the target, the guard then
  // sees the default one and lets the preset pass.
  qe::testsupport::TempFile tight("cfg:\n  altaz:\n    alt_lower_limit_op: \"0.6\"\n", "trackctr-limits");
  ASSERT_NO_FATAL_FAILURE(Start({"-c", tight.path()}));
  ASSERT_NO_FATAL_FAILURE(Enable());
  qe::testsupport::TempFile loose("cfg:\n  altaz:\n    alt_lower_limit_op: \"0.349066\"\n", "trackctr-limits");
  dc_.GetConfig().LoadConfig(loose.path());
  ASSERT_DOUBLE_EQ(dc_.GetConfig().GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP), 0.349066);
  qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::WARN_LOG_LEVEL);

  const std::size_t from = reader_->Count();
  ASSERT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
  EXPECT_EQ(WaitForState("On/Operational/Idle"), "On/Operational/Idle") << "the loop posted Stop";
  const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
  ASSERT_GE(warnings.size(), 2u);
  // The star's altitude goes round between about 0.41 and 0.45 rad in a day.
  EXPECT_EQ(warnings[0].rfind("Alt/Az out of limits (alt 0.4", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Mean (ra 0.000000000, dec -1.550000000) observed ", 0), 0u) << warnings[1];
  EXPECT_TRUE(dc_.GetPresetStarted());
  EXPECT_EQ(dc_.GetAltAz().GetAlt(), 0.0) << "the commanded position is not changed";
  bool flagged = false;
  for (const AzAlt_Command& t : reader_->WaitFor(from, 3)) {
    EXPECT_EQ(t.Alt.RefPos1, 0.0) << "the axes hold the last commanded position";
    EXPECT_EQ(t.Az.RefPos1, 0.0);
    flagged = flagged || t.Alt.Axis_Command_DummyA;
  }
  EXPECT_TRUE(flagged) << "the cycle with the target still commands";
}

TEST_F(Controller, AzimuthStaysContinuousAfterAPresetAboveFiveThirdsPi) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  // A target that stands at an azimuth just above 5 pi / 3 now, found with
  // the chain itself.
  CoordPointing chain(dc_.GetSitePosition());
  chain.SetTargetParams(nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), 0.0, "J2000");
  chain.SetAmbientData(dc_.GetAmbientData());
  const auto soon = nilo::TaiClock::now() + std::chrono::seconds(1);
  std::shared_ptr<qeif::PresetArgs> found;
  for (double ra = 0.0; ra < 6.28 && !found; ra += 0.03) {
    for (double dec = -1.2; dec < 0.6 && !found; dec += 0.03) {
      const auto apparent = chain.MeanToApparent(nilo::fyr::EquatorialPosition(ra, dec),
                                                 nilo::fyr::EquatorialPosition(0.0, 0.0), soon);
      const auto observed = chain.ApparentToOserved(apparent, 6.5e-7, soon);
      const auto altAz = chain.ObservedToAltAz(observed, nilo::fyr::HorizonPositionVam(0.8, 5.2), false);
      if (altAz.GetAlt() > 0.6 && altAz.GetAlt() < 1.2 && altAz.GetAz() > 5.245 && altAz.GetAz() < 5.32) {
        found = Target(ra, dec);
      }
    }
  }
  ASSERT_TRUE(found);
  // The axes were last commanded just below 5 pi / 3.
  dc_.SetAltAz(nilo::fyr::HorizonPositionVam(0.8, 5.2), nilo::TaiClock::now());
  const std::size_t from = reader_->Count();
  ASSERT_EQ(Reply(service_->Preset(found)), "OK");
  std::vector<AzAlt_Command> tracked;
  for (const AzAlt_Command& t : reader_->WaitFor(from, 12)) {
    if (t.Az.Axis_Command_DummyA) tracked.push_back(t);
  }
  ASSERT_GE(tracked.size(), 5u);
  // The first telegram of the preset takes the azimuth 2 pi lower, as the
  // guard did; every later one follows it without a turn.
  EXPECT_LT(tracked.front().Az.RefPos1, 0.0);
  for (std::size_t i = 1; i < tracked.size(); ++i) {
    EXPECT_LT(std::fabs(tracked[i].Az.RefPos1 - tracked[i - 1].Az.RefPos1), 0.01) << "telegram " << i;
  }
}

TEST_F(Controller, GuardRefusesUnreachableTargetsAndKeepsThePrevious) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  ASSERT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
  qe::testsupport::LogCapture log(LOGGER_NAME, log4cplus::WARN_LOG_LEVEL);

  struct Case {
    const char* behaviour;
    std::shared_ptr<qeif::PresetArgs> args;
    std::string reply;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"a northern star never rises high enough", Target(0.0, 1.0), "Request rejected in state On/Operational/Tracking",
       "Coordinates yield to position out of limits "},
      {"an epoch the chain does not know", Target(0.0, -1.55, "X2000"),
       "Request rejected in state On/Operational/Tracking", "Coordinates cannot be computed: "},
      {"a declination that is not a number", Target(0.0, NAN), "error: Preset: dec is not a finite number", ""},
  };
  for (const Case& c : cases) {
    log.Clear();
    EXPECT_EQ(Reply(service_->Preset(c.args)), c.reply) << c.behaviour;
    EXPECT_DOUBLE_EQ(dc_.GetPresetArgs()->getDec(), -1.55) << c.behaviour;
    if (!c.warning.empty()) {
      const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
      ASSERT_FALSE(warnings.empty()) << c.behaviour;
      EXPECT_EQ(warnings.front().rfind(c.warning, 0), 0u) << c.behaviour << ": " << warnings.front();
    }
  }
}

TEST_F(Controller, OffsetsAndWavelengthAreStored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  EXPECT_EQ(Reply(service_->SkyOffset(std::make_shared<qeif::RaDec>(0.01, 0.02))),
            "Request rejected in state On/Operational/Idle")
      << "no target to offset";
  ASSERT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
  EXPECT_EQ(Reply(service_->SkyOffset(std::make_shared<qeif::RaDec>(0.01, 0.02))), "OK");
  EXPECT_EQ(Reply(service_->SkyOffset(std::make_shared<qeif::RaDec>(0.03, -0.02))), "OK");
  EXPECT_NEAR(dc_.GetSkyOffset().GetRa(), 0.04, 1e-15);
  EXPECT_NEAR(dc_.GetSkyOffset().GetDec(), 0.0, 1e-15);
  ASSERT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
  EXPECT_EQ(dc_.GetSkyOffset().GetRa(), 0.0) << "a preset starts without offset";

  EXPECT_EQ(Reply(service_->SetObservingWavelength(5e-7)), "OK");
  EXPECT_DOUBLE_EQ(dc_.GetWavelength(), 5e-7);
  for (double bad : {0.0, -1e-7, static_cast<double>(INFINITY)}) {
    EXPECT_EQ(Reply(service_->SetObservingWavelength(bad)),
              "error: SetObservingWavelength: wavelength must be a finite number of metres greater than 0");
  }
  EXPECT_DOUBLE_EQ(dc_.GetWavelength(), 5e-7);
  EXPECT_EQ(Reply(service_->VelocityOffset(std::make_shared<qeif::RaDec>(0.1, 0.1))), "OK");
  EXPECT_EQ(Reply(service_->SetPointingPosition(std::make_shared<qeif::XY>(1.0, 2.0))), "OK");
  EXPECT_EQ(Reply(service_->SetPointingOffset(std::make_shared<qeif::RaDec>(0.1, 0.1))), "OK");
  EXPECT_EQ(Reply(service_->SkyOffset(nullptr)), "error: SkyOffset: argument missing");
}

TEST_F(Controller, GuardLeavesAnUnreadableSiteKeyToTheStateMachine) {
  // A long period keeps the loop in its first wait, so only the guard reads
  // the site while it cannot be read.
  ASSERT_NO_FATAL_FAILURE(Start({"-s", "cfg/control/period_ms=2000"}));
  ASSERT_EQ(dc_.GetConfig().GetParam<int>(KEY_CONFIG_CONTROL_PERIOD_MS), 2000);
  ASSERT_NO_FATAL_FAILURE(Enable());
  qe::testsupport::TempFile good("cfg:\n  site:\n    info:\n      latitude: \"-0.429164\"\n", "trackctr-site");
  // A load refuses such a value; it is merged past the load's checks to
  // show what the guard does with a key it cannot read.
  dc_.GetConfig().MergeConfig(kor::configng::TixConfigDocument::LoadFromString(
      "cfg:\n  site:\n    info:\n      latitude: \"south\"\n", "unreadable-site"));
  {
    qe::testsupport::LogCapture warnings(LOGGER_NAME, log4cplus::WARN_LOG_LEVEL);
    qe::testsupport::LogCapture engine("pov.sm", log4cplus::ERROR_LOG_LEVEL);
    // The configuration error leaves the guard (it is not a refusal of the
    // target): the state machine reports it and takes no transition.
    EXPECT_EQ(Reply(service_->Preset(CircumpolarTarget())), "Request rejected in state On/Operational/Idle");
    for (const std::string& w : warnings.Messages(log4cplus::WARN_LOG_LEVEL)) {
      EXPECT_NE(w.rfind("Coordinates cannot be computed", 0), 0u) << w;
    }
    const auto errors = engine.Messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("ActionsControl.PresetOkGuard"), std::string::npos) << errors.front();
  }
  EXPECT_FALSE(dc_.IsTargetRaDecValid());
  dc_.GetConfig().LoadConfig(good.path());
  EXPECT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
}

TEST_F(Controller, UnhealthyClockReferenceRefusesEveryTarget) {
  ASSERT_NO_FATAL_FAILURE(Start({"-s", "cfg/wuk_health_enabled=true"}));
  ASSERT_NO_FATAL_FAILURE(Enable());
  EXPECT_EQ(Reply(service_->Preset(CircumpolarTarget())), "Request rejected in state On/Operational/Idle");
  EXPECT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(1.0, 0.5))),
            "Request rejected in state On/Operational/Idle");
}

TEST_F(Controller, ControlLoopFailuresPutTheControllerInError) {
  struct Case {
    const char* behaviour;
    std::vector<std::string> options;
    std::string merged;      // merged past the load's checks after start-up (a load refuses it)
    int foreignSegmentSize;  // 0: none
    std::string error;
    std::string mentions;  // also in the first ERROR text (empty: nothing)
  };
  const std::vector<Case> cases = {
      {"a control period of 0", {"-s", "cfg/control/period_ms=0"}, "", 0, "Bad control period 0 ms", ""},
      {"a command segment of another size", {}, "", 4096, "Bad AzAlt poolbay_memopen", ""},
      {"two limits that are not numbers: the first one read is reported",
       {},
       "cfg:\n  altaz:\n    az_lower_limit_fct: low\n    alt_upper_limit_fct: high\n",
       0,
       "std::exception: ",
       "cfg/altaz/alt_upper_limit_fct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    shm_unlink("/AzAlt_Cmd");
    poolbay_id* foreign = c.foreignSegmentSize > 0 ? poolbay_memopen("AzAlt_Cmd", c.foreignSegmentSize) : nullptr;
    qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::ERROR_LOG_LEVEL);
    {
      DataContext dc;
      gan::app::Application app(CONFIG_DEFAULT_MODNAME, dc);
      ActionMgr am(dc);
      std::vector<std::string> args = {"qeTrackCtr", "-s", "cfg/req_endpoint=", "--rimo", "127.0.0.1:1",
                                       "-s", "cfg/pub/endpoint/track_targ=inproc.ps:///trackctr_app_error"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      ASSERT_TRUE(app.Init(static_cast<int>(argv.size()), argv.data(), am));
      if (!c.merged.empty()) {
        dc.GetConfig().MergeConfig(kor::configng::TixConfigDocument::LoadFromString(c.merged, "unreadable-limits"));
      }
      std::thread runner([&] { app.Run(); });
      EXPECT_EQ(Std<StdEvents::Init>(app), "OK");
      EXPECT_EQ(Std<StdEvents::Enable>(app), "OK");
      std::string state;
      for (int i = 0; i < 300 && (state = app.GetState()) != "On/NotOperational/Error"; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(state, "On/NotOperational/Error");
      EXPECT_EQ(Std<StdEvents::Exit>(app), "OK");
      runner.join();
    }
    const auto errors = log.Messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind(c.error, 0), 0u) << errors.front();
    if (!c.mentions.empty()) {
      EXPECT_NE(errors.front().find(c.mentions), std::string::npos) << errors.front();
    }
    if (foreign != nullptr) poolbay_memclose(foreign);
    shm_unlink("/AzAlt_Cmd");
  }
}

TEST_F(Controller, ExitSendsAFinalTelegramWithoutFlagsAndLeavesTheBuffer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  ASSERT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(1.0, 0.5))), "OK");
  ASSERT_FALSE(reader_->WaitFor(reader_->Count() + 2, 1).empty());
  EXPECT_EQ(Std<StdEvents::Exit>(app_), "OK");
  runner_.join();
  std::this_thread::sleep_for(50ms);
  const auto all = reader_->Telegrams();
  ASSERT_FALSE(all.empty());
  EXPECT_FALSE(all.back().Az.Axis_Command_DummyA);
  EXPECT_FALSE(all.back().Alt.Axis_Command_DummyA);
  EXPECT_EQ(all.back().Alt.RefPos1, 1.0) << "the rest of the last telegram is kept";
}

}  // namespace
}  // namespace qe::trackctr
