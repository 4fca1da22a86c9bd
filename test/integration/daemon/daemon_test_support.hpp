#pragma once
// A qeTestD process for the integration tests: started on a free request
// port of its own, its output in a private file, killed and cleaned up in
// every outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/Codec.hpp>

namespace qe_testd_support {

namespace fs = std::filesystem;
using kor::vux::rr::Arguments;
using kor::vux::rr::Client;
using kor::vux::rr::Reply;
using namespace std::chrono_literals;

inline std::string BinDir() {
  const char* dir = std::getenv("QE_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process whose standard output and error go to one file. It
// starts with SIGINT, SIGTERM and SIGHUP at their defaults, whatever the
// test runner's, except `ignored`, which it starts with ignored (as nohup or
// a supervisor would start it).
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          const std::vector<int>& ignored = {}) {
    char pattern[] = "/tmp/qe-testd-XXXXXX";
    dir_ = mkdtemp(pattern);
    logPath_ = dir_ + "/output.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const int signo : {SIGINT, SIGTERM, SIGHUP}) ::signal(signo, SIG_DFL);
      for (const int signo : ignored) ::signal(signo, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto& e : env) {
        putenv(const_cast<char*>(e.c_str()));
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Output() const { return ReadFile(logPath_); }

  // Waits until the output matches `pattern`; the first group, or "" on time-out.
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = 15s) const {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch match;
      const std::string text = Output();
      if (std::regex_search(text, match, re)) {
        return match.size() > 1 ? match[1].str() : match[0].str();
      }
      if (Exited()) break;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  bool Exited() const {
    if (exited_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }

  // The exit status, or -1 for a signal or a time-out.
  int Wait(std::chrono::milliseconds timeout = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  void Signal(int signo) const { kill(pid_, signo); }
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  mutable bool exited_ = false;
  mutable int status_ = 0;
};

// A started qeTestD on a free port (`ignoredSignals`: started with them
// ignored).
class TestDaemon {
 public:
  explicit TestDaemon(std::vector<std::string> extra = {}, const std::vector<int>& ignoredSignals = {}) {
    std::vector<std::string> args{BinDir() + "/qeTestD", "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:0/", "-s",
                                  "cfg/job/period_ms=5"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(args, std::vector<std::string>{}, ignoredSignals);
    port_ = process_->WaitFor(R"(Serving requests on tcp://127\.0\.0\.1:(\d+))");
    if (!port_.empty()) {
      uri_ = "yrk.rr://127.0.0.1:" + port_ + "/";
      client_ = std::make_unique<Client>(uri_, kor::vux::rr::qos::ReplyTime(5000));
    }
  }
  bool Started() const { return client_ != nullptr; }
  Process& Proc() { return *process_; }
  const std::string& Uri() const { return uri_; }

  Reply Call(const std::string& service, const std::string& op, const Arguments& args = {}) {
    return client_->call(service, op, args);
  }
  std::string Std(const std::string& op) {
    const Reply r = Call("StdCmds", op);
    return (r.status == Reply::Status::Ok ? "" : "ERROR: ") + r.text;
  }
  // Polls GetState until it reads `state`.
  bool WaitState(const std::string& state, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Std("GetState") == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // "running=R cycles=N starts=S updatedb=U" of the worker.
  std::string Cycles() { return Call("TestCmds", "Cycles").text; }
  // Waits until the field reaches `least` (the start-up mirror, say, is
  // written by the state machine's first entry, after requests are served).
  long FieldAtLeast(const std::string& name, long least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    long value = Field(name);
    while (value < least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      value = Field(name);
    }
    return value;
  }

  long Field(const std::string& name) {
    const std::regex re(name + "=(\\d+)");
    std::smatch match;
    const std::string text = Cycles();
    return std::regex_search(text, match, re) ? std::stol(match[1].str()) : -1;
  }

 private:
  std::unique_ptr<Process> process_;
  std::string port_;
  std::string uri_;
  std::unique_ptr<Client> client_;
};

}  // namespace qe_testd_support
