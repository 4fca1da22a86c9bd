// qePowerEst end to end: the OPC UA test server stands in for the local
// control system, the estimator is started and enabled with the standard
// commands, its state variable is read on its topic and its mirror in Redis.

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/opcuaServer.hpp>
#include <qe/testsupport/process.hpp>
#include <qeif/PowerSv.hpp>
#include <qelcsif/PowerMeasurements.hpp>

#include "topicCollector.hpp"
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace qe::measest::test {
namespace {

using namespace std::chrono_literals;
using qe::testsupport::OpcUaServer;
using qe::testsupport::Process;

// The reply time is a limit for a failure, generous for a loaded machine.
std::string QeCmd(int port, const std::string& op) {
  Process cmd({"qeCmd", "-t", "30000", "yrk.rr://127.0.0.1:" + std::to_string(port) + "/", "StdCmds", op});
  EXPECT_TRUE(cmd.waitExit(60s));
  std::string out = cmd.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class PowerEstimator : public ::testing::Test {
 protected:
  void TearDown() override {
    estimator_.reset();
    qe::testsupport::deleteTaggedQuietly(redis_.get(), tag_);
  }
  std::optional<std::string> Value(const std::string& key, const char* field = "text") {
    auto r = redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/powerest/" + key, field});
    if (r.isNil() || r.isError()) return std::nullopt;
    return r.str();
  }
  // The value once the estimator has written the point (the mirror follows
  // its own cycle; a loaded machine may take long).
  std::optional<std::string> Written(const std::string& key) {
    std::optional<std::string> value;
    qe::testsupport::waitFor([&] { return (value = Value(key)).has_value(); }, 60s);
    return value;
  }

  std::string tag_ = "measest-daemon-" + qe::testsupport::uniqueTag();
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::unique_ptr<Process> estimator_;
};

TEST_F(PowerEstimator, ReadsTheLocalControlSystemPublishesAndMirrors) {
  std::string server;
  ASSERT_TRUE(qe::testsupport::connectTestRedis(server, redis_));

  auto opcua = std::make_unique<OpcUaServer>();
  const int opcuaPort = opcua->WaitReady();
  ASSERT_GT(opcuaPort, 0) << "the OPC UA test server did not start: " << opcua->Output();

  const std::string svTopic = "yrk.ps://127.0.0.1:" + std::to_string(qe::testsupport::freePort()) + "/power_sv";
  const std::string measTopic = "yrk.ps://127.0.0.1:" + std::to_string(qe::testsupport::freePort()) + "/power_meas";
  const int reqPort = qe::testsupport::freePort();
  TopicCollector<qeif::PowerSv> svs(svTopic);
  TopicCollector<qelcsif::PowerMeasurements> meas(measTopic);
  estimator_ = std::make_unique<Process>(std::vector<std::string>{
      "qePowerEst", "--rimo", server,                                                 //
      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(reqPort) + "/",  //
      "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",                         //
      "-s", "cfg/estimate/opcua/endpoint=opc.ps://127.0.0.1:" + std::to_string(opcuaPort) + "/",  //
      "-s", "cfg/pub/endpoint/power_sv=" + svTopic,                                   //
      "-s", "cfg/pub/endpoint/power_meas=" + measTopic,                               //
      "-s", "cfg/estimate/period_ms=100",                                             //
      "-s", "cfg/updaterimo/period_ms=100"});
  // The service answers once the daemon runs.
  std::string state;
  qe::testsupport::waitFor([&] { return (state = QeCmd(reqPort, "GetState")).rfind("On/", 0) == 0; }, 60s);
  ASSERT_EQ(state, "On/NotOperational/NotReady") << estimator_->out() << estimator_->err();
  EXPECT_EQ(QeCmd(reqPort, "Init"), "OK");
  EXPECT_EQ(QeCmd(reqPort, "Enable"), "OK");
  EXPECT_EQ(QeCmd(reqPort, "GetState"), "On/Operational");

  // Samples of successful reads: the fixed state, quality, a small age; the
  // published measurement is 0.0.
  const long good = svs.WaitFor(0, [](const qeif::PowerSv& s) { return s.getQuality(); }, 20s);
  ASSERT_GE(good, 0) << estimator_->out();
  const qeif::PowerSv s = svs.Samples()[good];
  EXPECT_EQ(s.getState(), "NotOperational::Error");
  EXPECT_EQ(s.getMessage(), "OK");
  EXPECT_LT(s.getAge(), 1.0);
  ASSERT_GE(meas.WaitFor(0, [](const qelcsif::PowerMeasurements&) { return true; }, 10s), 0);
  for (const auto& sample : meas.Samples()) EXPECT_EQ(sample.getValue(), 0.0);

  // The mirror: the state variable, the value read (the server's cycle
  // counter, above 0), the cycle time with its pause.
  std::optional<std::string> counter;
  qe::testsupport::waitFor(
      [&] {
        counter = Value("mon/estimate/lcs/power/bha1_overtemperature");
        return counter && std::stod(*counter) > 0.0;
      },
      60s);
  ASSERT_TRUE(counter.has_value());
  EXPECT_GT(std::stod(*counter), 0.0);
  EXPECT_EQ(Written("mon/estimate/sv/power/state"), "NotOperational::Error");
  EXPECT_TRUE(Written("mon/estimate/sv/power/quality").has_value());
  EXPECT_LT(std::stod(Written("mon/estimate/sv/power/age").value_or("nan")), 1.0);
  EXPECT_GE(std::stod(Written("mon/estimate/stats/power/cycle_time").value_or("nan")), 0.1);
  EXPECT_EQ(Written("cfg/estimate/period_ms"), "100");
  EXPECT_EQ(Written("cfg/pub/endpoint/power_sv"), svTopic);

  // The local control system goes away: the estimator goes on publishing,
  // with quality false and the age of a read at time 0.
  opcua.reset();
  const std::size_t before = svs.Count();
  const long failed = svs.WaitFor(before, [](const qeif::PowerSv& x) { return !x.getQuality(); }, 20s);
  ASSERT_GE(failed, 0) << "no sample of a failed read";
  EXPECT_GT(svs.Samples()[failed].getAge(), 1.6e9);
  EXPECT_EQ(svs.Samples()[failed].getState(), "NotOperational::Error");
  EXPECT_EQ(QeCmd(reqPort, "GetState"), "On/Operational");

  ASSERT_TRUE(estimator_->terminate(60s));
  EXPECT_EQ(estimator_->exitStatus(), 0) << estimator_->err();
}

}  // namespace
}  // namespace qe::measest::test
