// The estimate activity of each build on its own thread: reads from the
// in-process data source (registered for "opc.ps"), samples out on
// in-process topics, results in the data context, and the log records the
// build writes.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <tessel/context.hpp>
#include <tessel/statemachine.hpp>

#include <gan/app/Application.hpp>
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/rr/da/FakeDataAccess.hpp>
#include <qe/testsupport/logCapture.hpp>

#include "topicCollector.hpp"
#include "unitCases.hpp"

namespace qe::measest::test {
namespace {

namespace fake = kor::vux::rr::da::fake;
using namespace std::chrono_literals;

const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

template <class C>
class EstimateActivity : public ::testing::Test {
 protected:
  using Meas = typename C::Measurements;
  using Sv = typename C::StateVariable;

  void SetUp() override {
    auto& f = kor::vux::TixFactory::getInstance();
    f.registerVux("opc.ps", f.loadVux("inproc.da", {}));
    fake::clear();
    fake::setValue(address_, "value", "12.5");
    // The in-process source answers at once; a short delay keeps the
    // no-pause builds from spinning.
    fake::setDelay(address_, 2ms);
    ApplySettings(dc_.GetConfig(),
                  Settings(e_.procname, {"cfg/estimate/opcua/attributes=#4,MAIN." + e_.unit,
                                         "cfg/pub/endpoint/" + e_.unit + "_meas=" + measTopic_,
                                         "cfg/pub/endpoint/" + e_.unit + "_sv=" + svTopic_,
                                         // The no-pause builds must not wait for it.
                                         std::string("cfg/estimate/period_ms=") + (e_.pause ? "20" : "60000")}));
  }
  void TearDown() override {
    activity_.stop(context_);
    fake::clear();
    kor::vux::TixFactory::getInstance().unregisterVux("opc.ps");
  }

  const Expected e_ = C::expected();
  const std::string address_ = "opc.ps://127.0.0.1:7677/#4,MAIN." + e_.unit;
  const std::string measTopic_ = "inproc.ps:///measest_activity_" + e_.unit + "_meas";
  const std::string svTopic_ = "inproc.ps:///measest_activity_" + e_.unit + "_sv";
  typename C::DataContext dc_;
  gan::app::Application app_{e_.modname, dc_};
  tessel::StateMachine machine_;
  tessel::Context context_{machine_};
  typename C::ActivityEstimate activity_{C::ActivityEstimate::ID, app_, dc_};
};
TYPED_TEST_SUITE(EstimateActivity, AllUnits, UnitNames);

TYPED_TEST(EstimateActivity, PublishesEachReadAndEachFailureByTheUnitsRules) {
  using Meas = typename TypeParam::Measurements;
  using Sv = typename TypeParam::StateVariable;
  const Expected& e = this->e_;
  qe::testsupport::LogCapture log(e.modname + ".ActivityEstimate", log4cplus::TRACE_LOG_LEVEL);
  TopicCollector<Meas> meas(this->measTopic_);
  TopicCollector<Sv> svs(this->svTopic_);
  this->activity_.start(this->context_);

  // The measurement of each cycle is published just before its state
  // variable: they pair up by index.
  auto measAt = [&](long i) {
    EXPECT_GE(meas.WaitFor(static_cast<std::size_t>(i), [](const Meas&) { return true; }), i);
    return meas.Samples().at(static_cast<std::size_t>(i)).getValue();
  };

  // A good read.
  const long good = svs.WaitFor(0, [](const Sv& s) { return s.getQuality(); });
  ASSERT_GE(good, 0) << "no sample of a successful read";
  Sv s = svs.Samples()[good];
  EXPECT_EQ(s.getState(), "NotOperational::Error");
  EXPECT_EQ(s.getMessage(), "OK");
  EXPECT_GE(s.getAge(), 0.0);
  EXPECT_LT(s.getAge(), 0.5);
  EXPECT_EQ(measAt(good), e.publishValueRead ? 12.5 : 0.0);

  // Failed reads.
  fake::setFailure(this->address_, "link down");
  const long failed = svs.WaitFor(good, [](const Sv& x) { return !x.getQuality(); });
  ASSERT_GE(failed, 0) << "no sample of a failed read";
  ASSERT_GE(svs.WaitFor(failed + 1, [](const Sv& x) { return !x.getQuality(); }), 0);
  const auto afterFailure = svs.Samples();
  s = afterFailure[failed];
  EXPECT_EQ(s.getState(), "NotOperational::Error");
  EXPECT_EQ(s.getMessage(), "OK");
  if (e.pause) {
    EXPECT_GT(s.getAge(), 1.6e9) << "the read time of a failed cycle is 0";
  } else {
    EXPECT_LT(s.getAge(), 60.0) << "the time since the last successful read";
    EXPECT_GE(afterFailure[failed + 1].getAge(), s.getAge()) << "it grows over failed reads";
  }
  EXPECT_EQ(measAt(failed), e.publishValueRead ? 12.5 : 0.0) << "the record keeps the last value read";

  // Good reads again.
  fake::setValue(this->address_, "value", "7.25");
  fake::setFailure(this->address_, "");
  const long again = svs.WaitFor(failed, [](const Sv& x) { return x.getQuality(); });
  ASSERT_GE(again, 0);
  EXPECT_LT(svs.Samples()[again].getAge(), 0.5);
  EXPECT_EQ(measAt(again), e.publishValueRead ? 7.25 : 0.0);
  std::this_thread::sleep_for(50ms);
  this->activity_.stop(this->context_);

  // The data context holds the value read, in every build.
  Stats stats;
  OpStateVar sv;
  std::shared_ptr<Meas> stored;
  this->dc_.GetInfo(stats, sv, stored);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getValue(), 7.25);
  EXPECT_TRUE(sv.quality);
  EXPECT_EQ(sv.state, "NotOperational::Error");
  if (e.pause) {
    EXPECT_GE(stats.cycle_time, 0.019) << "the cycle time includes the pause";
  } else {
    EXPECT_GE(stats.cycle_time, 0.0);
    EXPECT_LT(stats.cycle_time, 1.0) << "no pause of 60 s";
  }

  // The log: the failure, the debug text of each good read at the unit's
  // level, the running line, the address.
  const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "Skipping sample, VUX error while reading: link down");
  const std::string lastText = this->activity_.Print(stored);
  const auto atLevel = log.Messages(e.printLevel);
  EXPECT_NE(std::find(atLevel.begin(), atLevel.end(), lastText), atLevel.end()) << lastText;
  const auto debug = log.Messages(log4cplus::DEBUG_LOG_LEVEL);
  if (e.printLevel != log4cplus::DEBUG_LOG_LEVEL) {
    EXPECT_EQ(std::find(debug.begin(), debug.end(), lastText), debug.end());
  }
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "ActivityEstimate running ... "), e.pause ? 1 : 0);
  const auto trace = log.Messages(log4cplus::TRACE_LOG_LEVEL);
  // Once before the first cycle with a pause, every cycle without.
  if (e.pause) {
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "ActivityEstimate running ... "), 0);
  } else {
    EXPECT_GE(std::count(trace.begin(), trace.end(), "ActivityEstimate running ... "), 3);
  }
  EXPECT_NE(std::find(debug.begin(), debug.end(), "LCS PS OPC-UA attributes: " + this->address_), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "ActivityEstimate started."), debug.end());
  EXPECT_EQ(debug.back(), "ActivityEstimate has terminated.");
  std::size_t cycleTimes = 0;
  for (const auto& m : debug) cycleTimes += m.rfind("cycle time: ", 0) == 0 ? 1 : 0;
  EXPECT_GE(cycleTimes, 3u);
}

// The link to the local control system lost twice, with a good read
// between: the first failed read of each outage is a spell start (written
// at once, every time, by a daemon's log), the failed reads after it in the
// same outage are the condition, summed up. The second outage is never a
// repeat of the first.
TYPED_TEST(EstimateActivity, EachOutageOfTheLinkBeginsASpellOfItsOwn) {
  using Sv = typename TypeParam::StateVariable;
  const Expected& e = this->e_;
  qe::testsupport::LogCapture log(e.modname + ".ActivityEstimate", log4cplus::TRACE_LOG_LEVEL);
  TopicCollector<Sv> svs(this->svTopic_);
  this->activity_.start(this->context_);
  long at = svs.WaitFor(0, [](const Sv& s) { return s.getQuality(); });
  ASSERT_GE(at, 0) << "no sample of a successful read";
  for (int outage = 0; outage < 2; ++outage) {
    fake::setFailure(this->address_, "link down");
    at = svs.WaitFor(at, [](const Sv& x) { return !x.getQuality(); });
    ASSERT_GE(at, 0) << "no failed read";
    ASSERT_GE(at = svs.WaitFor(at + 1, [](const Sv& x) { return !x.getQuality(); }), 0) << "no second failed read";
    fake::setFailure(this->address_, "");
    ASSERT_GE(at = svs.WaitFor(at, [](const Sv& x) { return x.getQuality(); }), 0) << "no good read after it";
  }
  this->activity_.stop(this->context_);

  // Cycle by cycle ("cycle time: " ends one): the failure's line is a spell
  // start exactly when the cycle before read well.
  bool previousFailed = false;
  bool failed = false;
  int starts = 0;
  int repeats = 0;
  for (const auto& record : log.Records()) {
    if (record.message == "Skipping sample, VUX error while reading: link down") {
      EXPECT_EQ(record.level, log4cplus::WARN_LOG_LEVEL);
      EXPECT_EQ(record.mark, previousFailed ? "" : "spell start") << "failure " << starts + repeats;
      (previousFailed ? repeats : starts) += 1;
      failed = true;
    } else if (record.message.rfind("cycle time: ", 0) == 0) {
      previousFailed = failed;
      failed = false;
    }
  }
  EXPECT_EQ(starts, 2);
  EXPECT_GE(repeats, 2);
}

TYPED_TEST(EstimateActivity, AStopDuringThePauseStillGivesOneMoreRead) {
  if (!this->e_.pause) GTEST_SKIP() << "the unit reads without a pause";
  using Sv = typename TypeParam::StateVariable;
  ApplySettings(this->dc_.GetConfig(), Settings(this->e_.procname, {"cfg/estimate/period_ms=300"}));
  TopicCollector<Sv> svs(this->svTopic_);
  this->activity_.start(this->context_);
  ASSERT_EQ(svs.WaitFor(0, [](const Sv&) { return true; }, 5s), 0);
  std::this_thread::sleep_for(50ms);  // well into the second cycle's pause
  const std::size_t reads = fake::readCount(this->address_);
  // The second cycle's pause has begun: the stop waits for its read.
  this->activity_.stop(this->context_);
  EXPECT_EQ(fake::readCount(this->address_), reads + 1);
  EXPECT_EQ(svs.WaitFor(1, [](const Sv&) { return true; }, 2s), 1) << "its samples are published too";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svs.Count(), 2u);
}

TYPED_TEST(EstimateActivity, AnAddressOfNoTransportEndsTheRunWithAnError) {
  ApplySettings(this->dc_.GetConfig(),
                Settings(this->e_.procname, {"cfg/estimate/opcua/endpoint=nosuch.ps://127.0.0.1:7677/"}));
  qe::testsupport::LogCapture log(this->e_.modname + ".ActivityEstimate", log4cplus::TRACE_LOG_LEVEL);
  TopicCollector<typename TypeParam::StateVariable> svs(this->svTopic_);
  this->activity_.start(this->context_);
  for (int i = 0; i < 400 && this->activity_.IsRunning(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(this->activity_.IsRunning());
  const auto errors = log.Messages(log4cplus::ERROR_LOG_LEVEL);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("VUX exception: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(". Exiting ActivityEstimate activity."), std::string::npos) << errors[0];
  EXPECT_EQ(svs.Count(), 0u);
}

}  // namespace
}  // namespace qe::measest::test
