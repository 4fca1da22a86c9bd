// The log lines of real daemons (against the test run's Redis,
// QE_REDIS_HOST/QE_REDIS_PORT):
// - each line reaches a file or a pipe when it is written, so a daemon
//   killed with SIGKILL has lost none of the lines it logged;
// - text from outside (a peer's error reason, the command line, a
//   configuration file) cannot forge a line, drive the terminal or make a
//   line of any length.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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
using qe::testsupport::freePort;
using qe::testsupport::Process;
using qe::testsupport::TempFile;
using qe::testsupport::waitFor;

// What a forged line would start with: the daemons' own layout.
const std::string kForged = "2030-01-01T00:00:00.000+0000, FATAL, trackctr/1, FORGED";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// No line of `output` starts as `forged` does, none carries a control
// character but the tab, none is longer than 4 KiB; the start of the forged
// text shows escaped, after "\n", where the outside text put it.
void ExpectNoForgedLine(const std::string& output, const std::string& forged) {
  const std::string start = forged.substr(0, 30);
  for (const auto& line : Lines(output)) {
    EXPECT_NE(line.rfind(start, 0), 0u) << "a forged line: " << line;
    EXPECT_LT(line.size(), 4096u);
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE((byte < 0x20 && byte != '\t') || byte == 0x7F) << "control byte " << int(byte) << " in: " << line;
    }
  }
  EXPECT_NE(output.find("\\n" + start), std::string::npos) << output;
}

// A program of the build's bin directory with its standard output and error
// in a pipe that the test reads; killed and reaped in every outcome.
class PipedProcess {
 public:
  explicit PipedProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    args[0] = qe::testsupport::binDir() + "/" + args[0];
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    read_ = fds[0];
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
  }
  ~PipedProcess() {
    Kill();
    ::close(read_);
  }
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Everything the pipe delivered so far.
  const std::string& Output() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
    return text_;
  }
  bool Running() { return !reaped_ && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  void Kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string text_;
};

// An OPC UA peer that answers every connection's first message with an
// error message whose reason is `reason`, then closes the connection.
class HostilePeer {
 public:
  explicit HostilePeer(std::string reason) : reason_(std::move(reason)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the hostile peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostilePeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int Port() const { return port_; }
  int Answered() const { return answered_; }

 private:
  static void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // "ERRF", the size, Bad_TcpInternalError and the reason as an OPC UA String.
  std::string ErrorMessage() const {
    std::string body;
    PutU32(body, 0x80820000u);
    PutU32(body, static_cast<std::uint32_t>(reason_.size()));
    body += reason_;
    std::string message = "ERRF";
    PutU32(message, static_cast<std::uint32_t>(8 + body.size()));
    return message + body;
  }
  void Serve() {
    while (!stop_) {
      pollfd item{listen_, POLLIN, 0};
      if (::poll(&item, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      // Wait for the client's hello, then refuse it.
      pollfd in{fd, POLLIN, 0};
      char hello[256];
      if (::poll(&in, 1, 2000) > 0 && ::read(fd, hello, sizeof hello) > 0) {
        const std::string message = ErrorMessage();
        if (::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) ++answered_;
      }
      ::close(fd);
    }
  }

  std::string reason_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class DaemonLogs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_)); }
  void TearDown() override { qe::testsupport::deleteKeysQuietly(redis_.get(), "*/it/" + tag_ + "/*"); }
  // The arguments every daemon of a test gets: its database, prefix and
  // request port.
  std::vector<std::string> Common(const std::string& program, int requestPort) const {
    return {program, "--rimo", server_, "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/", "-s",
            "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(requestPort) + "/"};
  }
  // A measurement estimator that starts at once (-a) and reads from the
  // OPC UA server at `opcPort`.
  std::vector<std::string> Estimator(const std::string& program, const std::string& unit, int opcPort,
                                     const std::vector<std::string>& more = {}) const {
    auto args = Common(program, freePort());
    const std::vector<std::string> own = {
        "-a",
        "-s", "cfg/estimate/opcua/endpoint=opc.ps://127.0.0.1:" + std::to_string(opcPort) + "/",
        "-s", "cfg/pub/endpoint/" + unit + "_meas=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/m",
        "-s", "cfg/pub/endpoint/" + unit + "_sv=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/sv",
        "-s", "cfg/estimate/period_ms=50"};
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string tag_ = "daemon-logs-" + qe::testsupport::uniqueTag();
  std::string server_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
};

// A WARN line is in the file or the pipe while the daemon still runs, and
// stays there after SIGKILL: a line written at start-up (through main's
// console) and one written by a running activity (through the console of
// the daemon's log properties file).
TEST_F(DaemonLogs, EveryLineReachesAFileOrAPipeBeforeTheDaemonIsKilled) {
  struct Case {
    std::string behaviour;
    std::vector<std::string> args;
    std::string line;  // a part of the WARN line awaited
  };
  const int nobody = freePort();  // no OPC UA server: every read fails
  auto startUp = Common("qePowerEst", freePort());
  startUp.insert(startUp.end(), {"-s", "cfg/no_such_key=1"});
  const std::vector<Case> cases = {
      {"a start-up warning", startUp, "Command line (-s): unknown key cfg/no_such_key"},
      // One read every 3 s: a buffer that holds lines back would not fill
      // for a minute.
      {"a running activity's warning", Estimator("qePowerEst", "power", nobody, {"-s", "cfg/estimate/period_ms=3000"}),
       "Skipping sample, VUX error while reading: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string awaited = c.line;
    {
      SCOPED_TRACE("standard output into a file");
      Process daemon(c.args);
      const bool seen =
          waitFor([&] { return daemon.out().find(awaited) != std::string::npos || !daemon.running(); }, 30s);
      ASSERT_TRUE(seen);
      ASSERT_TRUE(daemon.running()) << daemon.out() << daemon.err();
      ASSERT_NE(daemon.out().find(awaited), std::string::npos) << daemon.out();
      daemon.signal(SIGKILL);
      ASSERT_TRUE(daemon.waitExit(10s));
      EXPECT_EQ(daemon.exitStatus(), 1000 + SIGKILL);
      EXPECT_NE(daemon.out().find(awaited), std::string::npos) << daemon.out();
    }
    {
      SCOPED_TRACE("standard output into a pipe");
      PipedProcess daemon(c.args);
      const bool seen =
          waitFor([&] { return daemon.Output().find(awaited) != std::string::npos || !daemon.Running(); }, 30s);
      ASSERT_TRUE(seen);
      EXPECT_TRUE(daemon.Running()) << daemon.Output();
      EXPECT_NE(daemon.Output().find(awaited), std::string::npos) << daemon.Output();
      daemon.Kill();
    }
  }
}

// An OPC UA peer refuses every connection with a 4,000-byte reason full of
// forged lines, terminal escapes and carriage returns. The estimators log
// each failed read at WARN (and the transport the dropped connection at
// DEBUG) with the reason escaped and cut, on one line each.
TEST_F(DaemonLogs, AHostilePeersErrorReasonForgesNoLine) {
  std::string reason;
  while (reason.size() < 4000) reason += "refused\n" + kForged + "\033[2J\033]0;title\007\r";
  reason.resize(4000);
  HostilePeer peer(reason);
  struct Case {
    std::string program;
    std::string unit;
  };
  // The estimate loop with a pause and the one without.
  for (const Case& c : {Case{"qePowerEst", "power"}, Case{"qeFlEst", "fl"}}) {
    SCOPED_TRACE(c.program);
    Process daemon(Estimator(c.program, c.unit, peer.Port(), {"-l", "DEBUG"}));
    const std::string warning = "Skipping sample, VUX error while reading: ";
    ASSERT_TRUE(waitFor([&] { return Count(daemon.out(), warning) >= 3 || !daemon.running(); }, 30s));
    ASSERT_TRUE(daemon.running()) << daemon.out() << daemon.err();
    ASSERT_TRUE(daemon.terminate(15s));
    const std::string output = daemon.out() + daemon.err();
    ExpectNoForgedLine(output, kForged);
    EXPECT_NE(output.find("refused\\n" + kForged + "\\x1B[2J\\x1B]0;title\\x07\\r"), std::string::npos) << output;
    EXPECT_NE(output.find("...[truncated "), std::string::npos) << "the reason is cut";
    EXPECT_GE(Count(output, "OPC UA connection to opc.tcp://127.0.0.1:" + std::to_string(peer.Port()) +
                                "/ dropped: opc.ps: opc.tcp://127.0.0.1:" + std::to_string(peer.Port()) +
                                "/ reported an error: "),
              3u)
        << output;
  }
  EXPECT_GE(peer.Answered(), 6);
}

// Configuration text with a newline, from the command line or a file, in
// an error that stops the start-up, in a warning, and in the error of a
// reload: the forged line shows escaped, never as a line.
TEST_F(DaemonLogs, ConfigurationTextForgesNoLine) {
  TempFile badValue("cfg:\n  log_level: \"X\\n" + kForged + "\"\n", "qe-logs");
  TempFile badKey("cfg:\n  \"colour\\n" + kForged + "\": red\n", "qe-logs");
  struct Case {
    std::string behaviour;
    std::vector<std::string> args;
    bool stops;  // exit 1 at start-up; else the daemon runs on
  };
  const std::vector<Case> cases = {
      {"a log level on the command line", {"-s", "cfg/log_level=X\n" + kForged}, true},
      {"a request address with text after it", {"-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:1/\n" + kForged}, true},
      {"a log level in the file", {"-c", badValue.path()}, true},
      {"a file name", {"-c", "no-such\n" + kForged}, true},
      {"an unknown key on the command line", {"-s", "cfg/no_such\n" + kForged + "=1"}, false},
      {"an unknown key in the file", {"-c", badKey.path()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto args = Common("qeAltCtr", freePort());
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process daemon(args);
    if (c.stops) {
      ASSERT_TRUE(daemon.waitExit(15s));
      EXPECT_EQ(daemon.exitStatus(), 1);
    } else {
      ASSERT_TRUE(daemon.waitForOut("unknown key", 15s)) << daemon.out() << daemon.err();
      ASSERT_TRUE(daemon.terminate(15s));
    }
    ExpectNoForgedLine(daemon.out() + daemon.err(), kForged);
  }

  // A reload (the standard Init) of a file that has since gained a bad value.
  TempFile file("cfg:\n  log_level: INFO\n", "qe-logs");
  const int port = freePort();
  auto args = Common("qeAltCtr", port);
  args.insert(args.end(), {"-c", file.path()});
  Process daemon(args);
  kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + std::to_string(port) + "/", kor::vux::rr::qos::ReplyTime(5000));
  const auto answers = [&] { return client.call("StdCmds", "GetState", {}).status == kor::vux::rr::Reply::Status::Ok; };
  ASSERT_TRUE(waitFor([&] { return answers() || !daemon.running(); }, 30s));
  ASSERT_TRUE(daemon.running()) << daemon.out() << daemon.err();
  std::ofstream(file.path(), std::ios::trunc) << "cfg:\n  log_level: \"X\\n" << kForged << "\"\n";
  const auto reply = client.call("StdCmds", "Init", {});
  EXPECT_NE(reply.status, kor::vux::rr::Reply::Status::Ok) << reply.text;
  ASSERT_TRUE(daemon.waitForOut("Reloading the configuration failed: ", 15s)) << daemon.out();
  EXPECT_EQ(client.call("StdCmds", "Exit", {}).text, "OK");
  ASSERT_TRUE(daemon.waitExit(15s));
  ExpectNoForgedLine(daemon.out() + daemon.err(), kForged);
}

}  // namespace
