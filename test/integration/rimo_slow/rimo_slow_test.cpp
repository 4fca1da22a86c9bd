// Daemons as processes against a live-value database that answers, only
// slowly: every reply of the test's Redis server reaches them late through a
// delaying proxy of the test's own (a pipelined batch of replies costs one
// delay, as on a distant or overloaded server).
//
//   - A command's reply and a stop never wait for the store beyond one
//     time-out ("cfg/rimo_conn_timeout", 2 s): with every reply 0.2 s, 0.5 s
//     and 1.5 s late, Disable, Enable, Reset, Init and GetState answer within
//     3 s and Exit or SIGTERM ends the process within 4 s; the latest state
//     still reaches the store.
//   - Exit is answered within a second, right after an Enable too, when the
//     activities have just begun a cycle of 1.5 s: the end's work (their
//     last cycles, the state "Off", the outbox's end) comes after the reply.
//   - The live values stay as fresh as the store allows: a 250 ms update
//     period still writes about every period at 0.2 s per reply.
//   - A slow store is said once (WARN) and its recovery once (INFO).
//   - The track pair started on a store 0.2 s away makes its points
//     together: the states within 20 s, every point within 30 s, the values
//     of each cycle stored seconds fresh, a Disable and an Enable stored
//     within 5 s.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>
#include <qe/testsupport/delayProxy.hpp>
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
using qe::testsupport::waitFor;
namespace rr = kor::rimo::redis;
using Clock = std::chrono::steady_clock;

// What a slow store may cost at most: replies within 3 s, the process gone
// within 4 s, with the daemons' default 2 s time-out. Exit is answered
// within a second (the caller's default wait is 3 s).
constexpr auto kReplyBound = 3s;
constexpr auto kEndBound = 4s;
constexpr auto kExitReplyBound = 1s;

enum class Needs { OpcUa, Nothing, Simulator };

struct DaemonCase {
  std::string program;
  std::string module;       // "altctr"
  std::string word;         // the unit word of its endpoint keys
  Needs needs;
  std::string operational;  // GetState after Enable
  // Registers "cfg/updaterimo/period_ms", the period of its update activity
  // (DEBUG "ActivityUpdateRimo started." on "<module>.ActivityUpdateRimo"
  // right before its set-up and the pause of its first cycle).
  bool hasUpdatePeriod;
};

struct SlowCase {
  DaemonCase daemon;
  std::chrono::milliseconds delay;
  bool endWithSignal;  // SIGTERM, else Exit
  // "cfg/updaterimo/period_ms" of a daemon that has it: an activity's stop
  // waits for the cycle it is in, its pause of one period included.
  std::chrono::milliseconds updatePeriod = 250ms;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
  *os << c.daemon.program << " " << c.delay.count() << " ms, update period " << c.updatePeriod.count() << " ms";
}

std::string CaseName(const ::testing::TestParamInfo<SlowCase>& info) {
  return info.param.daemon.program + "_" + std::to_string(info.param.delay.count()) + "ms" +
         (info.param.updatePeriod == 250ms ? "" : "_period" + std::to_string(info.param.updatePeriod.count()) + "ms");
}

const DaemonCase kTrackEst{"qeTrackEst", "trackest", "track", Needs::Simulator, "On/Operational", true};
const DaemonCase kTrackCtr{"qeTrackCtr", "trackctr", "track", Needs::Nothing, "On/Operational/Idle", true};
const DaemonCase kPowerEst{"qePowerEst", "powerest", "power", Needs::OpcUa, "On/Operational", true};
const DaemonCase kAltCtr{"qeAltCtr", "altctr", "alt", Needs::Nothing, "On/Operational", false};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class SlowStoreBase {
 protected:
  void SetUpBase() {
    unlinkFixedSegments();
    std::string server;
    ASSERT_TRUE(qe::testsupport::connectTestRedis(server, db_));
    const rr::ServerAddress address = rr::ParseAddress(server);
    proxy_ = std::make_unique<qe::testsupport::DelayProxy>(address.host, address.port);
  }
  void TearDownBase() {
    client_.reset();
    daemon_.reset();
    simulator_.reset();
    proxy_.reset();
    unlinkFixedSegments();
    qe::testsupport::deleteTaggedQuietly(db_.get(), tag_);
  }

  static int OpcUaPort() {
    if (!opcua_) {
      opcua_ = std::make_unique<qe::testsupport::OpcUaServer>();
      opcuaPort_ = opcua_->WaitReady();
    }
    return opcuaPort_;
  }

  // Starts the daemon against the proxy (and what it needs besides).
  void Start(const DaemonCase& c, int updatePeriodMs) {
    if (c.needs == Needs::OpcUa) {
      ASSERT_GT(OpcUaPort(), 0) << "the OPC UA test server did not start";
    }
    if (c.needs == Needs::Simulator) {
      simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
      ASSERT_TRUE(waitFor([] { return segmentExists("AzAlt_Cmd"); }, 5s)) << simulator_->err();
    }
    const int reqPort = freePort();
    std::vector<std::string> args = {c.program, "--rimo", proxy_->address(),
                                     "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
                                     "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(reqPort) + "/"};
    const auto set = [&](const std::string& key, const std::string& value) {
      args.push_back("-s");
      args.push_back(key + "=" + value);
    };
    if (c.hasUpdatePeriod) set("cfg/updaterimo/period_ms", std::to_string(updatePeriodMs));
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
    // Every line reaches the file when it is written, whatever the
    // daemon's default.
    set("cfg/log_properties", logProperties_.path());
    daemon_ = std::make_unique<Process>(args);
    client_ = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + std::to_string(reqPort) + "/",
                                                      kor::vux::rr::qos::ReplyTime(15000));
    module_ = c.module;
  }

  struct Timed {
    std::string text;
    Clock::duration took{};
  };
  Timed Std(const std::string& op) {
    Timed t;
    const auto start = Clock::now();
    try {
      const auto reply = client_->call("StdCmds", op, {}, std::chrono::milliseconds(15000));
      t.text = reply.status == kor::vux::rr::Reply::Status::Ok ? reply.text : "ERROR: " + reply.text;
    } catch (const std::exception& e) {
      t.text = std::string("no reply: ") + e.what();
    }
    t.took = Clock::now() - start;
    return t;
  }

  std::optional<std::string> Text(const std::string& key) {
    try {
      auto r = db_->Command({"HGET", "rimo:val:/it/" + tag_ + "/" + module_ + "/" + key, "text"});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string Log() const { return daemon_ ? daemon_->out() + daemon_->err() : std::string(); }

  static inline std::unique_ptr<qe::testsupport::OpcUaServer> opcua_;
  static inline int opcuaPort_ = 0;

  qe::testsupport::TempFile logProperties_{
      "log4cplus.rootLogger=INFO, console\n"
      "log4cplus.logger.pov=ERROR\n"
      "log4cplus.logger.pov.sm=ERROR\n"
      "log4cplus.logger.trackest.ActivityUpdateRimo=DEBUG\n"
      "log4cplus.logger.trackctr.ActivityUpdateRimo=DEBUG\n"
      "log4cplus.logger.powerest.ActivityUpdateRimo=DEBUG\n"
      "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
      "log4cplus.appender.console.ImmediateFlush=true\n"
      "log4cplus.appender.console.layout=log4cplus::PatternLayout\n"
      "log4cplus.appender.console.layout.ConversionPattern=%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n\n",
      "qe-slow-log"};
  std::string tag_ = "slow-" + qe::testsupport::uniqueTag();
  std::string module_;
  std::unique_ptr<rr::RedisClient> db_;
  std::unique_ptr<qe::testsupport::DelayProxy> proxy_;
  std::unique_ptr<Process> simulator_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<kor::vux::rr::Client> client_;
};

class SlowStore : public SlowStoreBase, public ::testing::TestWithParam<SlowCase> {
 protected:
  void SetUp() override { SetUpBase(); }
  void TearDown() override { TearDownBase(); }
  static void TearDownTestSuite() { opcua_.reset(); }
};

// The daemon starts on a store that answers at once, then every reply turns
// late: each command's reply stays within the bound, and so does the end.
TEST_P(SlowStore, CommandsAndTheEndWaitAtMostOneTimeOut) {
  const SlowCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.daemon, static_cast<int>(c.updatePeriod.count())));
  ASSERT_TRUE(waitFor([&] { return Std("GetState").text == "On/NotOperational/NotReady"; }, 20s)) << Log();
  ASSERT_EQ(Std("Init").text, "OK") << Log();
  ASSERT_EQ(Std("Enable").text, "OK") << Log();
  // The first state follows the creation of every point the daemon writes
  // (a few round trips each): on a busy machine that takes a while.
  ASSERT_TRUE(waitFor([&] { return Text("mon/state") == c.daemon.operational; }, 30s)) << Log();

  proxy_->setDelay(c.delay);
  // The update activity meets the slow store first.
  std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(3 * c.delay, 750ms));

  struct Step {
    const char* op;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"Disable", "OK"}, {"GetState", "On/NotOperational/Ready"}, {"Enable", "OK"}, {"GetState", c.daemon.operational},
      {"Reset", "OK"},   {"GetState", "On/NotOperational/NotReady"}, {"Init", "OK"}, {"Enable", "OK"},
      {"GetState", c.daemon.operational},
  };
  std::string figures;
  for (const Step& step : steps) {
    const Timed t = Std(step.op);
    EXPECT_EQ(t.text, step.expected) << step.op << "\n" << Log();
    EXPECT_LT(t.took, kReplyBound) << step.op << " took " << Seconds(t.took) << " s";
    char line[96];
    std::snprintf(line, sizeof line, " %s %.3f s", step.op, Seconds(t.took));
    figures += line;
  }
  std::printf("%s, replies %lld ms late:%s\n", c.daemon.program.c_str(), static_cast<long long>(c.delay.count()),
              figures.c_str());

  // Not lost: the latest state reaches the store when it can.
  EXPECT_TRUE(waitFor([&] { return Text("mon/state") == c.daemon.operational; }, 10s))
      << Text("mon/state").value_or("(none)") << "\n" << Log();

  // The end comes right after an Enable, once the update activity has
  // started: its first cycle begins with a pause of one update period.
  const std::string started = "ActivityUpdateRimo started.";
  const std::size_t startsBefore = Count(Log(), started);
  for (const char* op : {"Disable", "Enable"}) {
    const Timed t = Std(op);
    EXPECT_EQ(t.text, "OK") << op << "\n" << Log();
    EXPECT_LT(t.took, kReplyBound) << op << " took " << Seconds(t.took) << " s";
  }
  if (c.daemon.hasUpdatePeriod) {
    ASSERT_TRUE(waitFor([&] { return Count(Log(), started) > startsBefore; }, 10s)) << Log();
  }
  const auto start = Clock::now();
  if (c.endWithSignal) {
    daemon_->signal(SIGTERM);
  } else {
    const Timed exit = Std("Exit");
    EXPECT_EQ(exit.text, "OK");
    EXPECT_LT(exit.took, kExitReplyBound) << "Exit took " << Seconds(exit.took) << " s";
    std::printf("%s, replies %lld ms late: Exit answered after %.3f s\n", c.daemon.program.c_str(),
                static_cast<long long>(c.delay.count()), Seconds(exit.took));
  }
  ASSERT_TRUE(daemon_->waitExit(15s)) << Log();
  const auto ended = Clock::now() - start;
  EXPECT_LT(ended, kEndBound) << "the daemon ended " << Seconds(ended) << " s after "
                              << (c.endWithSignal ? "SIGTERM" : "Exit");
  EXPECT_EQ(daemon_->exitStatus(), 0) << Log();
  std::printf("%s, replies %lld ms late: gone %.3f s after %s\n", c.daemon.program.c_str(),
              static_cast<long long>(c.delay.count()), Seconds(ended), c.endWithSignal ? "SIGTERM" : "Exit");
}

INSTANTIATE_TEST_SUITE_P(
    FourDaemons, SlowStore,
    ::testing::Values(SlowCase{kTrackEst, 200ms, false}, SlowCase{kTrackEst, 1500ms, true},
                      SlowCase{kTrackCtr, 200ms, true}, SlowCase{kTrackCtr, 1500ms, false},
                      SlowCase{kPowerEst, 200ms, false}, SlowCase{kPowerEst, 1500ms, true},
                      SlowCase{kAltCtr, 200ms, true}, SlowCase{kAltCtr, 1500ms, false},
                      SlowCase{kTrackEst, 500ms, false, 1500ms}, SlowCase{kTrackCtr, 500ms, false, 1500ms}),
    CaseName);

class SlowFromTheStart : public SlowStoreBase, public ::testing::Test {
 protected:
  void SetUp() override { SetUpBase(); }
  void TearDown() override { TearDownBase(); }
};

// A daemon that starts on a store whose replies are 1.5 s late: its points
// are still to be made when the commands come, and the commands do not wait
// for that.
TEST_F(SlowFromTheStart, CommandsDoNotWaitForThePointsToBeMade) {
  proxy_->setDelay(1500ms);
  ASSERT_NO_FATAL_FAILURE(Start(kAltCtr, 250));
  ASSERT_TRUE(waitFor([&] { return Std("GetState").text == "On/NotOperational/NotReady"; }, 20s)) << Log();
  for (const char* op : {"GetState", "Init", "Enable", "GetState", "Disable", "Enable"}) {
    const Timed t = Std(op);
    EXPECT_EQ(t.text.rfind("ERROR", 0), std::string::npos) << op << ": " << t.text;
    EXPECT_LT(t.took, kReplyBound) << op << " took " << Seconds(t.took) << " s";
  }
  const auto start = Clock::now();
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->waitExit(15s)) << Log();
  const auto ended = Clock::now() - start;
  EXPECT_LT(ended, kEndBound) << "the daemon ended " << Seconds(ended) << " s after SIGTERM\n" << Log();
  EXPECT_EQ(daemon_->exitStatus(), 0) << Log();
}

class SlowStoreUpdates : public SlowStoreBase, public ::testing::Test {
 protected:
  void SetUp() override { SetUpBase(); }
  void TearDown() override {
    opcua_.reset();
    TearDownBase();
  }
};

// The track estimator with a 250 ms update period: at 0.2 s per reply its
// points are still written about every period (one pipelined round trip per
// cycle), not once per 23 round trips. Then the replies turn 1.5 s late:
// one WARN says so, and one INFO when they are in time again.
TEST_F(SlowStoreUpdates, ValuesStayFreshAndASlowStoreIsSaidOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(kTrackEst, 250));
  ASSERT_TRUE(waitFor([&] { return Std("GetState").text == "On/NotOperational/NotReady"; }, 20s)) << Log();
  ASSERT_EQ(Std("Init").text, "OK");
  ASSERT_EQ(Std("Enable").text, "OK");
  const std::string point = "mon/estimate/stats/track/cycle_time";
  ASSERT_TRUE(waitFor([&] { return Text(point).has_value() && Text("mon/state") == "On/Operational"; }, 30s)) << Log();

  // Every write of the point is announced on its channel (straight from the
  // server, not through the proxy).
  const std::string channel = "rimo:ann:/it/" + tag_ + "/trackest/" + point;
  rr::Subscriber announcements(db_->address(), {channel});
  const auto window = 5s;
  const auto countUpdates = [&] {
    while (announcements.Next(0ms)) {
    }
    const auto until = Clock::now() + window;
    int n = 0;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (announcements.Next(std::max(left, 1ms))) ++n;
    }
    return n;
  };
  const int inTime = countUpdates();
  proxy_->setDelay(200ms);
  std::this_thread::sleep_for(1s);
  const int updates = countUpdates();
  std::printf("qeTrackEst, period 250 ms: %d updates of %s in %.0f s with replies in time, %d with replies 200 ms late\n",
              inTime, point.c_str(), Seconds(window), updates);
  // Fresh as with replies in time, give or take what a busy machine costs
  // (20 periods in the window on an idle machine; what this machine managed
  // is the reference); a cycle of one round trip per point would give about
  // 1.
  EXPECT_GE(4 * updates, inTime);
  EXPECT_EQ(Count(Log(), "is slow"), 0u) << "0.2 s is under the slow threshold (a quarter of 2 s)";

  // A machine busy enough to hold a reply past the time-out may already have
  // said "does not answer" and "answers in time again" once; what follows is
  // counted from here.
  const std::size_t backBefore = Count(Log(), "answers in time again");
  proxy_->setDelay(1500ms);
  ASSERT_TRUE(waitFor([&] { return Count(Log(), "is slow") >= 1; }, 10s)) << Log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(Log(), "is slow"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "answers in time again"), backBefore) << Log();
  proxy_->setDelay(0ms);
  ASSERT_TRUE(waitFor([&] { return Count(Log(), "answers in time again") >= backBefore + 1; }, 10s)) << Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Count(Log(), "is slow"), 1u);
  EXPECT_EQ(Count(Log(), "answers in time again"), backBefore + 1) << Log();
  const std::regex warn("WARN.*is slow|is slow.*WARN");
  const std::regex info("INFO.*answers in time again|answers in time again.*INFO");
  EXPECT_TRUE(std::regex_search(Log(), warn)) << Log();
  EXPECT_TRUE(std::regex_search(Log(), info)) << Log();
  EXPECT_EQ(Std("Exit").text, "OK");
  EXPECT_TRUE(daemon_->waitExit(10s));
}

// The track pair started on a store whose every reply comes 0.2 s late:
// both daemons started with -a, the controller given a Preset. Their points
// are made together (a few round trips for all of them, not several for
// each in turn), so within seconds of the start the store holds every point
// that a start on a store without delay makes, and the states; the values
// they write each cycle are stored as they come, never seconds behind; and
// a Disable and Enable of the controller reach the store within a few round
// trips. A start on the store without delay, just before, gives the points.
//
// QE_SLOW_STORE_DELAY_MS (a number of milliseconds) runs it with another
// delay, for measurements by hand: the start is then followed for the whole
// 30 s; the bounds hold for 0.2 s.
class SlowTrackPair : public SlowStoreBase, public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpBase();
    simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
    ASSERT_TRUE(waitFor([] { return segmentExists("AzAlt_Cmd"); }, 5s)) << simulator_->err();
  }
  void TearDown() override {
    StopPair();
    TearDownBase();
  }

  struct Daemon {
    std::unique_ptr<Process> process;
    std::unique_ptr<kor::vux::rr::Client> client;
  };

  // Starts the estimator and the controller with -a under `tag`, through
  // the proxy, and gives the controller its Preset once it is operational.
  void StartPair(const std::string& tag) {
    const auto start = [&](const std::string& program, std::vector<std::string> extra) {
      const int reqPort = freePort();
      std::vector<std::string> args = {program, "--rimo", proxy_->address(), "-a",
                                       "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag + "/",
                                       "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(reqPort) + "/",
                                       "-s", "cfg/updaterimo/period_ms=250",
                                       "-s", "cfg/log_properties=" + logProperties_.path()};
      args.insert(args.end(), extra.begin(), extra.end());
      Daemon d;
      d.process = std::make_unique<Process>(args);
      d.client = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + std::to_string(reqPort) + "/",
                                                        kor::vux::rr::qos::ReplyTime(15000));
      return d;
    };
    estimator_ = start("qeTrackEst", {"-s", "cfg/pub/endpoint/track_sv=" + loopbackEndpoint("yrk.ps", "track_sv")});
    controller_ = start("qeTrackCtr",
                        {"-s", "cfg/pub/endpoint/track_targ=" + loopbackEndpoint("yrk.ps", "track_target")});
    ASSERT_TRUE(waitFor([&] { return Call(controller_, "StdCmds", "GetState") == "On/Operational/Idle"; }, 20s))
        << PairLog();
    // A star near the south pole, always about 25 degrees high at the site.
    ASSERT_EQ(Call(controller_, "TrackCmds", "Preset",
                   kor::vux::rr::Arguments{kor::vux::rr::Record{{"ra", 0.0}, {"dec", -1.55}, {"epoch", std::string("J2000")}}}),
              "OK")
        << PairLog();
  }
  void StopPair() {
    for (Daemon* d : {&controller_, &estimator_}) {
      d->client.reset();
      if (d->process) d->process->terminate(10s);
      d->process.reset();
    }
  }

  std::string Call(Daemon& d, const std::string& service, const std::string& op,
                   const kor::vux::rr::Arguments& args = {}) {
    try {
      const auto reply = d.client->call(service, op, args, std::chrono::milliseconds(15000));
      return reply.status == kor::vux::rr::Reply::Status::Ok ? reply.text : "ERROR: " + reply.text;
    } catch (const std::exception& e) {
      return std::string("no reply: ") + e.what();
    }
  }

  std::string PairLog() const {
    std::string out;
    for (const Daemon* d : {&estimator_, &controller_}) {
      if (d->process) out += d->process->out() + d->process->err();
    }
    return out;
  }

  // The points stored under `tag`, by module and key ("trackest/mon/state").
  std::set<std::string> Points(const std::string& tag) {
    std::set<std::string> out;
    const std::string prefix = "rimo:val:/it/" + tag + "/";
    try {
      auto keys = db_->Checked({"KEYS", prefix + "*"});
      for (std::size_t i = 0; i < keys.size(); ++i) out.insert(rr::Reply::str(keys.element(i)).substr(prefix.size()));
    } catch (const std::exception&) {
    }
    return out;
  }
  std::optional<std::string> Field(const std::string& tag, const std::string& point, const char* field) {
    try {
      auto r = db_->Command({"HGET", "rimo:val:/it/" + tag + "/" + point, field});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // How old the stored value of `point` is (its time stamp against this
  // host's clock), or none when it is not stored.
  std::optional<double> Age(const std::string& tag, const std::string& point) {
    const auto ts = Field(tag, point, "ts");
    if (!ts) return std::nullopt;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<double>(now - std::stoll(*ts)) / 1e9;
  }

  Daemon estimator_, controller_;
};

TEST_F(SlowTrackPair, ThePointsAreMadeWithinSecondsAndTheValuesStayFresh) {
  const char* setting = std::getenv("QE_SLOW_STORE_DELAY_MS");
  const auto delay = std::chrono::milliseconds(setting != nullptr ? std::atoll(setting) : 200);
  // Values written each cycle: the estimator's track and the controller's
  // commanded position.
  const std::vector<std::string> cyclic = {"trackest/mon/estimate/stats/track/cycle_time",
                                           "trackest/mon/estimate/sv/track/target_alt", "trackctr/mon/alt"};

  // The reference: what a start on a store without delay makes, once the
  // points stop coming.
  const std::string quick = tag_ + "-quick";
  ASSERT_NO_FATAL_FAILURE(StartPair(quick));
  std::set<std::string> reference;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto now = Points(quick);
        const bool stable = now.size() > 20 && now == reference &&
                            std::all_of(cyclic.begin(), cyclic.end(), [&](const auto& p) { return now.count(p) > 0; });
        reference = now;
        if (!stable) std::this_thread::sleep_for(1500ms);
        return stable;
      },
      60s, 0ms))
      << PairLog();
  StopPair();
  qe::testsupport::deleteTaggedQuietly(db_.get(), quick);

  // The same start on the slow store.
  proxy_->setDelay(delay);
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartPair(tag_));
  // Followed until the states and every point are stored (measuring by
  // hand: for the whole 30 s, for the figures at +20 s and +30 s).
  const bool measuring = setting != nullptr;
  std::optional<double> estState, ctrState;
  std::size_t at20 = 0, atEnd = 0;
  std::optional<double> complete;
  double followed = 0;
  for (auto now = Clock::now(); now - start < 30s; now = Clock::now()) {
    const double t = Seconds(now - start);
    if (!estState && Field(tag_, "trackest/mon/state", "text")) estState = t;
    if (!ctrState && Field(tag_, "trackctr/mon/state", "text")) ctrState = t;
    const auto stored = Points(tag_);
    const std::size_t made = static_cast<std::size_t>(std::count_if(
        reference.begin(), reference.end(), [&](const std::string& p) { return stored.count(p) > 0; }));
    if (t <= 20) at20 = made;
    atEnd = made;
    followed = t;
    if (!complete && made == reference.size()) complete = t;
    if (!measuring && complete && estState && ctrState) break;
    std::this_thread::sleep_for(100ms);
  }
  // The oldest of the values written each cycle (none while one of them is
  // not stored at all), once they are fresh or at +30 s.
  const auto oldestCyclic = [&] {
    std::optional<double> oldest = 0.0;
    for (const auto& point : cyclic) {
      const auto age = Age(tag_, point);
      oldest = age && oldest ? std::optional<double>(std::max(*oldest, *age)) : std::nullopt;
    }
    return oldest;
  };
  std::optional<double> oldest = oldestCyclic();
  for (auto now = Clock::now(); now - start < 30s && !(oldest && *oldest <= 3.0); now = Clock::now()) {
    std::this_thread::sleep_for(100ms);
    oldest = oldestCyclic();
  }
  followed = std::max(followed, Seconds(Clock::now() - start));
  std::vector<std::string> missing;
  const auto stored = Points(tag_);
  for (const auto& p : reference) {
    if (stored.count(p) == 0) missing.push_back(p);
  }

  // A Disable and an Enable of the controller, as the store sees them.
  const auto stateStored = [&](const std::string& state) -> std::optional<double> {
    const auto from = Clock::now();
    if (!waitFor([&] { return Field(tag_, "trackctr/mon/state", "text") == state; }, 60s, 20ms)) return std::nullopt;
    return Seconds(Clock::now() - from);
  };
  EXPECT_EQ(Call(controller_, "StdCmds", "Disable"), "OK");
  const auto disabled = stateStored("On/NotOperational/Ready");
  EXPECT_EQ(Call(controller_, "StdCmds", "Enable"), "OK");
  const auto enabled = stateStored("On/Operational/Idle");

  const auto figure = [](const std::optional<double>& s) {
    char text[32];
    if (s) {
      std::snprintf(text, sizeof text, "%.1f s", *s);
    } else {
      std::snprintf(text, sizeof text, "not stored");
    }
    return std::string(text);
  };
  std::printf("track pair, replies %lld ms late: %zu of %zu points at +20 s, %zu at +%.0f s, all at %s; mon/state "
              "stored at %s (estimator) and %s (controller); cyclic values %s old at +%.0f s; controller's state "
              "stored %s after Disable, %s after Enable\n",
              static_cast<long long>(delay.count()), at20, reference.size(), atEnd, followed,
              figure(complete).c_str(), figure(estState).c_str(), figure(ctrState).c_str(), figure(oldest).c_str(),
              followed, figure(disabled).c_str(), figure(enabled).c_str());

  EXPECT_TRUE(estState && *estState <= 20) << figure(estState);
  EXPECT_TRUE(ctrState && *ctrState <= 20) << figure(ctrState);
  EXPECT_TRUE(missing.empty()) << missing.size() << " points missing at +30 s, the first " << missing.front();
  EXPECT_TRUE(oldest && *oldest <= 3.0) << "the values written each cycle are " << figure(oldest) << " old";
  EXPECT_TRUE(disabled && *disabled <= 5) << figure(disabled);
  EXPECT_TRUE(enabled && *enabled <= 5) << figure(enabled);
}

}  // namespace
