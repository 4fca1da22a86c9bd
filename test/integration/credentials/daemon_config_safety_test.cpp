// Real daemons against the test run's Redis (QE_REDIS_HOST/QE_REDIS_PORT):
// - a password planted in an address reaches no mirrored value, no log line
//   and no reply, and a database address with user information is refused;
// - configuration values that cannot be right stop the start-up, naming the
//   key and the value;
// - a standard Init whose configuration file fails to load leaves the daemon
//   where it was and names the file and the position, not the content.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/rr/Client.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using kor::vux::rr::Client;
using kor::vux::rr::Reply;
using qe::testsupport::envOr;
using qe::testsupport::freePort;
using qe::testsupport::Process;

const std::string kSecret = "Planted-Secret-4711";
const std::string kUser = "qeoperator";

std::string ReplyText(const Reply& reply) {
  return (reply.status == Reply::Status::Ok ? "" : "ERROR: ") + reply.text;
}

// A daemon with its own request port.
class Daemon {
 public:
  Daemon(const std::string& program, std::vector<std::string> args) : port_(freePort()) {
    std::vector<std::string> argv{program, "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port_) + "/"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv);
    client_ = std::make_unique<Client>("yrk.rr://127.0.0.1:" + std::to_string(port_) + "/",
                                       kor::vux::rr::qos::ReplyTime(5000));
  }
  std::string Std(const std::string& op) { return ReplyText(client_->call("StdCmds", op, {})); }
  // Polls GetState until the daemon answers; its first answer.
  std::string WaitAnswer() {
    for (int i = 0; i < 100; ++i) {
      const Reply r = client_->call("StdCmds", "GetState", {});
      if (r.status == Reply::Status::Ok) return r.text;
      if (!process_->running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  Process& Proc() { return *process_; }
  std::string Output() const { return process_->out() + process_->err(); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Client> client_;
};

class DaemonConfigSafety : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_)); }
  void TearDown() override { qe::testsupport::deleteKeysQuietly(redis_.get(), "*/it/" + tag_ + "/*"); }
  std::string Prefix() const { return "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/"; }
  std::optional<std::string> Mirrored(const std::string& modname, const std::string& key) {
    auto r = redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/" + modname + "/" + key, "text"});
    if (r.isNil() || r.isError()) return std::nullopt;
    return r.str();
  }
  // Every key the test's daemons wrote, with everything stored under it.
  std::vector<std::pair<std::string, std::string>> AllStored() {
    std::vector<std::pair<std::string, std::string>> out;
    std::string cursor = "0";
    do {
      auto r = redis_->Checked({"SCAN", cursor, "MATCH", "*/it/" + tag_ + "/*", "COUNT", "1000"});
      cursor = kor::rimo::redis::Reply::str(r.element(0));
      const redisReply* keys = r.element(1);
      for (std::size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
        const std::string key = kor::rimo::redis::Reply::str(keys->element[i]);
        const std::string type = redis_->Checked({"TYPE", key}).str();
        std::string content;
        if (type == "hash") {
          auto h = redis_->Checked({"HGETALL", key});
          for (std::size_t j = 0; j < h.size(); ++j) content += kor::rimo::redis::Reply::str(h.element(j)) + "\n";
        } else if (type == "string") {
          content = redis_->Checked({"GET", key}).str();
        } else {
          content = "(" + type + ")";
        }
        out.emplace_back(key, content);
      }
    } while (cursor != "0");
    return out;
  }

  std::string tag_ = "config-safety-" + qe::testsupport::uniqueTag();
  std::string server_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
};

// An estimator and a controller given an OPC UA address with a user and a
// password: the mirror holds the address without them, and neither the
// database, nor the daemons' output (at DEBUG), nor a reply holds them.
TEST_F(DaemonConfigSafety, PlantedPasswordReachesNoMirrorLogOrReply) {
  const int plcPort = freePort();  // nobody listens: every read fails and is logged
  const std::string address = "opc.ps://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(plcPort) + "/";
  const std::string bare = "opc.ps://127.0.0.1:" + std::to_string(plcPort) + "/";
  Daemon estimator("qePowerEst",
                   {"--rimo", server_, "-l", "DEBUG", "-s", Prefix(),                               //
                    "-s", "cfg/estimate/opcua/endpoint=" + address,                                 //
                    "-s", "cfg/pub/endpoint/power_sv=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/sv",
                    "-s", "cfg/pub/endpoint/power_meas=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/m",
                    "-s", "cfg/estimate/period_ms=50", "-s", "cfg/updaterimo/period_ms=50"});
  Daemon controller("qeAltCtr", {"--rimo", server_, "-l", "DEBUG", "-s", Prefix(),  //
                                 "-s", "cfg/opcua/endpoint=" + address});
  ASSERT_EQ(estimator.WaitAnswer(), "On/NotOperational/NotReady") << estimator.Output();
  ASSERT_EQ(controller.WaitAnswer(), "On/NotOperational/NotReady") << controller.Output();

  std::vector<std::string> replies;
  for (Daemon* d : {&estimator, &controller}) {
    for (const char* op : {"Init", "Enable", "GetState", "GetStatus", "GetVersion"}) replies.push_back(d->Std(op));
  }
  EXPECT_EQ(replies[0], "OK");
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(replies[5], "OK");
  EXPECT_EQ(replies[6], "OK");

  // The mirror: the address without its user information (the daemons'
  // writes reach the database after their replies; a loaded machine or a
  // sanitizer build may take long). A point is made with its default value
  // (empty) before the daemon's own: wait for the daemon's.
  std::optional<std::string> estimatorAddress, controllerAddress;
  qe::testsupport::waitFor(
      [&] {
        estimatorAddress = Mirrored("powerest", "cfg/estimate/opcua/endpoint");
        controllerAddress = Mirrored("altctr", "cfg/opcua/endpoint");
        return estimatorAddress && !estimatorAddress->empty() && controllerAddress && !controllerAddress->empty();
      },
      60s);
  EXPECT_EQ(estimatorAddress, bare);
  EXPECT_EQ(controllerAddress, bare);
  // Let the estimator fail a few reads (each is logged).
  std::this_thread::sleep_for(1s);

  const auto stored = AllStored();
  EXPECT_GT(stored.size(), 20u);
  for (const auto& [key, content] : stored) {
    EXPECT_EQ(content.find(kSecret), std::string::npos) << key << ": " << content;
    EXPECT_EQ(content.find(kUser), std::string::npos) << key << ": " << content;
  }
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
  }
  for (Daemon* d : {&estimator, &controller}) {
    d->Std("Disable");
    d->Std("Exit");
    EXPECT_TRUE(d->Proc().waitExit(15s));
    const std::string output = d->Output();
    EXPECT_NE(output.find("DEBUG"), std::string::npos) << "the daemon logged at DEBUG";
    EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
    EXPECT_EQ(output.find(kUser), std::string::npos) << output;
  }
}

// Sets an environment variable for a scope (the daemons inherit it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A database address with user information is refused at start-up, on the
// command line and in the environment, with an error that does not repeat it.
TEST_F(DaemonConfigSafety, DatabaseAddressWithUserInformationIsRefused) {
  const std::string port = envOr("QE_REDIS_PORT");
  struct Case {
    std::vector<std::string> args;
    std::string hostVariable;  // QE_REDIS_HOST, when not empty
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--rimo", kUser + ":" + kSecret + "@127.0.0.1:" + port}, "",
       "--rimo expects HOST:PORT without user information (give the user in QE_REDIS_USER and the password in "
       "QE_REDIS_PASSWORD)"},
      {{}, kUser + ":" + kSecret + "@127.0.0.1", "Invalid QE_REDIS_HOST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<ScopedEnv> host;
    if (!c.hostVariable.empty()) host.emplace("QE_REDIS_HOST", c.hostVariable);
    std::vector<std::string> args{"qePowerEst", "-s", Prefix()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process daemon(args);
    ASSERT_TRUE(daemon.waitExit(15s));
    EXPECT_EQ(daemon.exitStatus(), 1);
    const std::string output = daemon.out() + daemon.err();
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
    EXPECT_EQ(output.find(kUser), std::string::npos) << output;
  }
  EXPECT_TRUE(AllStored().empty());
}

// A request address with user information, or with text after it, stops
// the start-up with an error that names the key; the user information is
// not repeated anywhere in the output.
TEST_F(DaemonConfigSafety, RequestAddressesThatDoNotParseWhollyStopTheStartUp) {
  const int port = freePort();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string program;
    std::string value;
    std::string message;
  };
  const std::string why = "\" is not a request/reply address: ";
  const std::vector<Case> cases = {
      {"qeAltCtr", "yrk.rr://" + kUser + ":" + kSecret + "@" + at + "/",
       "Invalid value of cfg/req_endpoint: \"yrk.rr://" + at + "/" + why + "user information is not allowed"},
      {"qePowerEst", "yrk.rr://" + kUser + ":" + kSecret + "@" + at + "/",
       "Invalid value of cfg/req_endpoint: \"yrk.rr://" + at + "/" + why + "user information is not allowed"},
      {"qeAltCtr", "yrk.rr://" + at + "/ junk here",
       "Invalid value of cfg/req_endpoint: \"yrk.rr://" + at + "/ junk here" + why + "text after the address"},
      {"qeTrackCtr", "yrk.rr://" + at + "/foo/bar",
       "Invalid value of cfg/req_endpoint: \"yrk.rr://" + at + "/foo/bar" + why +
           "a request/reply address has no path, query or fragment (expected yrk.rr://HOST:PORT/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.value);
    Process daemon({c.program, "--rimo", server_, "-s", Prefix(), "-s", "cfg/req_endpoint=" + c.value});
    ASSERT_TRUE(daemon.waitExit(15s));
    EXPECT_EQ(daemon.exitStatus(), 1);
    const std::string output = daemon.out() + daemon.err();
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
    EXPECT_EQ(output.find(kUser), std::string::npos) << output;
  }
}

// Values that cannot be right end the start-up with status 1 and an error
// that names the key and the value; nothing runs (no busy loop).
TEST_F(DaemonConfigSafety, ValuesThatCannotBeRightStopTheStartUp) {
  struct Case {
    std::string program;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"qePowerEst", "cfg/estimate/period_ms", "-1"},
      {"qePowerEst", "cfg/updaterimo/period_ms", "-5"},
      {"qePowerEst", "cfg/log_level", "GARBAGE"},
      {"qeAltCtr", "cfg/rimo_async_period", "-1000"},
      {"qeTrackCtr", "cfg/site/info/latitude", "nan"},
      {"qeTrackCtr", "cfg/site/info/latitude", "100"},
      {"qeTrackCtr", "cfg/site/info/elevation", "-1e30"},
      {"qeTrackCtr", "cfg/altaz/alt_lower_limit_op", "nan"},
      {"qeTrackCtr", "cfg/control/period_ms", "-50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.key + "=" + c.value);
    Process daemon({c.program, "--rimo", server_, "-s", Prefix(), "-s",
                    "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(freePort()) + "/", "-s",
                    c.key + "=" + c.value});
    ASSERT_TRUE(daemon.waitExit(15s));
    EXPECT_EQ(daemon.exitStatus(), 1);
    const std::string output = daemon.out() + daemon.err();
    EXPECT_NE(output.find("Invalid value of " + c.key + ": \"" + c.value + "\""), std::string::npos) << output;
  }
}

// A standard Init whose configuration file fails to load answers an error
// that names the file and the position but repeats nothing the file holds;
// the daemon stays where it was, so Enable is refused. Once the file is
// mended, Init goes through.
TEST_F(DaemonConfigSafety, FailedInitLeavesTheDaemonWhereItWas) {
  qe::testsupport::TempFile file("cfg:\n  estimate:\n    period_ms: 100\n", "qe-config-safety");
  Daemon estimator("qePowerEst", {"--rimo", server_, "-s", Prefix(), "-c", file.path()});
  ASSERT_EQ(estimator.WaitAnswer(), "On/NotOperational/NotReady") << estimator.Output();

  struct Case {
    std::string content;
    std::string message;  // what the error reply holds after the file's name
  };
  const std::vector<Case> cases = {
      {"cfg:\n  estimate:\n    period_ms: 100\nXyzzy-Line-Content: here\n", ":4: unexpected top-level entry"},
      {"root:x:0:0:Xyzzy-Line-Content:/root:/bin/bash\n", ":1:1: the top level is not a map"},
      {"cfg:\n  modname: \"\\qXyzzy-Line-Content\"\n", ":2:"},
      {"cfg:\n  estimate:\n    period_ms: -5\n", ": Invalid value of cfg/estimate/period_ms: \"-5\" is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(file.path(), std::ios::trunc) << c.content;
    const std::string reply = estimator.Std("Init");
    EXPECT_EQ(reply.rfind("ERROR: Init failed: configuration reload: ", 0), 0u) << reply;
    EXPECT_NE(reply.find(file.path() + c.message), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Xyzzy"), std::string::npos) << reply;
    EXPECT_EQ(estimator.Std("GetState"), "On/NotOperational/NotReady");
    EXPECT_EQ(estimator.Std("Enable"), "Request rejected in state On/NotOperational/NotReady");
    EXPECT_EQ(estimator.Std("GetState"), "On/NotOperational/NotReady");
  }
  std::ofstream(file.path(), std::ios::trunc) << "cfg:\n  estimate:\n    period_ms: 100\n";
  EXPECT_EQ(estimator.Std("Init"), "OK");
  EXPECT_EQ(estimator.Std("GetState"), "On/NotOperational/Ready");
  EXPECT_EQ(estimator.Std("Exit"), "OK");
  EXPECT_TRUE(estimator.Proc().waitExit(15s));
  EXPECT_EQ(estimator.Output().find("Xyzzy"), std::string::npos);
}

}  // namespace
