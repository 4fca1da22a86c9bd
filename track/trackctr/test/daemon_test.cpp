// qeTrackCtr end to end: qeProfiSim stands in for the fieldbus side, the
// track estimator judges the axes, both daemons are driven with qeCmd over
// their command services, and the controller's mirror is read in Redis.
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/rr/Client.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/trackSvCollector.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace qe::trackctr {
namespace {

using namespace std::chrono_literals;
using qe::testsupport::freePort;
using qe::testsupport::Process;

const std::vector<std::string> kSegments = {"AzAlt_Cmd", "AzAlt_Stat", "WUK_Stat"};

bool SegmentExists(const std::string& name) {
  struct stat st {};
  return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

void UnlinkSegments() {
  for (const auto& s : kSegments) shm_unlink(("/" + s).c_str());
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// qeCmd against a daemon's command service: its standard output, or
// "status N: <standard error>" when it failed.
std::string QeCmd(int port, const std::vector<std::string>& request) {
  // Limits for a failure, generous for a loaded machine.
  std::vector<std::string> args = {"qeCmd", "-t", "30000", "yrk.rr://127.0.0.1:" + std::to_string(port) + "/"};
  args.insert(args.end(), request.begin(), request.end());
  Process cmd(args);
  if (!cmd.waitExit(60s)) return "no exit";
  if (cmd.exitStatus() != 0) return "status " + std::to_string(cmd.exitStatus()) + ": " + Trim(cmd.err());
  return Trim(cmd.out());
}

class TrackControllerDaemon : public ::testing::Test {
 protected:
  void SetUp() override { UnlinkSegments(); }
  void TearDown() override {
    controller_.reset();
    estimator_.reset();
    simulator_.reset();
    qe::testsupport::deleteTaggedQuietly(redis_.get(), tag_);
    UnlinkSegments();
  }

  std::optional<std::string> Value(const std::string& key) {
    try {
      auto r = redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/trackctr/" + key, "text"});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (...) {
      return std::nullopt;
    }
  }

  bool WaitForService(int port) {
    for (int i = 0; i < 100; ++i) {
      if (QeCmd(port, {"StdCmds", "GetState"}).rfind("On/", 0) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string tag_ = "trackctr-" + qe::testsupport::uniqueTag();
  int ctrPort_ = freePort();
  int estPort_ = freePort();
  std::string svTopic_ = "yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_sv";
  std::string targetTopic_ = "yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target";
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::unique_ptr<Process> simulator_, estimator_, controller_;
};

TEST_F(TrackControllerDaemon, PresetIsTrackedStoppedAndTheDaemonEndsCleanly) {
  std::string server;
  ASSERT_TRUE(qe::testsupport::connectTestRedis(server, redis_));
  const std::string prefix = "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/";

  simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
  ASSERT_TRUE(qe::testsupport::waitFor([] { return SegmentExists("AzAlt_Cmd"); }, 30s)) << simulator_->err();

  qe::testsupport::TrackSvCollector collector(svTopic_);
  estimator_ = std::make_unique<Process>(std::vector<std::string>{
      "qeTrackEst", "--rimo", server, "-s", prefix,
      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(estPort_) + "/",
      "-s", "cfg/pub/endpoint/track_sv=" + svTopic_,
      "-s", "cfg/estimate/period_ms=100"});
  controller_ = std::make_unique<Process>(std::vector<std::string>{
      "qeTrackCtr", "--rimo", server, "-s", prefix,
      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(ctrPort_) + "/",
      "-s", "cfg/pub/endpoint/track_targ=" + targetTopic_,
      "-s", "cfg/updaterimo/period_ms=200"});
  ASSERT_TRUE(WaitForService(estPort_)) << estimator_->out() << estimator_->err();
  ASSERT_TRUE(WaitForService(ctrPort_)) << controller_->out() << controller_->err();

  // Track commands are refused until the controller is Operational.
  EXPECT_EQ(QeCmd(ctrPort_, {"TrackCmds", "Preset", "ra=0", "dec=-1.55", "epoch=J2000"}),
            "Request rejected in state On/NotOperational/NotReady");
  for (int p : {estPort_, ctrPort_}) {
    EXPECT_EQ(QeCmd(p, {"StdCmds", "Init"}), "OK");
    EXPECT_EQ(QeCmd(p, {"StdCmds", "Enable"}), "OK");
  }
  EXPECT_EQ(QeCmd(ctrPort_, {"StdCmds", "GetState"}), "On/Operational/Idle");

  // A bad argument is an error reply; an unreachable target is refused.
  EXPECT_EQ(QeCmd(ctrPort_, {"TrackCmds", "Preset", "ra=nan", "dec=0"}),
            "status 3: error: Preset: ra is not a finite number");
  EXPECT_EQ(QeCmd(ctrPort_, {"TrackCmds", "Preset", "ra=0", "dec=1.2"}),
            "Request rejected in state On/Operational/Idle");

  // A star near the south pole, always about 25 degrees high at the site.
  EXPECT_EQ(QeCmd(ctrPort_, {"TrackCmds", "Preset", "ra=0", "dec=-1.55", "epoch=J2000"}), "OK");
  EXPECT_EQ(QeCmd(ctrPort_, {"StdCmds", "GetState"}), "On/Operational/Tracking");
  const auto tracking = collector.WaitForState("Operational::Tracking", 0, 90s);
  ASSERT_TRUE(tracking.has_value()) << "the estimator never saw the axes track";
  const auto sample = collector.Samples()[*tracking];
  EXPECT_NEAR(sample.targetAlt, 0.429, 0.025);  // 0.41 to 0.45 rad over a day
  EXPECT_NEAR(sample.currentAlt, sample.targetAlt, 1e-4);

  // The controller's mirror: the target, the commanded position, the
  // configuration.
  std::optional<std::string> alt;
  for (int i = 0; i < 50 && !(alt = Value("mon/alt")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(alt.has_value());
  EXPECT_NEAR(std::stod(*alt), 0.429, 0.025);
  EXPECT_NEAR(std::stod(Value("mon/target/dec").value_or("nan")), -1.55, 1e-12);
  EXPECT_EQ(Value("cfg/site/info/id"), "KOR");
  EXPECT_EQ(Value("cfg/pub/endpoint/track_targ"), targetTopic_);

  // Stop: the command flags go off and the estimator sees the axes idle.
  EXPECT_EQ(QeCmd(ctrPort_, {"TrackCmds", "Stop"}), "OK");
  EXPECT_EQ(QeCmd(ctrPort_, {"StdCmds", "GetState"}), "On/Operational/Idle");
  EXPECT_TRUE(collector.WaitForState("Operational::Idle", *tracking, 20s).has_value());

  // Exit ends the controller with status 0; the segments go with the test.
  EXPECT_EQ(QeCmd(ctrPort_, {"StdCmds", "Exit"}), "OK");
  ASSERT_TRUE(controller_->waitExit(60s));
  EXPECT_EQ(controller_->exitStatus(), 0) << controller_->err();
  EXPECT_TRUE(estimator_->terminate(15s));
  EXPECT_TRUE(simulator_->terminate());
  UnlinkSegments();
  for (const auto& s : kSegments) EXPECT_FALSE(SegmentExists(s)) << s;
}

TEST(TrackControllerStartUp, EveryTrackCommandIsRejectedWithTheStateBeforeInit) {
  // The daemon's own start-up registers a reject reply for each of the eight
  // track commands: without one, a refused request would end without reply.
  UnlinkSegments();
  const int port = freePort();
  Process controller({"qeTrackCtr", "--rimo", "127.0.0.1:1", "-s",
                      "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port) + "/", "-s",
                      "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target"});
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = QeCmd(port, {"StdCmds", "GetState"}) == "On/NotOperational/NotReady";
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << controller.out() << controller.err();
  const std::vector<std::vector<std::string>> commands = {
      {"TrackCmds", "Preset", "ra=0", "dec=-1.55", "epoch=J2000"},
      {"TrackCmds", "SkyOffset", "ra=0.01", "dec=0.02"},
      {"TrackCmds", "VelocityOffset", "ra=0.01", "dec=0.02"},
      {"TrackCmds", "SetTargetAltAz", "alt=1.0", "az=0.5"},
      {"TrackCmds", "SetPointingPosition", "x=1", "y=2"},
      {"TrackCmds", "SetPointingOffset", "ra=0.01", "dec=0.02"},
      {"TrackCmds", "SetObservingWavelength", "5e-7"},
      {"TrackCmds", "Stop"},
  };
  for (const auto& command : commands) {
    EXPECT_EQ(QeCmd(port, command), "Request rejected in state On/NotOperational/NotReady") << command[1];
  }
  EXPECT_EQ(QeCmd(port, {"StdCmds", "Exit"}), "OK");
  ASSERT_TRUE(controller.waitExit(60s));
  EXPECT_EQ(controller.exitStatus(), 0) << controller.err();
  UnlinkSegments();
}

TEST(TrackControllerLog, RequestTextCannotForgeLinesOrFloodTheLog) {
  UnlinkSegments();
  qe::testsupport::TempFile log("", "trackctr-log");
  // The daemon's own layout, into a file.
  qe::testsupport::TempFile properties(
      "log4cplus.rootLogger=INFO, file\n"
      "log4cplus.appender.file=log4cplus::FileAppender\n"
      "log4cplus.appender.file.File=" + log.path() + "\n"
      "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
      "log4cplus.appender.file.layout.ConversionPattern=%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n\n",
      "trackctr-log-properties");
  const int port = freePort();
  Process controller({"qeTrackCtr", "--rimo", "127.0.0.1:1", "-s", "cfg/log_properties=" + properties.path(), "-s",
                      "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port) + "/", "-s",
                      "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target",
                      "-s", "cfg/control/period_ms=1000"});
  kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
                              kor::vux::rr::qos::ReplyTime(10000));
  const auto call = [&](const std::string& service, const std::string& operation,
                        const kor::vux::rr::Arguments& args = {}) {
    const auto reply = client.call(service, operation, args);
    return (reply.status == kor::vux::rr::Reply::Status::Ok ? "" : "error: ") + reply.text;
  };
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = call("StdCmds", "GetState") == "On/NotOperational/NotReady";
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << controller.out() << controller.err();
  ASSERT_EQ(call("StdCmds", "Init"), "OK");
  ASSERT_EQ(call("StdCmds", "Enable"), "OK");

  using kor::vux::rr::Arguments;
  using kor::vux::rr::Record;
  const std::string forged = "Jx\n2030-01-01T00:00:00.000+0000, FATAL, trackctr/1, FORGED\033[2J";
  const std::string flood = "J" + std::string(1000000, 'x');
  for (const std::string& epoch : {forged, flood}) {
    // The reply is the guard's refusal, as for any epoch the chain does not know.
    EXPECT_EQ(call("TrackCmds", "Preset", Arguments{Record{{"ra", 0.0}, {"dec", -1.55}, {"epoch", epoch}}}),
              "Request rejected in state On/Operational/Idle");
  }
  EXPECT_EQ(call("StdCmds", "Exit"), "OK");
  ASSERT_TRUE(controller.waitExit(60s));
  EXPECT_EQ(controller.exitStatus(), 0) << controller.err();
  UnlinkSegments();

  const std::string text = qe::testsupport::readFile(log.path());
  EXPECT_EQ(text.find('\033'), std::string::npos) << "a terminal escape reached the log";
  EXPECT_EQ(text.find('\0'), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> refusals;
  const std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}, (TRACE|DEBUG|INFO|WARN|ERROR), )");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Every line is one record of the daemon's own (the client's forged
    // record would start with its year 2030 and its FATAL).
    EXPECT_TRUE(std::regex_search(line, record, std::regex_constants::match_continuous)) << line.substr(0, 200);
    EXPECT_EQ(line.rfind("2030-", 0), std::string::npos) << line.substr(0, 200);
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    if (line.find("Coordinates cannot be computed: ") != std::string::npos) refusals.push_back(line);
  }
  EXPECT_GT(count, 0);
  ASSERT_EQ(refusals.size(), 2u) << text.substr(0, 2000);
  EXPECT_NE(refusals[0].find("\"Jx\\n2030-01-01T00:00:00.000+0000, FATAL, trackctr/1, FORGED\\x1B[2J\""),
            std::string::npos)
      << refusals[0];
  EXPECT_NE(refusals[1].find("...[truncated "), std::string::npos) << refusals[1].substr(0, 200);
}

// A track controller on a free request port, enabled (Idle), its log on
// standard output; `call` sends one request and gives the reply ("error: "
// before an error reply's text).
class EnabledController {
 public:
  EnabledController()
      : port_(freePort()),
        process_({"qeTrackCtr", "--rimo", "127.0.0.1:1", "-s",
                  "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port_) + "/", "-s",
                  "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target",
                  "-s", "cfg/control/period_ms=1000"}),
        client_("yrk.rr://127.0.0.1:" + std::to_string(port_) + "/", kor::vux::rr::qos::ReplyTime(30000)) {}

  bool Enable() {
    return qe::testsupport::waitFor([&] { return call("StdCmds", "GetState") == "On/NotOperational/NotReady"; },
                                    60s) &&
           call("StdCmds", "Init") == "OK" && call("StdCmds", "Enable") == "OK";
  }
  std::string call(const std::string& service, const std::string& operation,
                   const kor::vux::rr::Arguments& args = {}) {
    const auto reply = client_.call(service, operation, args);
    return (reply.status == kor::vux::rr::Reply::Status::Ok ? "" : "error: ") + reply.text;
  }
  Process& process() { return process_; }

  // The WARN lines of the log that say a refusal or the guard's reason, in
  // order (the guard's position is left out: it moves with the time; the
  // store's lines, which say that it is away, are not counted).
  std::vector<std::string> Warnings() const {
    std::vector<std::string> lines;
    const std::regex record(R"(, WARN, trackctr/[^,]*, (.*) \n)");
    const std::string out = process_.out();
    for (auto it = std::sregex_iterator(out.begin(), out.end(), record); it != std::sregex_iterator(); ++it) {
      const std::string text = (*it)[1].str();
      if (text.rfind(kGuard, 0) == 0) {
        lines.push_back(kGuard);
      } else if (text.find(" refused in state ") != std::string::npos) {
        lines.push_back(text);
      }
    }
    return lines;
  }

  static inline const std::string kGuard = "Coordinates yield to position out of limits ";

 private:
  int port_;
  Process process_;
  kor::vux::rr::Client client_;
};

// Every refused command is one WARN line at once: by the state chart, by
// the preset guard (after the guard's own WARN line that says why), by an
// argument check. The same refusal again in a row (a client that loops) is
// counted with the guard's line, not written; one that comes again after an
// accepted command is written again. The replies keep their texts.
TEST(TrackControllerLog, EveryRefusedCommandIsOneWarnLineNamingIt) {
  UnlinkSegments();
  EnabledController controller;
  ASSERT_TRUE(controller.Enable()) << controller.process().out() << controller.process().err();

  const std::string idle = "On/Operational/Idle";
  using kor::vux::rr::Arguments;
  using kor::vux::rr::Record;
  const Arguments beyondLimits{Record{{"ra", 0.0}, {"dec", 1.2}}};
  const Arguments notFinite{Record{{"ra", std::nan("")}, {"dec", 0.0}}};
  const std::string beyondText = "ra=0 dec=1.2 pmRa=0 pmDec=0 parallax=0 rv=0 epoch=";
  const std::string notFiniteText = "ra=nan dec=0 pmRa=0 pmDec=0 parallax=0 rv=0 epoch=";
  struct Case {
    std::string operation;
    Arguments arguments;
    std::string reply;
    std::string line;     // the refusal's; "" for an accepted command
    bool again = false;   // the refusal before, again: counted
  };
  const std::vector<Case> cases = {
      {"Enable", {}, "Request rejected in state " + idle, "Enable refused in state " + idle},
      {"Enable", {}, "Request rejected in state " + idle, "Enable refused in state " + idle, true},
      {"Preset", beyondLimits, "Request rejected in state " + idle, "Preset refused in state " + idle + ": " + beyondText},
      {"Preset", beyondLimits, "Request rejected in state " + idle, "Preset refused in state " + idle + ": " + beyondText,
       true},
      {"SetObservingWavelength", {5e-7}, "OK", ""},
      {"Preset", beyondLimits, "Request rejected in state " + idle, "Preset refused in state " + idle + ": " + beyondText},
      {"Preset", notFinite, "error: Preset: ra is not a finite number",
       "Preset refused in state " + idle + ": " + notFiniteText + " (Preset: ra is not a finite number)"},
      {"Preset", notFinite, "error: Preset: ra is not a finite number",
       "Preset refused in state " + idle + ": " + notFiniteText + " (Preset: ra is not a finite number)", true},
      {"SetObservingWavelength", {-1.0}, "error: SetObservingWavelength: wavelength must be a finite number of metres "
                                         "greater than 0",
       "SetObservingWavelength refused in state " + idle + ": -1 (SetObservingWavelength: wavelength must be a finite "
       "number of metres greater than 0)"},
  };
  std::vector<std::string> expected;
  std::size_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.line);
    const std::string service = c.operation == "Enable" ? "StdCmds" : "TrackCmds";
    EXPECT_EQ(controller.call(service, c.operation, c.arguments), c.reply);
    if (c.again) {
      ++counted;
    } else {
      if (c.arguments == beyondLimits) expected.push_back(EnabledController::kGuard);
      if (!c.line.empty()) expected.push_back(c.line);
    }
    // Written before the reply left: there now, without waiting.
    EXPECT_EQ(controller.Warnings(), expected) << controller.process().out();
  }
  EXPECT_EQ(controller.call("StdCmds", "Exit"), "OK");
  ASSERT_TRUE(controller.process().waitExit(60s));
  EXPECT_EQ(controller.process().exitStatus(), 0) << controller.process().err();
  const std::string out = controller.process().out();
  EXPECT_EQ(controller.Warnings(), expected) << "nothing more at the end:\n" << out;
  // Each one counted is said in the end of its run, at INFO.
  std::size_t ends = 0;
  for (auto at = out.find("(stopped after repeating 1 time in "); at != std::string::npos;
       at = out.find("(stopped after repeating 1 time in ", at + 1)) {
    ++ends;
  }
  EXPECT_EQ(ends, counted) << out;
  EXPECT_EQ(out.find("(repeated "), std::string::npos) << out;
  UnlinkSegments();
}

// A client that repeats a refused command in a loop does not bury the log:
// the first refusal's lines (the guard's reason and the refusal) at once,
// the same refusal after it counted with its reason, the count said in the
// run's end; a different refusal between two runs is written at once, after
// the end of the run before it. Every refusal sent is either written or in
// a count, and every written preset refusal has its guard line.
TEST(TrackControllerLog, TheSameRefusedCommandInARowIsSummedUpWithTheGuardsLine) {
  UnlinkSegments();
  EnabledController controller;
  ASSERT_TRUE(controller.Enable()) << controller.process().out() << controller.process().err();
  const std::string idle = "On/Operational/Idle";
  using kor::vux::rr::Arguments;
  using kor::vux::rr::Record;
  const Arguments beyondLimits{Record{{"ra", 0.0}, {"dec", 1.2}}};
  const std::string preset = "Preset refused in state " + idle + ": ra=0 dec=1.2 pmRa=0 pmDec=0 parallax=0 rv=0 epoch=";
  const std::string enable = "Enable refused in state " + idle;
  const auto runOf = [&](int times) {
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(controller.call("TrackCmds", "Preset", beyondLimits), "Request rejected in state " + idle);
      if (i == 0) {
        // The first of a run at once, with its reason.
        const auto warnings = controller.Warnings();
        ASSERT_GE(warnings.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(warnings.end() - 2, warnings.end()),
                  (std::vector<std::string>{EnabledController::kGuard, preset}))
            << controller.process().out();
      }
    }
  };
  runOf(100);
  EXPECT_EQ(controller.call("StdCmds", "Enable"), "Request rejected in state " + idle);
  // The different refusal at once, after the end of the run before it.
  std::string out = controller.process().out();
  ASSERT_NE(out.find(enable), std::string::npos) << out;
  const auto firstEnd = out.find(preset + " (stopped after repeating ");
  ASSERT_NE(firstEnd, std::string::npos) << out;
  EXPECT_LT(firstEnd, out.find(enable)) << out;
  runOf(20);
  // The run's end comes by itself, within the quiet time after its last.
  ASSERT_TRUE(qe::testsupport::waitFor(
      [&] {
        const std::string text = controller.process().out();
        return text.find(preset + " (stopped after repeating ", text.find(enable)) != std::string::npos;
      },
      30s))
      << controller.process().out();
  EXPECT_EQ(controller.call("StdCmds", "Exit"), "OK");
  ASSERT_TRUE(controller.process().waitExit(60s));
  EXPECT_EQ(controller.process().exitStatus(), 0) << controller.process().err();
  UnlinkSegments();

  out = controller.process().out();
  std::size_t written = 0;
  std::size_t counted = 0;
  std::size_t guards = 0;
  std::size_t enables = 0;
  const std::regex record(R"(, (WARN|INFO), trackctr/[^,]*, (.*) \n)");
  const std::regex end(R"( \(stopped after repeating (\d+) times? in [0-9.]+ s\)$)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), record); it != std::sregex_iterator(); ++it) {
    const std::string text = (*it)[2].str();
    std::smatch count;
    if (text == preset) {
      ++written;
    } else if (text.rfind(preset, 0) == 0 && std::regex_search(text, count, end)) {
      counted += std::stoul(count[1].str());
    } else if (text.rfind(EnabledController::kGuard, 0) == 0) {
      ++guards;
    } else if (text == enable) {
      ++enables;
    }
  }
  EXPECT_EQ(written + counted, 120u) << out;
  EXPECT_EQ(guards, written) << out;
  EXPECT_EQ(enables, 1u) << out;
  EXPECT_LT(written, 20u) << "a run of refusals is not summed up:\n" << out;
}

TEST(TrackControllerStartUp, ReportsARefusedInitAndAFailedStart) {
  struct Case {
    const char* behaviour;
    std::vector<std::string> args;
    int status;
    std::string output;  // expected in standard output
  };
  const std::vector<Case> cases = {
      {"the version: Init refuses to run", {"qeTrackCtr", "--version"}, 0, "ERROR - appl.Init() FAILED"},
      {"a configuration file that is missing",
       {"qeTrackCtr", "-s", "cfg/req_endpoint=", "-c", "/nonexistent/trackctr.yaml"},
       1,
       "std::exception Configuration file /nonexistent/trackctr.yaml not found"},
  };
  for (const Case& c : cases) {
    Process daemon(c.args);
    ASSERT_TRUE(daemon.waitExit(60s)) << c.behaviour;
    EXPECT_EQ(daemon.exitStatus(), c.status) << c.behaviour;
    EXPECT_NE(daemon.out().find(c.output), std::string::npos) << c.behaviour << ": " << daemon.out();
  }
}

}  // namespace
}  // namespace qe::trackctr
