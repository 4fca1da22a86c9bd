// Daemons against a hardened Redis server of the test's own: the default
// user is off, and the daemons' only user is the one that the ACL line of
// the client's README (platform/kor/rimo/README.md) makes, read from there.
//
//   - With that user (QE_REDIS_USER) and its password (QE_REDIS_PASSWORD),
//     the track pair, a measurement estimator and a unit controller run
//     through Init, Enable, a Preset, Disable and Exit, and nothing is
//     refused: the server's ACL log stays empty, no daemon logs a refusal,
//     and their values are stored.
//   - A refused authentication (a wrong password; a password for the
//     default user, who has none and is off) is said once at ERROR with Redis's own
//     text, however often the daemon connects again, never with the
//     password; once the server takes the credentials, once at INFO.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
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
using qe::testsupport::envOr;
using qe::testsupport::freePort;
using qe::testsupport::loopbackEndpoint;
using qe::testsupport::Process;
using qe::testsupport::waitFor;
namespace rr = kor::rimo::redis;

const std::string kDaemonsPassword = "Daemons-Pass-8152";
const std::string kAdminPassword = "Admin-Pass-3307";
const std::string kWrongPassword = "Wrong-Pass-6620";
const std::string kWrongPass = "WRONGPASS invalid username-password pair or user is disabled.";
// What Redis 7 says to a password for the default user when that user has
// none (it is off here, and takes no password).
const std::string kNoDefaultPassword =
    "ERR AUTH <password> called without any password configured for the default user. Are you sure your "
    "configuration is correct?";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

enum class Needs { Nothing, OpcUa, Simulator };

struct DaemonSpec {
  std::string program;
  std::string module;
  std::string word;         // the unit word of its endpoint keys
  Needs needs;
  std::string operational;  // its state after Enable
  std::string value;        // a value its activities write, stored once it runs
};

const DaemonSpec kTrackEst{"qeTrackEst", "trackest", "track", Needs::Simulator, "On/Operational",
                           "mon/estimate/sv/track/display_value"};
const DaemonSpec kTrackCtr{"qeTrackCtr", "trackctr", "track", Needs::Nothing, "On/Operational/Idle", "mon/lst"};
const DaemonSpec kPowerEst{"qePowerEst", "powerest", "power", Needs::OpcUa, "On/Operational",
                           "mon/estimate/sv/power/state"};
const DaemonSpec kAltCtr{"qeAltCtr", "altctr", "alt", Needs::Nothing, "On/Operational", "mon/state"};

struct AclCase {
  std::string name;
  std::string user;      // QE_REDIS_USER ("": none, the default user)
  std::string password;  // QE_REDIS_PASSWORD
  std::vector<DaemonSpec> daemons;
  // Empty: the server takes the credentials. Else what it says to them,
  // and the user of its refusal line.
  std::string refusal;
  std::string refusedWho;
  // The change of the server's ACL after which it takes them ("" none).
  std::vector<std::string> accept;
};

std::string CaseName(const ::testing::TestParamInfo<AclCase>& info) { return info.param.name; }
void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }

class Daemon {
 public:
  Daemon(const DaemonSpec& spec, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : spec_(spec), port_(freePort()) {
    std::vector<std::string> argv{spec.program, "-s",
                                  "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port_) + "/"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, env);
    client_ = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + std::to_string(port_) + "/",
                                                      kor::vux::rr::qos::ReplyTime(10000));
  }
  std::string Call(const std::string& service, const std::string& op, const kor::vux::rr::Arguments& args = {}) {
    const auto reply = client_->call(service, op, args, std::chrono::milliseconds(10000));
    return (reply.status == kor::vux::rr::Reply::Status::Ok ? "" : "ERROR: ") + reply.text;
  }
  std::string Std(const std::string& op) { return Call("StdCmds", op); }
  const DaemonSpec& Spec() const { return spec_; }
  Process& Proc() { return *process_; }
  std::string Log() const { return process_->out() + process_->err(); }

 private:
  DaemonSpec spec_;
  int port_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<kor::vux::rr::Client> client_;
};

class HardenedRedis : public ::testing::TestWithParam<AclCase> {
 protected:
  static void TearDownTestSuite() { opcua_.reset(); }

  void SetUp() override {
    qe::testsupport::unlinkFixedSegments();
    server_ = std::make_unique<qe::testsupport::PrivateRedis>();
    // Set up by the default user, who is then turned off: an administrator
    // of the test's own, and the daemons' user exactly as the README has it.
    {
      rr::RedisClient setup(rr::ParseAddress(server_->Address()));
      setup.Checked({"ACL", "SETUSER", "qe-admin", "reset", "on", ">" + kAdminPassword, "~*", "&*", "+@all"});
      const std::vector<std::string> line = qe::testsupport::readmeAclLine(kDaemonsPassword);
      ASSERT_GE(line.size(), 4u) << "no \"ACL SETUSER\" line in the client README";
      ASSERT_EQ(line[2], "qe-daemons");
      rr::Argv argv(line.begin(), line.end());
      setup.Checked(argv);
      setup.Checked({"ACL", "SETUSER", "default", "off"});
    }
    rr::ServerAddress admin = rr::ParseAddress(server_->Address());
    admin.user = "qe-admin";
    admin.password = kAdminPassword;
    admin.timeout = 30s;
    admin_ = std::make_unique<rr::RedisClient>(admin);
    admin_->Checked({"ACL", "LOG", "RESET"});
  }

  void TearDown() override {
    daemons_.clear();
    simulator_.reset();
    admin_.reset();
    server_.reset();
    qe::testsupport::unlinkFixedSegments();
  }

  static int OpcUaPort() {
    if (!opcua_) {
      opcua_ = std::make_unique<qe::testsupport::OpcUaServer>();
      opcuaPort_ = opcua_->WaitReady();
    }
    return opcuaPort_;
  }

  Daemon& Start(const DaemonSpec& spec, const AclCase& c) {
    if (spec.needs == Needs::OpcUa) {
      EXPECT_GT(OpcUaPort(), 0) << "the OPC UA test server did not start";
    }
    if (spec.needs == Needs::Simulator && !simulator_) {
      simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
      EXPECT_TRUE(waitFor([] { return qe::testsupport::segmentExists("AzAlt_Cmd"); }, 30s)) << simulator_->err();
    }
    std::vector<std::string> args{"-a", "--rimo", server_->Address(), "-s",
                                  "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/"};
    const auto set = [&](const std::string& key, const std::string& value) {
      args.push_back("-s");
      args.push_back(key + "=" + value);
    };
    if (spec.program == "qeTrackEst") {
      set("cfg/pub/endpoint/track_sv", loopbackEndpoint("yrk.ps", "track_sv"));
    } else if (spec.program == "qeTrackCtr") {
      set("cfg/pub/endpoint/track_targ", loopbackEndpoint("yrk.ps", "track_target"));
    } else if (spec.needs == Needs::OpcUa) {
      set("cfg/estimate/opcua/endpoint", "opc.ps://127.0.0.1:" + std::to_string(OpcUaPort()) + "/");
      set("cfg/pub/endpoint/" + spec.word + "_meas", loopbackEndpoint("yrk.ps", spec.word + "_meas"));
      set("cfg/pub/endpoint/" + spec.word + "_sv", loopbackEndpoint("yrk.ps", spec.word + "_sv"));
    } else {
      set("cfg/sub/endpoint/" + spec.word + "_sv", loopbackEndpoint("yrk.ps", spec.word + "_sv"));
    }
    daemons_.push_back(
        std::make_unique<Daemon>(spec, args, std::vector<std::string>{"QE_REDIS_USER=" + c.user,
                                                                      "QE_REDIS_PASSWORD=" + c.password}));
    return *daemons_.back();
  }

  std::string Key(const Daemon& d, const std::string& key) const {
    return "rimo:val:/it/" + tag_ + "/" + d.Spec().module + "/" + key;
  }
  std::optional<std::string> Text(const Daemon& d, const std::string& key) {
    try {
      auto r = admin_->Command({"HGET", Key(d, key), "text"});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool Stored(const Daemon& d, const std::string& key) {
    try {
      return admin_->Checked({"EXISTS", Key(d, key)}).integer() == 1;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Connections the server has taken so far.
  long long Connections() {
    const std::string info = admin_->Checked({"INFO", "stats"}).str();
    std::smatch m;
    static const std::regex received(R"(total_connections_received:(\d+))");
    return std::regex_search(info, m, received) ? std::stoll(m[1].str()) : -1;
  }
  // What the server's ACL refused, one entry per reason, object and user.
  std::string AclLog() {
    const auto log = admin_->Checked({"ACL", "LOG"});
    std::string text;
    for (std::size_t i = 0; i < log.size(); ++i) {
      const redisReply* entry = log.element(i);
      for (std::size_t k = 0; entry != nullptr && k + 1 < entry->elements; k += 2) {
        text += rr::Reply::str(entry->element[k]) + "=" + rr::Reply::str(entry->element[k + 1]) + " ";
      }
      text += "\n";
    }
    return text;
  }

  static inline std::unique_ptr<qe::testsupport::OpcUaServer> opcua_;
  static inline int opcuaPort_ = 0;

  std::string tag_ = "acl-" + qe::testsupport::uniqueTag();
  std::unique_ptr<qe::testsupport::PrivateRedis> server_;
  std::unique_ptr<rr::RedisClient> admin_;
  std::unique_ptr<Process> simulator_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

TEST_P(HardenedRedis, TheDaemonsUserIsGrantedWhatTheySendAndARefusalIsSaidOnce) {
  const AclCase& c = GetParam();
  for (const auto& spec : c.daemons) Start(spec, c);
  for (auto& d : daemons_) {
    ASSERT_TRUE(waitFor([&] { return d->Std("GetState").rfind("On/", 0) == 0; }, 60s)) << d->Log();
  }

  if (c.refusal.empty()) {
    // Every daemon Operational, its state and its activities' values
    // stored; the controller tracks a Preset; Disable and Enable go through.
    for (auto& d : daemons_) {
      ASSERT_TRUE(waitFor([&] { return Text(*d, "mon/state") == d->Spec().operational; }, 60s))
          << d->Spec().program << ": " << Text(*d, "mon/state").value_or("(none)") << "\n" << d->Log();
      EXPECT_TRUE(waitFor([&] { return Stored(*d, d->Spec().value); }, 60s)) << d->Spec().value << "\n" << d->Log();
      EXPECT_TRUE(waitFor([&] { return Stored(*d, "cfg/modname"); }, 60s)) << "the configuration mirror\n" << d->Log();
    }
    for (auto& d : daemons_) {
      if (d->Spec().program != "qeTrackCtr") continue;
      using kor::vux::rr::Record;
      EXPECT_EQ(d->Call("TrackCmds", "Preset",
                        {kor::vux::rr::Value(Record{{"ra", 0.0}, {"dec", -1.55}, {"epoch", std::string("J2000")}})}),
                "OK");
      EXPECT_TRUE(waitFor([&] { return Text(*d, "mon/state") == "On/Operational/Tracking" && Stored(*d, "mon/target/ra"); },
                          60s))
          << d->Log();
    }
    for (auto& d : daemons_) {
      EXPECT_EQ(d->Std("Disable"), "OK");
      EXPECT_TRUE(waitFor([&] { return Text(*d, "mon/state") == "On/NotOperational/Ready"; }, 60s)) << d->Log();
      EXPECT_EQ(d->Std("Enable"), "OK");
      EXPECT_TRUE(waitFor([&] { return Text(*d, "mon/state").value_or("").rfind("On/Operational", 0) == 0; }, 60s))
          << d->Log();
    }
    for (auto& d : daemons_) {
      EXPECT_EQ(d->Std("Exit"), "OK");
      ASSERT_TRUE(d->Proc().waitExit(60s)) << d->Log();
      EXPECT_EQ(d->Proc().exitStatus(), 0) << d->Log();
    }
    EXPECT_EQ(AclLog(), "") << "the server refused these";
    for (auto& d : daemons_) {
      for (const std::string& line : Lines(d->Log())) {
        EXPECT_EQ(line.find(", ERROR, "), std::string::npos) << d->Spec().program << ": " << line;
        // A store slow to answer on a busy machine is no refusal; one that
        // refuses a connection, a command, a key or a channel says so.
        for (const char* refusal : {"NOPERM", "NOAUTH", "WRONGPASS", "refused", "can't run", "Failing to create"}) {
          EXPECT_EQ(line.find(refusal), std::string::npos) << d->Spec().program << ": " << line;
        }
      }
    }
    return;
  }

  // Refused: one ERROR with Redis's text, however often the daemon tries
  // again (a new connection each time).
  Daemon& d = *daemons_.front();
  const std::string said = "refused to authenticate " + c.refusedWho + ": " + c.refusal;
  ASSERT_TRUE(waitFor([&] { return Count(d.Log(), said) >= 1; }, 60s)) << d.Log();
  const long long connections = Connections();
  ASSERT_TRUE(waitFor([&] { return Connections() >= connections + 5; }, 60s))
      << "the daemon did not try again: " << Connections() << " connections, " << connections << " before\n"
      << d.Log();
  EXPECT_EQ(Count(d.Log(), said), 1u) << d.Log();
  EXPECT_EQ(Count(d.Log(), "refused to authenticate"), 1u) << d.Log();
  const std::regex errorLine(", ERROR, kor\\.rimo/[^,]*, Redis at " + std::regex_replace(server_->Address(), std::regex("\\."), "\\.") +
                             " refused to authenticate ");
  EXPECT_TRUE(std::regex_search(d.Log(), errorLine)) << d.Log();
  // Commands do not wait for the store.
  EXPECT_EQ(d.Std("GetState"), d.Spec().operational) << d.Log();

  if (!c.accept.empty()) {
    // The server takes the credentials now: one INFO, and the daemon's
    // writes reach the store.
    admin_->Checked(rr::Argv(c.accept.begin(), c.accept.end()));
    ASSERT_TRUE(waitFor([&] { return Count(d.Log(), "accepts " + c.refusedWho + " again") >= 1; }, 60s)) << d.Log();
    EXPECT_TRUE(waitFor([&] { return Text(d, "mon/state") == d.Spec().operational; }, 60s)) << d.Log();
    EXPECT_EQ(Count(d.Log(), "accepts " + c.refusedWho + " again"), 1u) << d.Log();
    EXPECT_NE(d.Log().find(", INFO, kor.rimo/"), std::string::npos) << d.Log();
  }
  EXPECT_EQ(d.Std("Exit"), "OK");
  ASSERT_TRUE(d.Proc().waitExit(60s)) << d.Log();
  EXPECT_EQ(d.Proc().exitStatus(), 0) << d.Log();
  EXPECT_EQ(Count(d.Log(), "refused to authenticate"), 1u) << d.Log();
  for (const std::string& secret : {kDaemonsPassword, kWrongPassword, kAdminPassword}) {
    EXPECT_EQ(d.Log().find(secret), std::string::npos) << "a password in the log\n" << d.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardenedRedis,
    ::testing::Values(
        AclCase{"TheReadmesGrant", "qe-daemons", kDaemonsPassword, {kTrackEst, kTrackCtr, kPowerEst, kAltCtr}, "",
                "", {}},
        AclCase{"AWrongPassword", "qe-daemons", kWrongPassword, {kAltCtr}, kWrongPass, "user \"qe-daemons\"",
                {"ACL", "SETUSER", "qe-daemons", ">" + kWrongPassword}},
        AclCase{"APasswordForTheDefaultUser", "", kDaemonsPassword, {kAltCtr}, kNoDefaultPassword, "the default user",
                {}}),
    CaseName);

}  // namespace
