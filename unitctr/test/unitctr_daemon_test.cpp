// The six unit controllers as real processes: their commands over the
// request/reply service, accepted only while Operational and refused (or,
// for aux, dropped) elsewhere; bad requests; the state-variable topic
// becoming a state-machine event; start-up failures.
#include <functional>
#include <regex>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/ps/Publisher.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qeif/AltSv.hpp>
#include <qeif/AuxSv.hpp>
#include <qeif/AzSv.hpp>
#include <qeif/FlSv.hpp>
#include <qeif/M5PosSv.hpp>
#include <qeif/PowerSv.hpp>

#include "controllerTestSupport.hpp"

namespace {

using namespace unitctr_test;

// Publishes one unit's state variable from the test process.
class SvPublisher {
 public:
  virtual ~SvPublisher() = default;
  virtual void Publish(const std::string& state, bool quality, double age) = 0;
};

template <class SV>
class TypedSvPublisher : public SvPublisher {
 public:
  explicit TypedSvPublisher(const std::string& address) {
    const kor::vux::Uri uri(address);
    using Traits = kor::vux::VuxTypeTraits<SV, true>;
    publisher_ = kor::vux::TixFactory::getInstance().getVux(uri)->template createPublisher<SV>(
        Traits::libraryName, Traits::name, uri, kor::vux::ps::qos::QoS::DEFAULT, {});
  }
  void Publish(const std::string& state, bool quality, double age) override {
    SV sample;
    sample.setState(state);
    sample.setQuality(quality);
    sample.setAge(age);
    sample.setMessage("OK");
    publisher_->publish(sample, 0L);
  }

 private:
  std::unique_ptr<kor::vux::ps::Publisher<SV>> publisher_;
};

struct CommandCase {
  std::string operation;
  Arguments arguments;
  std::string debugLine;  // the controller's DEBUG record; "" for none
};

struct BadRequest {
  std::string operation;
  Arguments arguments;
  std::string error;
};

struct UnitCase {
  std::string word;     // "alt"
  std::string program;  // "qeAltCtr"
  std::string service;  // "AltCmds"
  std::string svType;   // "AltSv"
  std::vector<CommandCase> commands;
  std::vector<BadRequest> badRequests;
  bool rejectHandlers;  // false: a refused request is dropped
  bool svAction;        // false: the state variable has no action
  std::function<std::unique_ptr<SvPublisher>(const std::string&)> makePublisher;
};

// gtest names a failing case by its program.
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.program; }

std::string PrintName(const ::testing::TestParamInfo<UnitCase>& info) { return info.param.word; }

const std::vector<UnitCase>& Units() {
  static const std::vector<UnitCase> units = {
      {"alt", "qeAltCtr", "AltCmds", "AltSv",
       {{"Reset", {}, "Reset"},
        {"InitEncoders", {}, "InitEncoders"},
        {"Move", {1.5}, "Move to 1.5"},
        {"MoveVelocity", {-0.25}, "Velocity -0.25"}},
       {{"Move", {std::string("up")}, "argument 1: expected number, got text"},
        {"Reset", {1.0}, "operation takes 0 argument(s), got 1"},
        {"MoveVelocity", {}, "operation takes 1 argument(s), got 0"}},
       true, true, [](const std::string& a) { return std::make_unique<TypedSvPublisher<qeif::AltSv>>(a); }},
      {"az", "qeAzCtr", "AzCmds", "AzSv",
       {{"Reset", {}, "Reset"},
        {"InitEncoders", {}, "InitEncoders"},
        {"Move", {3.25}, "Move to 3.25"},
        {"MoveVelocity", {0.5}, "Velocity 0.5"}},
       {{"Move", {true}, "argument 1: expected number, got flag"},
        {"InitEncoders", {std::string("x")}, "operation takes 0 argument(s), got 1"}},
       true, true, [](const std::string& a) { return std::make_unique<TypedSvPublisher<qeif::AzSv>>(a); }},
      {"fl", "qeFlCtr", "FlCmds", "FlSv",
       {{"SetFlow", {std::string("high")}, "SetFlow to high"}, {"SetAir", {std::string("off")}, "SetAir to off"}},
       {{"SetFlow", {}, "operation takes 1 argument(s), got 0"},
        {"SetAir", {2.0}, "argument 1: expected text, got number"}},
       true, true, [](const std::string& a) { return std::make_unique<TypedSvPublisher<qeif::FlSv>>(a); }},
      {"m5pos", "qeM5PosCtr", "M5PosCmds", "M5PosSv",
       {{"Move", {std::string("park")}, "Move to park"}, {"SetPosition", {2.5}, "SetPosition to 2.5"}},
       {{"Move", {1.0}, "argument 1: expected text, got number"},
        {"SetPosition", {std::string("far")}, "argument 1: expected number, got text"}},
       true, false, [](const std::string& a) { return std::make_unique<TypedSvPublisher<qeif::M5PosSv>>(a); }},
      {"power", "qePowerCtr", "PowerCmds", "PowerSv",
       {{"Power", {std::string("standby_7")}, ""}},
       {{"Power", {false}, "argument 1: expected text, got flag"},
        {"Power", {std::string("on"), std::string("off")}, "operation takes 1 argument(s), got 2"}},
       true, true, [](const std::string& a) { return std::make_unique<TypedSvPublisher<qeif::PowerSv>>(a); }},
      {"aux", "qeAuxCtr", "AuxCmds", "AuxSv",
       {{"Light", {true}, "Set light to 1"}, {"Light", {false}, "Set light to 0"}},
       {{"Light", {std::string("on")}, "argument 1: expected flag, got text"},
        {"Light", {}, "operation takes 1 argument(s), got 0"}},
       false, true, [](const std::string& a) { return std::make_unique<TypedSvPublisher<qeif::AuxSv>>(a); }},
  };
  return units;
}

class UnitControllerTest : public ::testing::TestWithParam<UnitCase> {
 protected:
  // The refusal a command gets in `state`.
  std::string Refusal(const std::string& state) const {
    return GetParam().rejectHandlers ? "Request rejected in state " + state
                                     : "ERROR: no reply: the request was dropped";
  }
  // The WARN line of a command refused in `state` (`reason`: why, when the
  // state is not the reason).
  static std::string RefusalLine(const std::string& operation, const Arguments& arguments, const std::string& state,
                                 const std::string& reason = "") {
    // The arguments as the client wrote them: a number as its shortest
    // text, a flag as true or false, a text as it is; blanks between.
    std::string text;
    for (const auto& value : arguments.values()) {
      if (!text.empty()) text += ' ';
      if (const double* number = std::get_if<double>(&value)) {
        std::ostringstream out;
        out << *number;
        text += out.str();
      } else if (const bool* flag = std::get_if<bool>(&value)) {
        text += *flag ? "true" : "false";
      } else {
        text += std::get<std::string>(value);
      }
    }
    return operation + " refused in state " + state + (text.empty() ? "" : ": " + text) +
           (reason.empty() ? "" : " (" + reason + ")");
  }
};

TEST_P(UnitControllerTest, CommandsAreAcceptedOnlyWhileOperational) {
  const UnitCase& unit = GetParam();
  // With the sample configuration that comes with the program.
  Controller ctr(unit.program, {"-c", unit.word + "ctr/" + unit.word + "ctr.yaml"});
  ASSERT_TRUE(ctr.Started()) << ctr.Log();

  for (const CommandCase& c : unit.commands) {
    EXPECT_EQ(ctr.Call(unit.service, c.operation, c.arguments), Refusal("On/NotOperational/NotReady")) << c.operation;
  }
  // Each refusal (aux's dropped ones too) is one WARN line on the module
  // logger, written before the reply: naming the command, its argument and
  // the state.
  for (const CommandCase& c : unit.commands) {
    EXPECT_EQ(ctr.CountRecords("WARN", unit.word + "ctr",
                               RefusalLine(c.operation, c.arguments, "On/NotOperational/NotReady")),
              1)
        << c.operation << "\n"
        << ctr.Log();
  }

  ASSERT_TRUE(ctr.MakeOperational()) << ctr.Log();
  for (const CommandCase& c : unit.commands) {
    EXPECT_EQ(ctr.Call(unit.service, c.operation, c.arguments), "OK") << c.operation;
    if (!c.debugLine.empty()) {
      EXPECT_TRUE(ctr.WaitForRecord("DEBUG", unit.word + "ctr", c.debugLine)) << c.debugLine << "\n" << ctr.Log();
    }
  }
  // A command without a DEBUG line (power's) logs no record of its argument.
  for (const CommandCase& c : unit.commands) {
    if (c.debugLine.empty() && !c.arguments.empty()) {
      const std::string argument = c.arguments.text(0);
      EXPECT_FALSE(std::regex_search(ctr.Log(), std::regex(", DEBUG, " + unit.word + R"(ctr/\d+, [^\n]*)" + argument + " \n")))
          << ctr.Log();
    }
  }

  EXPECT_EQ(ctr.Std("Disable"), "OK");
  ASSERT_TRUE(ctr.WaitState("On/NotOperational/Ready"));
  // The same refusal twice in a row (a client that loops). Where the
  // controller writes a DEBUG line for each request (the log is at DEBUG),
  // that newer line of the logger comes between the two: each is written,
  // none counted (a count never follows a newer line of its logger).
  // Without one, the second is counted, and said in the run's end before
  // the next line of the logger (the change to Off).
  const CommandCase& first = unit.commands.front();
  EXPECT_EQ(ctr.Call(unit.service, first.operation, first.arguments), Refusal("On/NotOperational/Ready"));
  EXPECT_EQ(ctr.Call(unit.service, first.operation, first.arguments), Refusal("On/NotOperational/Ready"));
  const std::string line = RefusalLine(first.operation, first.arguments, "On/NotOperational/Ready");
  const bool linesBetween = !first.debugLine.empty();
  EXPECT_EQ(ctr.CountRecords("WARN", unit.word + "ctr", line), linesBetween ? 2 : 1) << ctr.Log();

  EXPECT_EQ(ctr.Exit(), 0) << ctr.Log();
  EXPECT_EQ(ctr.Log().find(line + " (repeated"), std::string::npos) << ctr.Log();
  const auto end = ctr.Log().find(line + " (stopped after repeating 1 time in ");
  if (linesBetween) {
    EXPECT_EQ(end, std::string::npos) << ctr.Log();
  } else {
    EXPECT_NE(end, std::string::npos) << ctr.Log();
    EXPECT_LT(end, ctr.Log().find("-> Off (StdEvents.Exit)")) << ctr.Log();
  }
}

TEST_P(UnitControllerTest, BadRequestsGetErrorReplies) {
  const UnitCase& unit = GetParam();
  Controller ctr(unit.program);
  ASSERT_TRUE(ctr.Started()) << ctr.Log();
  ASSERT_TRUE(ctr.MakeOperational()) << ctr.Log();

  // Each is refused by the decoding: an error reply, after one WARN line
  // naming the operation, the arguments as sent, the state and why.
  for (const BadRequest& bad : unit.badRequests) {
    EXPECT_EQ(ctr.Call(unit.service, bad.operation, bad.arguments), "ERROR: " + bad.error) << bad.operation;
    EXPECT_EQ(ctr.CountRecords("WARN", unit.word + "ctr",
                               RefusalLine(bad.operation, bad.arguments, "On/Operational", bad.error)),
              1)
        << bad.operation << "\n"
        << ctr.Log();
  }
  EXPECT_EQ(ctr.Call(unit.service, "Bogus"), "ERROR: unknown operation \"Bogus\"");
  EXPECT_EQ(ctr.CountRecords("WARN", unit.word + "ctr",
                             RefusalLine("Bogus", {}, "On/Operational", "unknown operation \"Bogus\"")),
            1)
      << ctr.Log();
  // Another unit's service is not served here: refused like an unknown
  // operation, one WARN line.
  const std::string other = unit.service == "AltCmds" ? "AzCmds" : "AltCmds";
  EXPECT_EQ(ctr.Call(other, "Reset"), "ERROR: unknown service \"" + other + "\"");
  EXPECT_EQ(ctr.CountRecords("WARN", unit.word + "ctr",
                             RefusalLine("Reset", {}, "On/Operational", "unknown service \"" + other + "\"")),
            1)
      << ctr.Log();
  // The controller still serves its own commands.
  const CommandCase& first = unit.commands.front();
  EXPECT_EQ(ctr.Call(unit.service, first.operation, first.arguments), "OK");
  EXPECT_EQ(ctr.Exit(), 0) << ctr.Log();
}

TEST_P(UnitControllerTest, StateVariableSamplesReachTheStateMachine) {
  const UnitCase& unit = GetParam();
  const std::string topic =
      "yrk.ps://127.0.0.1:" + std::to_string(qe::testsupport::freePort()) + "/" + unit.word + "_sv";
  auto publisher = unit.makePublisher(topic);
  Controller ctr(unit.program, {"-s", "cfg/sub/endpoint/" + unit.word + "_sv=" + topic});
  ASSERT_TRUE(ctr.Started()) << ctr.Log();

  // Samples are taken in every state; the publisher repeats until the
  // subscriber has joined.
  const std::string first = "Received " + unit.svType + " topic: value = Operational::Idle quality = 1 age = 0.25";
  const std::string second =
      "Received " + unit.svType + " topic: value = NotOperational::Error quality = 0 age = 3.5";
  if (unit.svAction) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ctr.Log().find(first) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      publisher->Publish("Operational::Idle", true, 0.25);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ctr.WaitForRecord("DEBUG", unit.word + "ctr", first, 0s)) << ctr.Log();
    publisher->Publish("NotOperational::Error", false, 3.5);
    EXPECT_TRUE(ctr.WaitForRecord("DEBUG", unit.word + "ctr", second)) << ctr.Log();
    // The state text is the publisher's: it reaches the record escaped.
    const std::string forged = "2030-01-01T00:00:00.000+0000, FATAL, " + unit.word + "ctr/1, FORGED";
    publisher->Publish("Operational::Idle\n" + forged + "\033[2J", true, 1.0);
    EXPECT_TRUE(ctr.WaitForRecord("DEBUG", unit.word + "ctr",
                                  "Received " + unit.svType + " topic: value = Operational::Idle\\n" + forged +
                                      "\\x1B[2J quality = 1 age = 1"))
        << ctr.Log();
    EXPECT_EQ(ctr.Log().find("\n" + forged), std::string::npos) << ctr.Log();
    EXPECT_EQ(ctr.Log().find('\033'), std::string::npos) << ctr.Log();
    // After the last sample, the state machine is where it was.
    EXPECT_EQ(ctr.Std("GetState"), "On/NotOperational/NotReady");
  } else {
    // No action for the topic event: the samples change nothing.
    for (int i = 0; i < 20; ++i) {
      publisher->Publish("Operational::Idle", true, 0.25);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ctr.Log().find("topic: value ="), std::string::npos) << ctr.Log();
    EXPECT_EQ(ctr.Std("GetState"), "On/NotOperational/NotReady");
  }
  EXPECT_EQ(ctr.Exit(), 0) << ctr.Log();
}

INSTANTIATE_TEST_SUITE_P(SixUnits, UnitControllerTest, ::testing::ValuesIn(Units()), PrintName);

// An action that the chart runs on another event than its own logs its
// text and answers nothing; the event's own action still answers.
TEST(UnitControllerActions, ActionOnAForeignEventLogsAndRepliesNothing) {
  const std::string chart = std::string(std::getenv("QE_SOURCE_DIR")) + "/unitctr/test/foreign_event_sm.xml";
  Controller ctr("qeAltCtr", {"-s", "cfg/sm_scxml_append=" + chart});
  ASSERT_TRUE(ctr.Started()) << ctr.Log();
  ASSERT_TRUE(ctr.MakeOperational()) << ctr.Log();
  EXPECT_EQ(ctr.Call("AltCmds", "Reset"), "OK");
  EXPECT_TRUE(ctr.WaitForRecord("ERROR", "altctr", "Move has no associated request!")) << ctr.Log();
  // Move's own event runs the Reset action as well: ERROR, and Move's reply
  // comes from its own action only.
  EXPECT_EQ(ctr.Call("AltCmds", "Move", {0.5}), "OK");
  EXPECT_TRUE(ctr.WaitForRecord("ERROR", "altctr", "Reset event has no associated request!")) << ctr.Log();
  EXPECT_EQ(ctr.Exit(), 0) << ctr.Log();
}

// The road of a deployment: the azimuth controller driven by the command-line
// client, following the state variable its estimator would publish.
TEST(UnitControllerEndToEnd, QeCmdDrivesTheControllerWhileItFollowsItsUnit) {
  const std::string topic = "yrk.ps://127.0.0.1:" + std::to_string(qe::testsupport::freePort()) + "/az_sv";
  TypedSvPublisher<qeif::AzSv> estimator(topic);
  Controller ctr("qeAzCtr", {"-s", "cfg/sub/endpoint/az_sv=" + topic});
  ASSERT_TRUE(ctr.Started()) << ctr.Log();
  // qeCmd's exit status: 0 for an ok reply equal to --expect, 3 for an error reply.
  const auto qeCmd = [&](const std::vector<std::string>& request) {
    std::vector<std::string> args{"qeCmd", "-t", "30000"};
    args.insert(args.end(), request.begin(), request.end());
    qe::testsupport::Process cmd(args);
    return cmd.waitExit(60s) ? std::to_string(cmd.exitStatus()) + ":" + cmd.out() + cmd.err() : "hung";
  };
  EXPECT_EQ(qeCmd({"-e", "Request rejected in state On/NotOperational/NotReady", ctr.Uri(), "AzCmds", "Move", "1.5"}),
            "0:Request rejected in state On/NotOperational/NotReady\n");
  EXPECT_EQ(qeCmd({"-e", "OK", ctr.Uri(), "StdCmds", "Init"}), "0:OK\n");
  EXPECT_EQ(qeCmd({"-e", "OK", ctr.Uri(), "StdCmds", "Enable"}), "0:OK\n");
  EXPECT_EQ(qeCmd({"-e", "OK", ctr.Uri(), "AzCmds", "InitEncoders"}), "0:OK\n");
  EXPECT_EQ(qeCmd({"-e", "OK", ctr.Uri(), "AzCmds", "Move", "1.5"}), "0:OK\n");
  EXPECT_EQ(qeCmd({"-q", ctr.Uri(), "AzCmds", "Move", "s:north"}).substr(0, 2), "3:");

  const std::string record = "Received AzSv topic: value = Operational::Tracking quality = 1 age = 0.125";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ctr.Log().find(record) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    estimator.Publish("Operational::Tracking", true, 0.125);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ctr.WaitForRecord("DEBUG", "azctr", record, 0s)) << ctr.Log();
  EXPECT_EQ(qeCmd({"-e", "OK", ctr.Uri(), "StdCmds", "Exit"}), "0:OK\n");
  ASSERT_TRUE(ctr.Proc().waitExit(60s));
  EXPECT_EQ(ctr.Proc().exitStatus(), 0) << ctr.Log();
}

// The subscription address is read when the actions are made: a text that
// is no address ends the start with one ERROR record and status 1.
TEST(UnitControllerStartUp, BadSubscriptionAddressEndsTheStart) {
  qe::testsupport::Process ctr({"qeFlCtr", "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:0/", "-s",
                                "cfg/sub/endpoint/fl_sv=not an address"});
  ASSERT_TRUE(ctr.waitExit(60s)) << ctr.Report();
  EXPECT_EQ(ctr.exitStatus(), 1);
  EXPECT_NE((ctr.out() + ctr.err()).find(", ERROR, flctr/"), std::string::npos) << ctr.out() << ctr.err();
}

// --help: Init refuses to start, the program ends with status 0 and serves nothing.
TEST(UnitControllerStartUp, HelpEndsWithStatusZero) {
  qe::testsupport::Process ctr({"qePowerCtr", "--help"});
  ASSERT_TRUE(ctr.waitExit(60s));
  EXPECT_EQ(ctr.exitStatus(), 0);
  EXPECT_EQ((ctr.out() + ctr.err()).find("Serving requests"), std::string::npos);
}

}  // namespace
