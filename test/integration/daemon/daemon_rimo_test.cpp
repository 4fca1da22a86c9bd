// qeTestD against a real live-value database (the private Redis of the test
// run): the configuration mirror, the state and the clock-reference health
// under the daemon's own prefix, and the end that a signal brings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A qeTestD whose standard output and error go into a pipe that the test
// reads and then closes, as `qeTestD 2>&1 | tee log` whose tee the same
// Ctrl-C ended. SIGPIPE starts at its default, as from a shell.
class PipedDaemon {
 public:
  explicit PipedDaemon(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signo, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = fds[0];
  }
  ~PipedDaemon() {
    CloseReader();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PipedDaemon(const PipedDaemon&) = delete;
  PipedDaemon& operator=(const PipedDaemon&) = delete;

  // Reads the pipe until what was read holds `text` (false on time-out or
  // the end of the output).
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd item{reader_, POLLIN, 0};
      if (poll(&item, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(reader_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // The reader goes away: the daemon's next line meets a pipe without one.
  void CloseReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }
  void Signal(int signo) const { kill(pid_, signo); }
  // The exit status, 1000 + the signal that ended it, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int reader_ = -1;
  bool exited_ = false;
  std::string output_;
};

// A daemon whose output pipe lost its reader (its tee ended by the same
// Ctrl-C, a closed terminal, kill) and then gets the signal ends as it
// would otherwise: "Off" stored, exit status 0. Its next line meets the
// closed pipe, and the failed write ends nothing.
TEST_F(DaemonRimo, ADaemonWhoseOutputPipeLostItsReaderEndsInOrderOnASignal) {
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    PipedDaemon d({BinDir() + "/qeTestD", "-a", "-s", "cfg/modname=" + modname, "-s",
                   "cfg/req_endpoint=yrk.rr://127.0.0.1:0/", "-s", "cfg/job/period_ms=5"});
    ASSERT_TRUE(d.ReadUntil("State On/NotOperational/Ready -> On/Operational/Idle")) << d.Output();
    ASSERT_TRUE(WaitValue("mon/state", "On/Operational/Idle")) << Value("mon/state");
    d.CloseReader();
    d.Signal(signo);
    EXPECT_EQ(d.Wait(), 0) << "1000 + the signal that ended it";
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
