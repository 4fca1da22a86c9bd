// qeTrackEst end to end: qeProfiSim stands in for the fieldbus side, trajcmd
// plays a slew that ends on a fixed alt/az, the estimator is started and
// enabled with the standard commands. Its track state variable is read on
// its topic, its mirror in Redis.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/trackSvCollector.hpp>

#include "../tools/tools_test_util.h"
#include <qe/testsupport/redis.hpp>

namespace qe::trackesttest {
namespace {

using namespace std::chrono_literals;
using toolstest::Process;

const std::string kSlewing = "Operational::Slewing";
const std::string kTracking = "Operational::Tracking";

using qe::testsupport::envOr;
using qe::testsupport::freePort;

std::string uniqueTag() { return "trackest-" + qe::testsupport::uniqueTag(); }

using Sample = qe::testsupport::TrackSvSample;
using TopicCollector = qe::testsupport::TrackSvCollector;

// Runs qeCmd against the estimator's standard command service; its output.
std::string qeCmd(int port, const std::string& op, int* status = nullptr) {
  // The reply time is a limit for a failure, generous for a loaded machine.
  Process cmd({"qeCmd", "-t", "30000", "yrk.rr://127.0.0.1:" + std::to_string(port) + "/", "StdCmds", op});
  EXPECT_TRUE(cmd.waitExit(60s));
  if (status) *status = cmd.exitStatus();
  std::string out = cmd.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The mounted test set-up: simulator, trajectory player and estimator.
class TrackEstimator : public ::testing::Test {
 protected:
  void SetUp() override { toolstest::unlinkFixedSegments(); }
  void TearDown() override {
    estimator_.reset();
    player_.reset();
    simulator_.reset();
    qe::testsupport::deleteTaggedQuietly(redis_.get(), tag_);
    toolstest::unlinkFixedSegments();
  }

  void StartRig(const std::string& redisHost, int redisPort) {
    redisServer_ = redisHost + ":" + std::to_string(redisPort);
    // The test's own look at the store waits long for an answer (a busy
    // machine); a stopped server refuses at once.
    auto address = kor::rimo::redis::ParseAddress(redisServer_);
    address.timeout = 30s;
    redis_ = std::make_unique<kor::rimo::redis::RedisClient>(address);
    ASSERT_NO_THROW(redis_->Checked({"PING"})) << "no Redis server at " << redisServer_;

    simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
    ASSERT_TRUE(WaitForSegment("AzAlt_Cmd"));

    collector_ = std::make_unique<TopicCollector>(topic_);
    estimator_ = std::make_unique<Process>(std::vector<std::string>{
        "qeTrackEst", "--rimo", redisServer_,                                        //
        "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(reqPort_) + "/",  //
        "-s", "cfg/pub/endpoint/track_sv=" + topic_,                                  //
        "-s", "cfg/estimate/period_ms=100",                                          //
        "-s", "cfg/updaterimo/period_ms=200",                                        //
        "-s", "cfg/rimo_async_period=200",                                           //
        "-s", "cfg/rimo_conn_timeout=1",                                             //
        "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/"});
    // The service answers once the daemon runs.
    int status = -1;
    for (int i = 0; i < 50 && status != 0; ++i) {
      qeCmd(reqPort_, "GetState", &status);
      if (status != 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(status, 0) << estimator_->out() << estimator_->err();
    EXPECT_EQ(qeCmd(reqPort_, "Init"), "OK");
    EXPECT_EQ(qeCmd(reqPort_, "Enable"), "OK");
    EXPECT_EQ(qeCmd(reqPort_, "GetState"), "On/Operational");
    // The slew starts once the estimator estimates: started before it, the
    // slew (4 s) could be over before a slow start-up (sanitizer builds,
    // load) and the commands above are done.
    const std::string trajectory = envOr("QE_SOURCE_DIR", ".") + "/resource/trackest/slew_hold.traj";
    player_ = std::make_unique<Process>(std::vector<std::string>{"trajcmd", "-k", trajectory});
  }

  static bool WaitForSegment(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (toolstest::segmentSize(name) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The text of a value below the estimator's monitoring prefix; nullopt
  // when the point does not exist or Redis cannot be reached.
  std::optional<std::string> Value(const std::string& key, const char* field = "text") {
    try {
      auto r = redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/trackest/" + key, field});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (...) {
      return std::nullopt;
    }
  }
  bool WaitForValue(const std::string& key, const std::string& expected, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Value(key) == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The mirror's Tracking of the final alt/az (0.3, 0.2): a short Tracking
  // mid-slew (the player behind on a loaded machine) is mirrored too.
  bool WaitForMirroredTrack(std::chrono::milliseconds limit) {
    const auto near = [&](const std::string& key, double expected) {
      const auto text = Value(key);
      return text.has_value() && std::fabs(std::strtod(text->c_str(), nullptr) - expected) < 1e-9;
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Value("mon/estimate/sv/track/state") == kTracking && near("mon/estimate/sv/track/target_alt", 0.3) &&
          near("mon/estimate/sv/track/target_az", 0.2) && near("mon/estimate/lcs/alt/pos_ideal", 0.3) &&
          near("mon/estimate/lcs/az/pos_ideal", 0.2)) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sees the slew, then the track of the fixed alt/az at the end of the
  // trajectory, from sample `from` on.
  void ExpectSlewThenTrack(std::size_t from) {
    const auto slewing = collector_->WaitForState(kSlewing, from, 20s);
    ASSERT_TRUE(slewing.has_value()) << "no Slewing sample";
    // On a loaded machine the player can fall behind for a moment, the axes
    // wait for it, and a short Tracking mid-slew is a true reading: look for
    // the Tracking of the final alt/az.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::optional<std::size_t> tracking;
    for (std::size_t next = *slewing; std::chrono::steady_clock::now() < end;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const auto seen = collector_->WaitForState(kTracking, next, left);
      if (!seen.has_value()) break;
      const Sample candidate = collector_->Samples()[*seen];
      if (std::fabs(candidate.targetAlt - 0.3) < 1e-6 && std::fabs(candidate.targetAz - 0.2) < 1e-6) {
        tracking = seen;
        break;
      }
      next = *seen + 1;
    }
    ASSERT_TRUE(tracking.has_value()) << "no Tracking of the final alt/az after Slewing";
    const Sample s = collector_->Samples()[*tracking];
    EXPECT_TRUE(s.valid);
    EXPECT_NEAR(s.targetAlt, 0.3, 1e-9);
    EXPECT_NEAR(s.targetAz, 0.2, 1e-9);
    EXPECT_NEAR(s.currentAlt, 0.3, 5e-5);
    EXPECT_NEAR(s.currentAz, 0.2, 5e-5);
  }

  std::string tag_ = uniqueTag();
  int reqPort_ = freePort();
  std::string topic_ = "yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_sv";
  std::string redisServer_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::unique_ptr<Process> simulator_, player_, estimator_;
  std::unique_ptr<TopicCollector> collector_;
};

TEST_F(TrackEstimator, SlewsThenTracksMirrorsAndFollowsARestartedSimulator) {
  const std::string host = envOr("QE_REDIS_HOST", "");
  const std::string port = envOr("QE_REDIS_PORT", "");
  ASSERT_FALSE(host.empty() || port.empty()) << "QE_REDIS_HOST and QE_REDIS_PORT must name a running Redis server";
  ASSERT_NO_FATAL_FAILURE(StartRig(host, std::stoi(port)));
  ASSERT_NO_FATAL_FAILURE(ExpectSlewThenTrack(0));

  // The mirror: the state variable, the cycle time, both axis records (the
  // altitude record holds 0.3, the azimuth record 0.2) and the configuration.
  ASSERT_TRUE(WaitForMirroredTrack(60s))
      << Value("mon/estimate/sv/track/state").value_or("(none)") << " "
      << Value("mon/estimate/sv/track/target_alt").value_or("(none)") << " "
      << Value("mon/estimate/sv/track/target_az").value_or("(none)") << "\n"
      << estimator_->out() << estimator_->err();
  EXPECT_EQ(Value("mon/estimate/sv/track/display_value"), kTracking);
  EXPECT_TRUE(Value("mon/estimate/sv/track/timestamp").has_value());
  for (const char* key : {"target_alt", "target_az", "current_alt", "current_az"})
    EXPECT_TRUE(Value(std::string("mon/estimate/sv/track/") + key).has_value()) << key;
  EXPECT_EQ(Value("mon/estimate/sv/track/quality", "bin"), std::string(1, '\1'));
  EXPECT_NEAR(std::stod(Value("mon/estimate/sv/track/target_alt").value_or("nan")), 0.3, 1e-9);
  EXPECT_NEAR(std::stod(Value("mon/estimate/sv/track/target_az").value_or("nan")), 0.2, 1e-9);
  const double cycle = std::stod(Value("mon/estimate/stats/track/cycle_time").value_or("nan"));
  EXPECT_GE(cycle, 0.1);
  EXPECT_LT(cycle, 1.0);
  for (const char* axis : {"alt", "az"})
    for (const char* attr : {"axis_status_a", "axis_status_b", "fast_time_stamp", "pos_ideal", "pos_traj",
                             "pos_actual", "pos_error"})
      EXPECT_TRUE(Value(std::string("mon/estimate/lcs/") + axis + "/" + attr).has_value()) << axis << attr;
  EXPECT_NEAR(std::stod(Value("mon/estimate/lcs/alt/pos_ideal").value_or("nan")), 0.3, 1e-9);
  EXPECT_NEAR(std::stod(Value("mon/estimate/lcs/az/pos_ideal").value_or("nan")), 0.2, 1e-9);
  // The configuration mirror, each key with its registered type.
  EXPECT_EQ(Value("cfg/modname"), "trackest");
  EXPECT_EQ(Value("cfg/pub/endpoint/track_sv"), topic_);
  EXPECT_EQ(Value("cfg/pub/endpoint/track_meas"), "dds.ps:///track_meas");
  EXPECT_EQ(Value("cfg/estimate/period_ms"), "100");
  EXPECT_EQ(Value("cfg/estimate/vux/loop_period_ms"), "50");
  EXPECT_NEAR(std::stod(Value("cfg/estimate/pos_err_threshold").value_or("nan")), 5e-05, 1e-18);
  EXPECT_NEAR(std::stod(Value("cfg/estimate/vel_err_threshold").value_or("nan")), 5e-06, 1e-19);
  EXPECT_NE(Value("cfg/estimate/pos_err_threshold", "type"), Value("cfg/estimate/period_ms", "type"))
      << "the thresholds are doubles, the periods ints";

  // The simulator stops and starts again: the estimator runs on and follows
  // the new simulator's axes, which start again from 0.
  ASSERT_TRUE(simulator_->terminate());
  EXPECT_EQ(simulator_->exitStatus(), 15);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(estimator_->running());
  const std::size_t before = collector_->Count();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(collector_->Count(), before) << "publishing goes on without the simulator";
  simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
  ASSERT_NO_FATAL_FAILURE(ExpectSlewThenTrack(collector_->Count()));
  EXPECT_EQ(qeCmd(reqPort_, "GetState"), "On/Operational");

  // SIGTERM ends the estimator cleanly; it takes its buffer down.
  ASSERT_TRUE(estimator_->terminate(15s));
  EXPECT_EQ(estimator_->exitStatus(), 0) << estimator_->err();
  {
    poolbay_id* stat = poolbay_memopen("AzAlt_Stat", QE_GAN_SEGMENT_AZALT_STAT_SIZE);
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(ringcast_checkactive(poolbay_membase(stat)), 0) << "the subscriber's buffer is down";
    poolbay_memclose(stat);
  }
  ASSERT_TRUE(player_->terminate());
  ASSERT_TRUE(simulator_->terminate());
  toolstest::unlinkFixedSegments();
  for (const auto& seg : toolstest::fixedSegments()) EXPECT_EQ(toolstest::segmentSize(seg.first), -1) << seg.first;
}

TEST_F(TrackEstimator, EstimatesThroughARedisOutageAndWritesAgainAfterIt) {
  const std::string ctl = envOr("QE_REDIS_CTL", envOr("QE_SOURCE_DIR", ".") + "/scripts/redis-ctl.sh");
  const std::string dir = toolstest::tempDir() + "/qe-trackest-redis-" + tag_;
  const int port = freePort();
  auto redisCtl = [&](const std::string& op) {
    const std::string command = ctl + " " + op + " " + dir + (op == "start" ? " " + std::to_string(port) : "") +
                                " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  ASSERT_EQ(redisCtl("start"), 0);
  struct StopRedis {
    std::function<void()> stop;
    ~StopRedis() { stop(); }
  } stopRedis{[&] {
    redisCtl("stop");
    std::system(("rm -rf " + dir).c_str());
  }};

  ASSERT_NO_FATAL_FAILURE(StartRig("127.0.0.1", port));
  ASSERT_NO_FATAL_FAILURE(ExpectSlewThenTrack(0));
  ASSERT_TRUE(WaitForValue("mon/estimate/sv/track/state", kTracking, 60s));

  // Without Redis the estimator goes on estimating and publishing; its
  // writes wait, and the store's absence is said.
  ASSERT_EQ(redisCtl("stop"), 0);
  const std::size_t before = collector_->Count();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(estimator_->running());
  EXPECT_GE(collector_->Count(), before + 15) << "about one sample per 100 ms";
  EXPECT_EQ(collector_->Samples().back().state, kTracking);
  EXPECT_NE(estimator_->out().find("The live-value database at 127.0.0.1:" + std::to_string(port) +
                                   " does not answer"),
            std::string::npos)
      << estimator_->out();

  // Redis returns: the values are written again.
  ASSERT_EQ(redisCtl("start"), 0);
  const std::string stamp = Value("mon/estimate/sv/track/timestamp").value_or("");
  ASSERT_FALSE(stamp.empty());
  bool renewed = false;
  for (int i = 0; i < 100 && !renewed; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto now = Value("mon/estimate/sv/track/timestamp");
    renewed = now.has_value() && std::stod(*now) > std::stod(stamp);
  }
  EXPECT_TRUE(renewed) << "the state variable's time stamp is written again";
  EXPECT_EQ(Value("mon/estimate/sv/track/state"), kTracking);

  ASSERT_TRUE(estimator_->terminate(15s));
  EXPECT_EQ(estimator_->exitStatus(), 0);
}

}  // namespace
}  // namespace qe::trackesttest
