// A command's round trip through a running daemon, next to a raw ZeroMQ
// REQ/REP echo measured in the same run:
//
//   raw echo       REQ -> REP thread that sends the frame back
//   GetState       client -> qeTestD's StdCmds -> state machine -> the
//                  standard action's reply
//   Ping           client -> qeTestD's TestCmds -> state machine -> the
//                  program's action's reply (Operational)
//
// The daemon is started here (qeTestD next to this program, or $QE_BIN_DIR)
// with its own free port and ended with SIGTERM. Prints p50, p99
// (microseconds) and requests per second, and each p50 as a multiple of the
// raw echo's. Usage: daemon_bench [ROUND_TRIPS]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <kor/vux/rr/Client.hpp>

#include "roundTripCases.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using qe::bench::Case;
using qe::bench::Measure;

std::string ProgramDir(const char* argv0) {
  if (const char* dir = std::getenv("QE_BIN_DIR")) return dir;
  const std::string self(argv0);
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

  // The raw echo.
  zmq::context_t context;
  zmq::socket_t rep(context, zmq::socket_type::rep);
  rep.bind("tcp://127.0.0.1:*");
  const std::string echoEndpoint = rep.get(zmq::sockopt::last_endpoint);
  std::atomic<bool> stopping{false};
  rep.set(zmq::sockopt::rcvtimeo, 100);
  std::thread echo([&] {
    while (!stopping.load()) {
      zmq::message_t m;
      if (!rep.recv(m)) continue;
      rep.send(m, zmq::send_flags::none);
    }
  });
  zmq::socket_t req(context, zmq::socket_type::req);
  req.connect(echoEndpoint);
  const std::string payload(48, 'x');  // about the size of a small request

  // The daemon.
  char dirPattern[] = "/tmp/qe-daemon-bench-XXXXXX";
  const std::string dir = mkdtemp(dirPattern);
  const std::string logPath = dir + "/qeTestD.log";
  const std::string daemon = ProgramDir(argv[0]) + "/qeTestD";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(daemon.c_str(), daemon.c_str(), "-a", "-l", "INFO", "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:0/",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string port;
  const std::regex serving(R"(Serving requests on tcp://127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::smatch match;
    const std::string text = ReadFile(logPath);
    if (std::regex_search(text, match, serving)) port = match[1].str();
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (port.empty()) {
    std::fprintf(stderr, "daemon_bench: %s did not start:\n%s\n", daemon.c_str(), ReadFile(logPath).c_str());
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    stopping = true;
    echo.join();
    return 1;
  }
  kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + port + "/", kor::vux::rr::qos::ReplyTime(5000));
  for (int i = 0; i < 500 && client.request("StdCmds", "GetState") != "On/Operational/Idle"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<Case> cases;
  cases.push_back(Case{"raw ZeroMQ REQ/REP echo",
                       [&] {
                         req.send(zmq::buffer(payload), zmq::send_flags::none);
                         zmq::message_t m;
                         (void)req.recv(m);
                       },
                       {}, 0});
  cases.push_back(Case{"StdCmds GetState (state machine)", [&] { (void)client.request("StdCmds", "GetState"); }, {}, 0});
  cases.push_back(Case{"TestCmds Ping (program action)", [&] { (void)client.request("TestCmds", "Ping", {1.0}); }, {}, 0});
  Measure(cases, count);

  std::printf("%-36s %10s %10s %12s %8s\n", "case", "p50 us", "p99 us", "requests/s", "p50 x");
  double rawP50 = 0;
  for (Case& c : cases) {
    const qe::bench::Figures f = qe::bench::Summarise(c);
    if (rawP50 == 0) rawP50 = f.p50us;
    std::printf("%-36s %10.1f %10.1f %12.0f %8.2f\n", c.name, f.p50us, f.p99us, f.perSecond,
                f.p50us / rawP50);
  }

  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  stopping = true;
  echo.join();
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("daemon ended %s\n", clean ? "cleanly (status 0)" : "badly");
  std::remove(logPath.c_str());
  rmdir(dir.c_str());
  return clean ? 0 : 1;
}
