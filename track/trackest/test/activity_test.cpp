// The estimate activity on its own thread: telegrams from a test publisher in
// the real "AzAlt_Stat" segment in, track state variable samples out (over
// the in-process middleware transport), results in the data context.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <ringcast.h>
#include <tessel/context.hpp>
#include <tessel/statemachine.hpp>

#include <gan/app/Application.hpp>
#include <pov/StdEvents.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qe/testsupport/trackSvCollector.hpp>
#include <qeif/TrackSv.hpp>

#include "Activities.hpp"

namespace qe::trackest {
namespace {

const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

const std::string kTopic = "inproc.ps:///trackest_activity_test";

using Sample = qe::testsupport::TrackSvSample;

class Collector : public qe::testsupport::TrackSvCollector {
 public:
  Collector() : TrackSvCollector(kTopic) {}
};

class EstimateActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    shm_unlink(("/" + SEGMENT_AZALT_STAT).c_str());
    std::vector<std::string> args = {"qeTrackEst", "-s", "cfg/estimate/period_ms=20", "-s",
                                     "cfg/pub/endpoint/track_sv=" + kTopic};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(dc_.GetConfig().ParseOptions(static_cast<int>(argv.size()), argv.data()));
    dc_.GetConfig().ApplyCmdLineOptions();
  }
  void TearDown() override {
    activity_.stop(context_);
    if (pub_ != nullptr) {
      ringcast_pubexit(poolbay_membase(pub_), &pubId_);
      poolbay_memclose(pub_);
    }
    shm_unlink(("/" + SEGMENT_AZALT_STAT).c_str());
  }

  void AttachPublisher() {
    pub_ = poolbay_memopen(SEGMENT_AZALT_STAT.c_str(), ringcast_buffersize(1, sizeof(AzAlt_Status_Measurement)));
    ASSERT_NE(pub_, nullptr);
    ringcast_pubinit(poolbay_membase(pub_), &pubId_);
  }
  const char* Publish(const AzAlt_Status_Measurement& t) {
    return ringcast_publish_copy(poolbay_membase(pub_), &pubId_, &scratch_, &t);
  }

  DataContext dc_;
  gan::app::Application app_{"trackest", dc_};
  tessel::StateMachine machine_;
  tessel::Context context_{machine_};
  ActivityEstimate activity_{ActivityEstimate::ID, app_, dc_};
  poolbay_id* pub_ = nullptr;
  uint32_t pubId_ = 0;
  void* scratch_ = nullptr;
};

TEST_F(EstimateActivity, PublishesEveryCycleAndStoresTheResultsAlsoAfterAFailedRead) {
  Collector collector;
  qe::testsupport::LogCapture moduleLog(LOGGER_NAME, log4cplus::INFO_LOG_LEVEL);
  const double before = gan::frame::WallClockSeconds();
  activity_.start(context_);
  AttachPublisher();
  AzAlt_Status_Measurement telegram{};
  telegram.Az.Axis_Status_DummyA = telegram.Alt.Axis_Status_DummyA = true;
  telegram.Alt.Pos_Ideal = telegram.Alt.Pos_Actual = 0.5;
  telegram.Az.Pos_Ideal = telegram.Az.Pos_Actual = 1.25;

  // Keep publishing, as the fieldbus side does: before the subscriber is up
  // and while the buffer is poisoned the publisher is refused and retries.
  // The standing mount reads Tracking.
  auto publishUntil = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      Publish(telegram);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto lastState = [&] {
    auto s = collector.Samples();
    return s.empty() ? std::string() : s.back().state;
  };
  publishUntil([&] { return lastState() == OPERATIONAL_TRACKING; });
  ASSERT_EQ(lastState(), OPERATIONAL_TRACKING);

  // A poisoned buffer: the read fails, the cycle still publishes an error
  // sample (invalid, the last good positions), then the re-initialised
  // buffer lets the publisher in again.
  const std::size_t poisonedAt = collector.Samples().size();
  qe::testsupport::LogCapture activityLog(LOGGER_NAME + "." + ActivityEstimate::ID, log4cplus::WARN_LOG_LEVEL);
  reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(poolbay_membase(pub_)) + 8)->store(1);
  publishUntil([&] {
    auto s = collector.Samples();
    return s.size() > poisonedAt + 3 && s.back().state == OPERATIONAL_TRACKING;
  });
  const auto samples = collector.Samples();
  bool sawError = false;
  for (std::size_t i = poisonedAt; i < samples.size(); ++i) {
    if (samples[i].state != NOT_OPERATIONAL_ERROR) continue;
    sawError = true;
    EXPECT_FALSE(samples[i].valid);
    EXPECT_EQ(samples[i].display, NOT_OPERATIONAL_ERROR);
    EXPECT_EQ(samples[i].targetAlt, 0.5);
    EXPECT_EQ(samples[i].currentAz, 1.25);
  }
  EXPECT_TRUE(sawError);
  bool warned = false;
  for (const std::string& m : activityLog.Messages(log4cplus::WARN_LOG_LEVEL)) {
    warned = warned || m.rfind(ActivityEstimate::ID + " Failed to ringcast_consume_copy ", 0) == 0;
  }
  EXPECT_TRUE(warned) << "no failed-read warning";
  EXPECT_EQ(samples.back().state, OPERATIONAL_TRACKING);
  EXPECT_TRUE(samples.back().valid);
  EXPECT_EQ(samples.back().targetAlt, 0.5);
  EXPECT_EQ(samples.back().targetAz, 1.25);
  EXPECT_GE(samples.front().timestamp, before - 1e-3);

  activity_.stop(context_);
  // The data context holds the last completed cycle.
  gan::app::Stats stats;
  TrackSv sv;
  AzAlt_Status_Measurement stored{};
  dc_.GetTrackInfo(stats, sv, stored);
  EXPECT_GE(stats.cycle_time, 0.019);  // includes the 20 ms pause
  EXPECT_EQ(std::get<0>(sv.values), collector.Samples().back().state);
  EXPECT_EQ(stored.Alt.Pos_Ideal, 0.5);
  EXPECT_EQ(stored.Az.Pos_Actual, 1.25);

  // One line per change of the track state, each from the state the line
  // before went to; the entry into Error names the segment, the call and
  // its text.
  const auto lines = moduleLog.Messages(log4cplus::INFO_LOG_LEVEL);
  ASSERT_FALSE(lines.empty());
  std::string state;
  bool errorSaid = false;
  const std::string error = "Track state Operational::Tracking -> NotOperational::Error (ringcast_consume_copy on "
                            "AzAlt_Stat: " + std::string(ringcast_fatal_consume) + ")";
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string expected = "Track state " + (state.empty() ? std::string() : state + " -> ");
    ASSERT_EQ(line.rfind(expected, 0), 0u);
    const std::string rest = line.substr(expected.size());
    const std::string next = rest.substr(0, rest.find(' '));
    EXPECT_NE(next, state);
    state = next;
    errorSaid = errorSaid || line == error;
  }
  EXPECT_TRUE(errorSaid) << ::testing::PrintToString(lines);
  EXPECT_EQ(state, OPERATIONAL_TRACKING);
}

TEST_F(EstimateActivity, WithoutAPublisherEachCycleReadsIdleWithZeroPositions) {
  Collector collector;
  activity_.start(context_);
  const auto samples = collector.WaitFor(3);
  ASSERT_GE(samples.size(), 3u);
  for (const Sample& s : samples) {
    EXPECT_EQ(s.state, OPERATIONAL_IDLE);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.targetAlt, 0.0);
    EXPECT_EQ(s.currentAz, 0.0);
  }
}

TEST_F(EstimateActivity, ASecondSubscriberEndsTheActivityWithoutPublishing) {
  // Another subscriber holds the segment: the set-up fails, nothing is
  // published, and the activity ends by itself.
  AxisStatusSubscriber other;
  ASSERT_EQ(other.Subscribe(SEGMENT_AZALT_STAT), AxisStatusSubscriber::SubscribeResult::Subscribed);
  Collector collector;
  activity_.start(context_);
  for (int i = 0; i < 200 && activity_.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(activity_.IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(collector.Samples().empty());
}

// The whole daemon in this process: a status segment that cannot be opened
// (another size) ends the activity with its texts and takes the daemon to
// the error state.
TEST(EstimateActivityInTheDaemon, ASegmentThatCannotBeOpenedTakesTheDaemonToError) {
  const std::string name = "/" + SEGMENT_AZALT_STAT;
  shm_unlink(name.c_str());
  poolbay_id* foreign = poolbay_memopen(SEGMENT_AZALT_STAT.c_str(), 4096);
  ASSERT_NE(foreign, nullptr);
  qe::testsupport::LogCapture moduleLog(LOGGER_NAME, log4cplus::INFO_LOG_LEVEL);
  qe::testsupport::LogCapture activityLog(LOGGER_NAME + "." + ActivityEstimate::ID, log4cplus::DEBUG_LOG_LEVEL);
  std::string state;
  {
    DataContext dc;
    gan::app::Application app(CONFIG_DEFAULT_MODNAME, dc);
    ActionMgr am(dc);
    std::vector<std::string> args = {"qeTrackEst",  "-s", "cfg/req_endpoint=", "--rimo", "127.0.0.1:1", "-s",
                                     "cfg/pub/endpoint/track_sv=" + kTopic};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(app.Init(static_cast<int>(argv.size()), argv.data(), am));
    std::thread runner([&] { app.Run(); });
    auto post = [&](auto event) {
      auto future = event->GetPayload().GetReplyFuture();
      app.PostEvent(event);
      for (int i = 0; i < 500 && !future.is_ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return future.is_ready() ? future.get() : std::string("timeout");
    };
    EXPECT_EQ(post(std::make_shared<StdEvents::Init>()), "OK");
    EXPECT_EQ(post(std::make_shared<StdEvents::Enable>()), "OK");
    for (int i = 0; i < 300 && (state = app.GetState()) != "On/NotOperational/Error"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(post(std::make_shared<StdEvents::Exit>()), "OK");
    runner.join();
  }
  poolbay_memclose(foreign);
  shm_unlink(name.c_str());
  EXPECT_EQ(state, "On/NotOperational/Error");
  const auto errors = moduleLog.Messages(log4cplus::ERROR_LOG_LEVEL);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Cannot subscribe to trajectory shared memory"), errors.end());
  // The entry into Error says why on its own line.
  const auto infos = moduleLog.Messages(log4cplus::INFO_LOG_LEVEL);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "State On/Operational -> On/NotOperational/Error (EventsApp.Error: ActivityEstimate: Cannot "
                      "subscribe to trajectory shared memory: poolbay_memopen AzAlt_Stat failed)"),
            infos.end())
      << ::testing::PrintToString(infos);
  const auto debug = activityLog.Messages(log4cplus::DEBUG_LOG_LEVEL);
  EXPECT_NE(std::find(debug.begin(), debug.end(), ActivityEstimate::ID + " Failed to poolbay_memopen " + SEGMENT_AZALT_STAT),
            debug.end());
}

}  // namespace
}  // namespace qe::trackest
