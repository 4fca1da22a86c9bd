// Every estimator and controller started once as a process: its standard
// command service answers, Init and Enable bring it to Operational, Exit
// ends it with status 0. A broken state chart, configuration file or
// start-up of any one of them fails here.
//
// The measurement estimators read the OPC UA test server, the track
// estimator and controller the fixed segments of qeProfiSim; all of them
// write below a database prefix of this run's own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/fixedSegments.hpp>
#include <qe/testsupport/opcuaServer.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::freePort;
using qe::testsupport::loopbackEndpoint;
using qe::testsupport::Process;
using qe::testsupport::segmentExists;
using qe::testsupport::unlinkFixedSegments;

// What a daemon needs besides its command service.
enum class Needs { OpcUa, Nothing, FixedSegments };

struct DaemonCase {
  std::string program;      // "qeAltEst"
  std::string word;         // the unit word of its endpoint keys: "alt"
  Needs needs;
  std::string operational;  // the state GetState reports after Enable
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.program; }
std::string CaseName(const ::testing::TestParamInfo<DaemonCase>& info) { return info.param.program; }

const std::vector<DaemonCase> kDaemons = {
    {"qePowerEst", "power", Needs::OpcUa, "On/Operational"},
    {"qeM5PosEst", "m5pos", Needs::OpcUa, "On/Operational"},
    {"qeAuxEst", "aux", Needs::OpcUa, "On/Operational"},
    {"qeAzEst", "az", Needs::OpcUa, "On/Operational"},
    {"qeAltEst", "alt", Needs::OpcUa, "On/Operational"},
    {"qeM1crEst", "m1cr", Needs::OpcUa, "On/Operational"},
    {"qeFlEst", "fl", Needs::OpcUa, "On/Operational"},
    {"qeAltCtr", "alt", Needs::Nothing, "On/Operational"},
    {"qeAzCtr", "az", Needs::Nothing, "On/Operational"},
    {"qeFlCtr", "fl", Needs::Nothing, "On/Operational"},
    {"qeM5PosCtr", "m5pos", Needs::Nothing, "On/Operational"},
    {"qePowerCtr", "power", Needs::Nothing, "On/Operational"},
    {"qeAuxCtr", "aux", Needs::Nothing, "On/Operational"},
    {"qeTrackEst", "track", Needs::FixedSegments, "On/Operational"},
    // The track controller's Operational state has its own sub-states; it
    // starts in Idle.
    {"qeTrackCtr", "track", Needs::FixedSegments, "On/Operational/Idle"},
};

// "OK" or the reply's text; "ERROR: " and the text of an error reply;
// "TIMEOUT" when nothing came back.
std::string Text(const kor::vux::rr::Reply& reply) {
  using Status = kor::vux::rr::Reply::Status;
  if (reply.status == Status::Ok) return reply.text;
  if (reply.status == Status::Error) return "ERROR: " + reply.text;
  return "TIMEOUT";
}

class DaemonStartUp : public ::testing::TestWithParam<DaemonCase> {
 protected:
  static void SetUpTestSuite() { unlinkFixedSegments(); }
  static void TearDownTestSuite() {
    opcua_.reset();
    unlinkFixedSegments();
  }

  void SetUp() override { ASSERT_TRUE(qe::testsupport::connectTestRedis(redisServer_, redis_)); }
  void TearDown() override {
    daemon_.reset();
    simulator_.reset();
    unlinkFixedSegments();
    qe::testsupport::deleteTaggedQuietly(redis_.get(), tag_);
  }

  // The OPC UA test server, started once for the estimators of the suite.
  static int OpcUaPort() {
    if (!opcua_) {
      opcua_ = std::make_unique<qe::testsupport::OpcUaServer>();
      opcuaPort_ = opcua_->WaitReady();
    }
    return opcuaPort_;
  }

  // The command line: the daemon's own endpoints on free loopback ports,
  // the test's database below a prefix of its own.
  std::vector<std::string> Arguments(const DaemonCase& c) {
    std::vector<std::string> args = {c.program,
                                     "--rimo",
                                     redisServer_,
                                     "-s",
                                     "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
                                     "-s",
                                     "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(reqPort_) + "/"};
    const auto set = [&](const std::string& key, const std::string& value) {
      args.push_back("-s");
      args.push_back(key + "=" + value);
    };
    if (c.program == "qeTrackEst") {
      set("cfg/pub/endpoint/track_sv", loopbackEndpoint("yrk.ps", "track_sv"));
    } else if (c.program == "qeTrackCtr") {
      set("cfg/pub/endpoint/track_targ", loopbackEndpoint("yrk.ps", "track_target"));
    } else if (c.needs == Needs::OpcUa) {
      set("cfg/estimate/opcua/endpoint", "opc.ps://127.0.0.1:" + std::to_string(OpcUaPort()) + "/");
      set("cfg/pub/endpoint/" + c.word + "_meas", loopbackEndpoint("yrk.ps", c.word + "_meas"));
      set("cfg/pub/endpoint/" + c.word + "_sv", loopbackEndpoint("yrk.ps", c.word + "_sv"));
    } else {
      set("cfg/sub/endpoint/" + c.word + "_sv", loopbackEndpoint("yrk.ps", c.word + "_sv"));
    }
    return args;
  }

  std::string Log() const { return daemon_ ? daemon_->out() + daemon_->err() : std::string(); }

  // The reply time is a limit for a failure, generous for a loaded machine
  // (a command may wait on a slow store for up to its time-out).
  std::string Std(kor::vux::rr::Client& client, const std::string& operation,
                  std::chrono::milliseconds replyTime = 30s) {
    return Text(client.call("StdCmds", operation, {}, replyTime));
  }

  static inline std::unique_ptr<qe::testsupport::OpcUaServer> opcua_;
  static inline int opcuaPort_ = 0;

  std::string tag_ = "startup-" + qe::testsupport::uniqueTag();
  int reqPort_ = freePort();
  std::string redisServer_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::unique_ptr<Process> simulator_;
  std::unique_ptr<Process> daemon_;
};

TEST_P(DaemonStartUp, InitEnableGetStateExit) {
  const DaemonCase& c = GetParam();
  if (c.needs == Needs::OpcUa) {
    ASSERT_GT(OpcUaPort(), 0) << "the OPC UA test server did not start: " << (opcua_ ? opcua_->Output() : "");
  }
  if (c.needs == Needs::FixedSegments) {
    simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
    ASSERT_TRUE(qe::testsupport::waitFor([] { return segmentExists("AzAlt_Cmd"); }, 30s)) << simulator_->err();
  }

  daemon_ = std::make_unique<Process>(Arguments(c));
  kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + std::to_string(reqPort_) + "/",
                              kor::vux::rr::qos::ReplyTime(2000));
  // The service answers once the daemon runs.
  std::string state;
  qe::testsupport::waitFor(
      [&] { return (state = Std(client, "GetState")).rfind("On/", 0) == 0 || !daemon_->running(); }, 60s);
  ASSERT_EQ(state, "On/NotOperational/NotReady") << Log();

  EXPECT_EQ(Std(client, "Init"), "OK") << Log();
  EXPECT_EQ(Std(client, "Enable"), "OK") << Log();
  EXPECT_EQ(Std(client, "GetState"), c.operational) << Log();

  // Exit answers at once; the process ends once the activities have ended.
  EXPECT_EQ(Std(client, "Exit"), "OK") << Log();
  ASSERT_TRUE(daemon_->waitExit(60s)) << Log();
  EXPECT_EQ(daemon_->exitStatus(), 0) << Log();
  // main installs this system's rules: the stand-in misses no hook.
  EXPECT_EQ(Log().find("No module start check is installed"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("No destination wrap is installed"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("No refusal record is installed"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(EveryDaemon, DaemonStartUp, ::testing::ValuesIn(kDaemons), CaseName);

// All fifteen daemons at once, each at its default log level, Operational
// for a few seconds with the store up (the keeper looks several times): not
// one ERROR line.
class AllDaemons : public DaemonStartUp {};

TEST_F(AllDaemons, RunTogetherForSecondsWithoutAnErrorLine) {
  ASSERT_GT(OpcUaPort(), 0) << "the OPC UA test server did not start: " << (opcua_ ? opcua_->Output() : "");
  simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
  ASSERT_TRUE(qe::testsupport::waitFor([] { return segmentExists("AzAlt_Cmd"); }, 30s)) << simulator_->err();

  struct Running {
    const DaemonCase* c;
    int port;
    std::unique_ptr<Process> process;
  };
  std::vector<Running> all;
  for (const DaemonCase& c : kDaemons) {
    reqPort_ = freePort();
    auto args = Arguments(c);
    args.push_back("-a");
    all.push_back(Running{&c, reqPort_, std::make_unique<Process>(args)});
  }
  for (Running& r : all) {
    kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + std::to_string(r.port) + "/",
                                kor::vux::rr::qos::ReplyTime(2000));
    std::string state;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state != r.c->operational && r.process->running() && std::chrono::steady_clock::now() < deadline) {
      state = Std(client, "GetState");
      if (state != r.c->operational) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state, r.c->operational) << r.c->program << "\n" << r.process->out() << r.process->err();
  }
  // The keepers look once a second at least; the activities write.
  std::this_thread::sleep_for(4s);
  for (Running& r : all) {
    EXPECT_TRUE(r.process->running()) << r.c->program;
    r.process->signal(SIGTERM);
  }
  for (Running& r : all) {
    EXPECT_TRUE(r.process->waitExit(60s)) << r.c->program;
    const std::string log = r.process->out() + r.process->err();
    std::size_t errors = 0;
    std::string lines;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      if (line.find("ERROR") != std::string::npos) {
        ++errors;
        lines += line + "\n";
      }
      at = end + 1;
    }
    EXPECT_EQ(errors, 0u) << r.c->program << ":\n" << lines;
  }
}

}  // namespace
