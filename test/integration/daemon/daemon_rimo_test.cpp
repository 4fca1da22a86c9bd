// qeTestD against a real live-value database (the private Redis of the test
// run): the configuration mirror, the state and the clock-reference health
// under the daemon's own prefix, and the end that a signal brings.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "daemon_test_support.hpp"

namespace {

using namespace qe_testd_support;

std::string RedisCli(const std::string& arguments) {
  const char* host = std::getenv("QE_REDIS_HOST");
  const char* port = std::getenv("QE_REDIS_PORT");
  const std::string command = std::string("redis-cli -h ") + (host ? host : "127.0.0.1") + " -p " +
                              (port ? port : "6379") + " " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class DaemonRimo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("QE_REDIS_PORT"), nullptr) << "QE_REDIS_HOST/QE_REDIS_PORT name the test run's Redis";
    ASSERT_EQ(RedisCli("PING"), "PONG") << "no Redis at QE_REDIS_HOST/QE_REDIS_PORT";
    modname = "testd_" + std::to_string(getpid());
  }
  void TearDown() override {
    RedisCli("--scan --pattern '*" + modname + "*' | xargs -r redis-cli -h " +
             std::string(std::getenv("QE_REDIS_HOST") ? std::getenv("QE_REDIS_HOST") : "127.0.0.1") + " -p " +
             std::string(std::getenv("QE_REDIS_PORT") ? std::getenv("QE_REDIS_PORT") : "6379") + " DEL");
  }
  std::string Value(const std::string& key) {
    return RedisCli("HGET rimo:val:/kor/gan/" + modname + "/" + key + " text");
  }
  bool WaitValue(const std::string& key, const std::string& value) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Value(key) == value) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string modname;
};

TEST_F(DaemonRimo, MirrorsConfigurationStateAndHealth) {
  TestDaemon d({"-a", "-s", "cfg/modname=" + modname});
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  ASSERT_TRUE(d.WaitState("On/Operational/Idle"));
  // The daemon's writes reach the store after the state changed, in the
  // order written: once the state is there, so is what came before it, the
  // shared keys and the program's own, mirrored at start-up.
  EXPECT_TRUE(WaitValue("mon/state", "On/Operational/Idle")) << Value("mon/state");
  EXPECT_EQ(Value("cfg/modname"), modname);
  EXPECT_EQ(Value("cfg/procname"), "qeTestD");
  EXPECT_EQ(Value("cfg/job/period_ms"), "5");
  EXPECT_EQ(Value("mon/wuk/health"), "NotMonitored");
  EXPECT_EQ(Value("mon/wuk/reason"), "not monitored");

  EXPECT_EQ(d.Std("Disable"), "OK");
  EXPECT_TRUE(WaitValue("mon/state", "On/NotOperational/Ready")) << Value("mon/state");
  EXPECT_EQ(d.Std("Exit"), "OK");
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
  EXPECT_EQ(Value("mon/state"), "Off");
}

// A signal that ends the daemon (a closed terminal's SIGHUP as much as
// Ctrl-C or kill) ends it in order: one line that names it, the change to
// Off, "Off" stored, exit status 0.
TEST_F(DaemonRimo, EverySignalThatEndsTheDaemonEndsItInOrder) {
  struct Case {
    int signo;
    std::string line;
  };
  const std::vector<Case> cases = {
      {SIGINT, "Signal 2 (SIGINT) received: exiting"},
      {SIGTERM, "Signal 15 (SIGTERM) received: exiting"},
      {SIGHUP, "Signal 1 (SIGHUP) received: exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TestDaemon d({"-a", "-s", "cfg/modname=" + modname});
    ASSERT_TRUE(d.Started()) << d.Proc().Output();
    ASSERT_TRUE(WaitValue("mon/state", "On/Operational/Idle")) << Value("mon/state");
    d.Proc().Signal(c.signo);
    EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
    const std::string output = d.Proc().Output();
    const auto said = output.find(c.line);
    ASSERT_NE(said, std::string::npos) << output;
    EXPECT_EQ(output.find(c.line, said + 1), std::string::npos) << "said once";
    EXPECT_NE(output.find("State On/Operational/Idle -> Off (StdEvents.Exit)", said), std::string::npos) << output;
    EXPECT_EQ(Value("mon/state"), "Off");
  }
}

TEST_F(DaemonRimo, EnabledHealthMonitoringWithoutSourceIsUnknown) {
  TestDaemon d({"-s", "cfg/modname=" + modname, "-s", "cfg/wuk_health_enabled=true"});
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  EXPECT_EQ(d.Std("GetStatus"), "State=On/NotOperational/NotReady; WukHealth=Unknown");
  EXPECT_TRUE(WaitValue("mon/wuk/health", "Unknown")) << Value("mon/wuk/health");
  EXPECT_EQ(d.Std("Exit"), "OK");
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
}

}  // namespace
