// The controller in one process: the real application, state chart, actions
// and guard, the command service called as the middleware would call it, and
// the control loop publishing into the real "AzAlt_Cmd" segment, read back
// by the test as the buffer's subscriber.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/ps/DataEvent.hpp>
#include <kor/vux/ps/DataEventFilter.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <kor/vux/ps/Subscriber.hpp>
#include <kor/vux/ps/Subscription.hpp>
#include <nilo/fyr/Sidereal.hpp>
#include <kor/configng/TixConfigDocument.hpp>
#include <pov/StdEvents.hpp>
#include <qeif/TrackTarget.hpp>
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

// The track target samples the control loop publishes, as a subscriber of
// the topic in this process sees them.
class TargetCollector {
 public:
  struct Sample {
    std::string display;
    bool valid;
    double timestamp;
    double ra, dec, alt, az;
  };

  explicit TargetCollector(const std::string& address) {
    const kor::vux::Uri uri(address);
    auto vux = kor::vux::TixFactory::getInstance().getVux(uri);
    using Traits = kor::vux::VuxTypeTraits<qeif::TrackTarget, true>;
    subscriber_ = vux->createSubscriber<qeif::TrackTarget>(Traits::libraryName, Traits::name, uri,
                                                           kor::vux::ps::qos::QoS::DEFAULT, {});
    subscription_ = subscriber_->subscribeAsync(
        kor::vux::ps::DataEventFilter<qeif::TrackTarget>(),
        [this](kor::vux::ps::Subscriber<qeif::TrackTarget>&, const kor::vux::ps::DataEvent<qeif::TrackTarget>& e) {
          if (!e.isValid()) return;
          const auto& d = *e.getData();
          const auto common = d.getCommonSvParameters();
          std::lock_guard<std::mutex> lock(mutex_);
          samples_.push_back({common->getDisplayValue(), common->getValid(), common->getTimestamp(), d.getRa(),
                              d.getDec(), d.getAlt(), d.getAz()});
        });
  }
  ~TargetCollector() { subscription_.reset(); }

  std::vector<Sample> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  // The samples from index `from` on, once there are `n` of them (fewer
  // after 5 s).
  std::vector<Sample> WaitFor(std::size_t from, std::size_t n) {
    for (int i = 0; i < 500 && Samples().size() < from + n; ++i) std::this_thread::sleep_for(10ms);
    const auto all = Samples();
    return from < all.size() ? std::vector<Sample>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                             : std::vector<Sample>{};
  }

 private:
  std::unique_ptr<kor::vux::ps::Subscriber<qeif::TrackTarget>> subscriber_;
  std::unique_ptr<kor::vux::ps::Subscription> subscription_;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// A star 0.02 rad from the south celestial pole whose azimuth a second from
// now, on the turn from 0 to 2 pi, is `az` (within 0.002 rad; the star
// circles the pole, so its azimuth swings about 0.023 rad around pi in a
// day). Found with the pointing chain itself.
std::shared_ptr<qeif::PresetArgs> PolarTargetAt(const DataContext& dc, double az) {
  CoordPointing chain(dc.GetSitePosition());
  chain.SetTargetParams(nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), 0.0, "J2000");
  chain.SetAmbientData(dc.GetAmbientData());
  const auto soon = nilo::TaiClock::now() + std::chrono::seconds(1);
  double bestRa = 0.0, bestMiss = 1.0;
  for (double ra = 0.0; ra < 2.0 * std::numbers::pi; ra += 0.005) {
    const auto apparent = chain.MeanToApparent(nilo::fyr::EquatorialPosition(ra, -1.55),
                                               nilo::fyr::EquatorialPosition(0.0, 0.0), soon);
    const auto observed = chain.ApparentToOserved(apparent, dc.GetWavelength(), soon);
    const double found = chain.ObservedToAltAz(observed, nilo::fyr::HorizonPositionVam(0.4, std::numbers::pi), false)
                             .GetAz();
    if (std::fabs(found - az) < bestMiss) {
      bestMiss = std::fabs(found - az);
      bestRa = ra;
    }
  }
  return bestMiss < 0.002 ? Target(bestRa, -1.55) : nullptr;
}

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
  // The reader polls a one-slot buffer and may miss a telegram on a loaded
  // machine: successive ones it saw lie a whole number of periods apart,
  // several of them exactly one.
  const auto telegrams = reader_->WaitFor(0, 10);
  ASSERT_GE(telegrams.size(), 10u);
  std::size_t onePeriodApart = 0;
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
      const double step = t.Alt.RefTime1 - telegrams[i - 1].Alt.RefTime1;
      const long periods = std::lround(step / kPeriodS);
      EXPECT_GE(periods, 1) << "telegram " << i;
      EXPECT_NEAR(step, static_cast<double>(periods) * kPeriodS, 1e-6) << "telegram " << i;
      if (periods == 1) ++onePeriodApart;
    }
  }
  EXPECT_GE(onePeriodApart, 3u) << "of " << telegrams.size() - 1 << " successive pairs";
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

TEST_F(Controller, TrackTargetTopicCarriesTheStateNameTheTargetAndItsTime) {
  TargetCollector topic("inproc.ps:///trackctr_app_test");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());

  // Without a target: the state's name, no angles.
  const auto idle = topic.WaitFor(topic.Samples().size(), 3);
  ASSERT_GE(idle.size(), 3u);
  for (const auto& sample : idle) {
    EXPECT_EQ(sample.display, "On/Operational/Idle");
    EXPECT_TRUE(sample.valid);
    EXPECT_TRUE(std::isnan(sample.ra) && std::isnan(sample.dec) && std::isnan(sample.alt) && std::isnan(sample.az));
  }

  // A fixed alt/az target: its angles, no right ascension or declination.
  ASSERT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(1.0, 0.5))), "OK");
  ASSERT_EQ(WaitForState("On/Operational/Tracking"), "On/Operational/Tracking");
  const std::size_t fromTelegram = reader_->Count() + 1;
  const auto tracked = topic.WaitFor(topic.Samples().size() + 1, 3);
  ASSERT_GE(tracked.size(), 3u);
  const auto telegrams = reader_->WaitFor(fromTelegram, 3);
  ASSERT_FALSE(telegrams.empty());
  for (const auto& sample : tracked) {
    EXPECT_EQ(sample.display, "On/Operational/Tracking");
    EXPECT_TRUE(sample.valid);
    EXPECT_EQ(sample.alt, 1.0);
    EXPECT_EQ(sample.az, 0.5);
    EXPECT_TRUE(std::isnan(sample.ra));
    EXPECT_TRUE(std::isnan(sample.dec));
    // The stamp is a TAI time in nanoseconds, a moment ahead of now.
    EXPECT_NEAR(sample.timestamp / 1e9, NsToSeconds(nilo::TaiClock::nowNs()), 2.0) << sample.timestamp;
  }
  // ... the same time as the telegram's second reference point.
  bool matched = false;
  for (const auto& sample : tracked) {
    for (const AzAlt_Command& t : telegrams) matched = matched || std::fabs(sample.timestamp - t.Alt.RefTime1 * 1e9) < 1e3;
  }
  EXPECT_TRUE(matched) << "no sample stamped with a telegram's target time";
}

// The axes were last commanded near one end of the azimuth range, and the
// target stands just inside the range on the turn at the other end: the
// guard and the first cycle both take that turn, and the preset is tracked,
// not stopped.
struct StartTurnCase {
  const char* behaviour;
  std::vector<std::string> options;
  double commandedAz;
  double targetAz;  // on the turn from 0 to 2 pi
  double startAz;   // where the first telegram of the preset goes
};

class PresetStart : public Controller, public ::testing::WithParamInterface<StartTurnCase> {};

TEST_P(PresetStart, TakesTheAzimuthTurnTheGuardAccepted) {
  const StartTurnCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.options));
  ASSERT_NO_FATAL_FAILURE(Enable());
  ASSERT_EQ(Reply(service_->SetTargetAltAz(std::make_shared<qeif::AltAz>(1.0, c.commandedAz))), "OK");
  for (int i = 0; i < 200 && dc_.GetAltAz().GetAz() != c.commandedAz; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dc_.GetAltAz().GetAz(), c.commandedAz);
  ASSERT_EQ(Reply(service_->Stop()), "OK");
  ASSERT_EQ(WaitForState("On/Operational/Idle"), "On/Operational/Idle");

  const auto target = PolarTargetAt(dc_, c.targetAz);
  ASSERT_TRUE(target);
  qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::WARN_LOG_LEVEL);
  const std::size_t from = reader_->Count();
  ASSERT_EQ(Reply(service_->Preset(target)), "OK");
  std::vector<AzAlt_Command> tracked;
  for (const AzAlt_Command& t : reader_->WaitFor(from, 10)) {
    if (t.Az.Axis_Command_DummyA) tracked.push_back(t);
  }
  ASSERT_GE(tracked.size(), 5u);
  EXPECT_NEAR(tracked.front().Az.RefPos1, c.startAz, 0.003);
  for (std::size_t i = 1; i < tracked.size(); ++i) {
    EXPECT_LT(std::fabs(tracked[i].Az.RefPos1 - tracked[i - 1].Az.RefPos1), 0.001) << "telegram " << i;
  }
  EXPECT_EQ(app_.GetState(), "On/Operational/Tracking");
  const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

constexpr double kPi = std::numbers::pi;

std::string PresetStartCaseName(const ::testing::TestParamInfo<StartTurnCase>& info) {
  static const char* const names[] = {"NearMinusPi", "NearPlusPi", "NearPlusPiOnlyTheNearTurnInside",
                                      "NearMinusPiOnlyTheNearTurnInside"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    BothEnds, PresetStart,
    ::testing::Values(StartTurnCase{"last commanded near -pi, the target just below +pi", {}, -3.0, kPi - 0.008,
                                    kPi - 0.008},
                      StartTurnCase{"last commanded near +pi (the upper limit), the target just above it",
                                    {"-s", "cfg/altaz/az_upper_limit_op=3.141593"},
                                    3.0,
                                    kPi + 0.008,
                                    kPi + 0.008 - 2.0 * kPi},
                      // The turn nearest azimuth 0 (just above -pi) lies below the
                      // lower limit; the turn nearest the last commanded azimuth
                      // (just above +pi) lies inside: a guard that looked from 0
                      // would refuse the preset.
                      StartTurnCase{"last commanded near +pi, the turn nearest 0 below the lower limit",
                                    {"-s", "cfg/altaz/az_lower_limit_op=-3.0"},
                                    3.0,
                                    kPi + 0.008,
                                    kPi + 0.008},
                      // The mirror: the turn nearest 0 (just below +pi) lies above the
                      // upper limit, the turn nearest the last commanded azimuth
                      // (just below -pi) inside.
                      StartTurnCase{"last commanded near -pi, the turn nearest 0 above the upper limit",
                                    {"-s", "cfg/altaz/az_upper_limit_op=3.0", "-s", "cfg/altaz/az_lower_limit_op=-3.3"},
                                    -3.0,
                                    kPi - 0.008,
                                    kPi - 0.008 - 2.0 * kPi}),
    PresetStartCaseName);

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
  const auto telegrams = reader_->WaitFor(from, 8);
  ASSERT_GE(telegrams.size(), 8u);
  // Each telegram's set-points are the chain's alt/az for its reference
  // times: the same computation done here independently. The reader polls a
  // one-slot buffer and may miss a telegram on a loaded machine: successive
  // ones it saw lie a whole number of periods apart, and those one period
  // apart chain exactly.
  std::size_t chained = 0;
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
      const AzAlt_Command& before = telegrams[i - 1];
      const double step = t.Alt.RefTime1 - before.Alt.RefTime1;
      const long periods = std::lround(step / kPeriodS);
      EXPECT_GE(periods, 1) << "telegram " << i;
      EXPECT_NEAR(step, static_cast<double>(periods) * kPeriodS, 1e-6) << "telegram " << i;
      EXPECT_LT(std::fabs(t.Az.RefPos1 - before.Az.RefPos1), 1e-3 * static_cast<double>(periods));
      if (periods == 1) {
        // The telegrams chain: each starts where the one before ended.
        EXPECT_EQ(t.Alt.RefTime0, before.Alt.RefTime1) << "telegram " << i;
        EXPECT_EQ(t.Alt.RefPos0, before.Alt.RefPos1) << "telegram " << i;
        EXPECT_EQ(t.Az.RefPos0, before.Az.RefPos1) << "telegram " << i;
        ++chained;
      }
    }
  }
  EXPECT_GE(chained, 3u) << "of " << telegrams.size() - 1 << " successive pairs";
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
  // The loop has read its limits once it sends.
  ASSERT_FALSE(reader_->WaitFor(0, 1).empty());
  qe::testsupport::TempFile loose("cfg:\n  altaz:\n    alt_lower_limit_op: \"0.349066\"\n", "trackctr-limits");
  dc_.GetConfig().LoadConfig(loose.path());
  ASSERT_DOUBLE_EQ(dc_.GetConfig().GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP), 0.349066);
  qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::WARN_LOG_LEVEL);
  qe::testsupport::LogCapture record(LOGGER_NAME, log4cplus::INFO_LOG_LEVEL);

  const std::size_t from = reader_->Count();
  ASSERT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
  EXPECT_EQ(WaitForState("On/Operational/Idle"), "On/Operational/Idle") << "the loop posted Stop";
  // The controller's own stop says so, and why, in its line and in the
  // state change it makes; no client's "Stop accepted".
  const auto lines = record.Messages(log4cplus::INFO_LOG_LEVEL);
  const std::string why = "ActivityDoControl: the target left the tracking limits at Alt/Az (alt 0.4";
  std::vector<std::string> stops;
  for (const auto& line : lines) {
    if (line.find("Stop") != std::string::npos) stops.push_back(line);
  }
  ASSERT_GE(stops.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(stops[0].rfind("Stop by the controller itself: " + why, 0), 0u) << stops[0];
  EXPECT_EQ(stops[1].rfind("State On/Operational/Tracking -> On/Operational/Idle (TrackCtrEvents.Stop: " + why, 0), 0u)
      << stops[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("Stop accepted"), std::string::npos) << line;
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

TEST_F(Controller, AzimuthStartsNearTheCommandedOneAndStaysContinuousAboveFiveThirdsPi) {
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
  // The first telegram of the preset takes the turn nearest the azimuth
  // commanded last (it lies within the limits), as the guard did; every
  // later one follows it without a turn.
  EXPECT_GT(tracked.front().Az.RefPos1, 5.245);
  EXPECT_LT(tracked.front().Az.RefPos1, 5.33);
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

TEST_F(Controller, PresetDeclinationBeyondAPoleIsAnErrorReplyAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  ASSERT_EQ(Reply(service_->Preset(CircumpolarTarget())), "OK");
  const auto stored = dc_.GetPresetArgs();
  const double halfPi = std::numbers::pi / 2.0;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double dec;
    std::string reply;
  };
  const std::string refused = "error: Preset: dec must lie within -pi/2 and pi/2";
  const std::vector<Case> cases = {
      {-7.8, refused},
      {7.8, refused},
      {std::nextafter(-halfPi, -inf), refused},
      {std::nextafter(halfPi, inf), refused},
      {-4.0, refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reply(service_->Preset(Target(0.0, c.dec))), c.reply) << c.dec;
    EXPECT_EQ(dc_.GetPresetArgs(), stored) << c.dec << ": nothing stored";
  }
  // The pole itself is a place on the sky (about 25 degrees high here).
  EXPECT_EQ(Reply(service_->Preset(Target(0.0, -halfPi))), "OK");
  ASSERT_TRUE(dc_.GetPresetArgs());
  EXPECT_EQ(dc_.GetPresetArgs()->getDec(), -halfPi);
}

TEST_F(Controller, ControlLoopWarnsOfAMissingSubscriberAndPublishesTheTopicAnyway) {
  TargetCollector topic("inproc.ps:///trackctr_app_test");
  ASSERT_NO_FATAL_FAILURE(Start({}, false));
  shm_unlink("/AzAlt_Cmd");  // no subscriber's buffer left from before
  qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::WARN_LOG_LEVEL);
  ASSERT_NO_FATAL_FAILURE(Enable());
  const auto samples = topic.WaitFor(0, 4);
  EXPECT_GE(samples.size(), 4u) << "the topic goes out without a subscriber of the telegrams";
  const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
  ASSERT_GE(warnings.size(), 3u);
  for (const std::string& w : warnings) EXPECT_EQ(w, "ringcast_publish_copy returned Retry");
  EXPECT_TRUE(log.Messages(log4cplus::ERROR_LOG_LEVEL).empty());
  EXPECT_EQ(app_.GetState(), "On/Operational/Idle") << "a retry is no error";
  TearDown();
  shm_unlink("/AzAlt_Cmd");
}

TEST_F(Controller, ControlLoopErrorsPutTheControllerInError) {
  // Another publisher holds the buffer: every telegram of the loop is
  // refused. An equatorial target without preset arguments (which the
  // actions never store) is refused before anything is sent.
  struct Case {
    const char* behaviour;
    bool foreignPublisher;
    bool targetWithoutArguments;
    std::string error;
    std::string cause;  // how the line of the entry into Error goes on
  };
  const std::vector<Case> cases = {
      {"another publisher holds the buffer", true, false, "Error while ringcast_publish_copy",
       "ActivityDoControl: ringcast_publish_copy on AzAlt_Cmd: "},
      {"an equatorial target without preset arguments", false, true, "Bad target structure",
       "ActivityDoControl: Bad target structure: an equatorial target without preset arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    testing::TelegramReader reader;
    ASSERT_TRUE(reader.Ok());
    poolbay_id* segment = nullptr;
    void* base = nullptr;
    std::uint32_t foreignId = 0;
    void* scratch = nullptr;
    if (c.foreignPublisher) {
      segment = poolbay_memopen("AzAlt_Cmd", ringcast_buffersize(1, sizeof(AzAlt_Command)));
      ASSERT_NE(segment, nullptr);
      base = poolbay_membase(segment);
      ringcast_pubinit(base, &foreignId);
      AzAlt_Command telegram{};
      ASSERT_EQ(ringcast_publish_copy(base, &foreignId, &scratch, &telegram), nullptr);
    }
    TargetCollector topic("inproc.ps:///trackctr_app_error");
    qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::ERROR_LOG_LEVEL);
    qe::testsupport::LogCapture states(LOGGER_NAME, log4cplus::INFO_LOG_LEVEL);
    {
      DataContext dc;
      gan::app::Application app(CONFIG_DEFAULT_MODNAME, dc);
      ActionMgr am(dc);
      std::vector<std::string> args = {"qeTrackCtr", "-s", "cfg/req_endpoint=", "--rimo", "127.0.0.1:1",
                                       "-s", "cfg/pub/endpoint/track_targ=inproc.ps:///trackctr_app_error"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      ASSERT_TRUE(app.Init(static_cast<int>(argv.size()), argv.data(), am));
      std::thread runner([&] { app.Run(); });
      EXPECT_EQ(Std<StdEvents::Init>(app), "OK");
      EXPECT_EQ(Std<StdEvents::Enable>(app), "OK");
      if (c.targetWithoutArguments) {
        // After Idle's entry action, which clears both targets.
        for (int i = 0; i < 200 && app.GetState() != "On/Operational/Idle"; ++i) std::this_thread::sleep_for(10ms);
        dc.SetPresetArgs(nullptr);
      }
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
    EXPECT_EQ(errors.front(), c.error);
    // The entry into Error names the segment, the call and its text.
    const auto changes = states.Messages(log4cplus::INFO_LOG_LEVEL);
    const std::string entry = "State On/Operational/Idle -> On/NotOperational/Error (EventsApp.Error: " + c.cause;
    EXPECT_NE(std::find_if(changes.begin(), changes.end(),
                           [&](const std::string& line) { return line.rfind(entry, 0) == 0; }),
              changes.end())
        << ::testing::PrintToString(changes);
    if (c.foreignPublisher) {
      EXPECT_FALSE(topic.Samples().empty()) << "the topic goes out after a refused telegram";
    }
    for (const AzAlt_Command& t : reader.Telegrams()) {
      EXPECT_FALSE(t.Az.Axis_Command_DummyA) << "no telegram commands the axes";
    }
    if (segment != nullptr) {
      ringcast_pubexit(base, &foreignId);
      poolbay_memclose(segment);
    }
  }
}

TEST_F(Controller, SiderealTimeIsThatOfTheTickOnTheUtcClock) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  ASSERT_GE(reader_->WaitFor(0, 3).size(), 3u);
  // Stop the loop; its last telegram (sent again without flags) names the
  // target time T of its last cycle that published.
  ASSERT_EQ(Std<StdEvents::Disable>(app_), "OK");
  ASSERT_EQ(WaitForState("On/NotOperational/Ready"), "On/NotOperational/Ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kPeriodMs));
  const auto all = reader_->Telegrams();
  ASSERT_FALSE(all.empty());
  const std::int64_t period = PeriodMsToNs(kPeriodMs);
  // Target times lie on the grid; the telegram's seconds carry them to
  // about 0.2 us only.
  const std::int64_t lastTarget = std::llround(all.back().Alt.RefTime1 * 1e9 / static_cast<double>(period)) * period;
  const double lst = dc_.GetLst().value();

  const auto siderealAt = [&](std::int64_t taiNs) {
    const date::utc_time<std::chrono::nanoseconds> utc{std::chrono::nanoseconds(taiNs) - std::chrono::seconds(10)};
    return nilo::fyr::ToLocalSidereal(utc, dc_.GetAmbientData().dut1, dc_.GetSitePosition()).value();
  };
  // The last cycle's tick is T - 2P, or T - P when the stop came during a
  // cycle that then published nothing.
  const double ofTick = siderealAt(lastTarget - 2 * period);
  const double ofNextTick = siderealAt(lastTarget - period);
  EXPECT_TRUE(std::fabs(lst - ofTick) < 1e-12 || std::fabs(lst - ofNextTick) < 1e-12)
      << "lst " << lst << ", of the tick " << ofTick << ", of the next tick " << ofNextTick << ", of T "
      << siderealAt(lastTarget);
}

TEST_F(Controller, OffsetsAndWavelengthAreStored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Enable());
  qe::testsupport::LogCapture log(LOGGER_NAME, log4cplus::INFO_LOG_LEVEL);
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

  // The operator's record: each accepted command with its arguments, in
  // qeCmd's form; refused ones are not there.
  std::vector<std::string> accepted;
  for (const auto& line : log.Messages(log4cplus::INFO_LOG_LEVEL)) {
    if (line.find(" accepted") != std::string::npos) accepted.push_back(line);
  }
  const std::string preset = "Preset accepted: ra=0 dec=-1.55 pmRa=0 pmDec=0 parallax=0 rv=0 epoch=J2000";
  EXPECT_EQ(accepted, (std::vector<std::string>{
                          preset,
                          "SkyOffset accepted: ra=0.01 dec=0.02",
                          "SkyOffset accepted: ra=0.03 dec=-0.02",
                          preset,
                          "SetObservingWavelength accepted: 5e-07",
                          "VelocityOffset accepted (not used): ra=0.1 dec=0.1",
                          "SetPointingPosition accepted (not used): x=1 y=2",
                          "SetPointingOffset accepted (not used): ra=0.1 dec=0.1",
                      }));
}

TEST_F(Controller, GuardLeavesAnUnreadableSiteKeyToTheStateMachine) {
  // The loop reads the site when it sets up and in every cycle. Once its
  // first telegram is out, a long period keeps it in its next wait, so only
  // the guard reads the site while it cannot be read (the loop's set-up may
  // come well after Enable on a loaded machine).
  ASSERT_NO_FATAL_FAILURE(Start({"-s", "cfg/control/period_ms=3000"}));
  ASSERT_EQ(dc_.GetConfig().GetParam<int>(KEY_CONFIG_CONTROL_PERIOD_MS), 3000);
  ASSERT_NO_FATAL_FAILURE(Enable());
  ASSERT_FALSE(reader_->WaitFor(0, 1).empty()) << "the loop sent no telegram";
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
    std::string last;      // the last ERROR text (empty: not looked at)
  };
  const std::vector<Case> cases = {
      {"a control period of 0", {"-s", "cfg/control/period_ms=0"}, "", 0, "Bad control period 0 ms", "", ""},
      {"a command segment of another size",
       {},
       "",
       4096,
       "Bad AzAlt poolbay_memopen",
       "",
       "Activity DoControl ended due to error condition"},
      {"two limits that are not numbers: the first one read is reported",
       {},
       "cfg:\n  altaz:\n    az_lower_limit_fct: low\n    alt_upper_limit_fct: high\n",
       0,
       "std::exception: ",
       "cfg/altaz/alt_upper_limit_fct",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    shm_unlink("/AzAlt_Cmd");
    poolbay_id* foreign = c.foreignSegmentSize > 0 ? poolbay_memopen("AzAlt_Cmd", c.foreignSegmentSize) : nullptr;
    qe::testsupport::LogCapture log(LOGGER_NAME + ".ActivityDoControl", log4cplus::ERROR_LOG_LEVEL);
    qe::testsupport::LogCapture states(LOGGER_NAME, log4cplus::INFO_LOG_LEVEL);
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
    if (!c.last.empty()) {
      EXPECT_GE(errors.size(), 2u);
      EXPECT_EQ(errors.back(), c.last);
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
