#pragma once
// Child processes of tests: a program of the build's bin directory run with
// its output captured in files, killed and reaped whatever the test's
// outcome; private temporary files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qe::testsupport {

using namespace std::chrono_literals;

inline std::string binDir() {
  const char* dir = std::getenv("QE_BIN_DIR");
  return dir ? dir : ".";
}

inline std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private temporary file, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content = "", const char* stem = "qe-tools") {
    std::string templ = tempDir() + "/" + stem + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
      throw std::runtime_error("mkstemp failed");
    }
    path_ = buf.data();
    if (!content.empty() && write(fd, content.data(), content.size()) != (ssize_t)content.size()) {
      close(fd);
      throw std::runtime_error("write failed");
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program of the build's bin directory, run with its standard output and
// error in files and standard input from /dev/null, and `env` ("NAME=value")
// added to the environment. The destructor kills it if it still runs.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args, std::vector<std::string> env = {})
      : out_("", "qe-out"), err_("", "qe-err") {
    std::vector<std::string> argv = args;
    argv[0] = binDir() + "/" + args[0];
    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (0 == pid_) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.path().c_str(), O_WRONLY | O_TRUNC);
      int err = open(err_.path().c_str(), O_WRONLY | O_TRUNC);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (auto& e : env) {
        putenv(e.data());
      }
      std::vector<char*> cargv;
      for (auto& a : argv) {
        cargv.push_back(a.data());
      }
      cargv.push_back(nullptr);
      // The test's own name for the program: argv[0] keeps the path.
      execv(cargv[0], cargv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True when the process ended within the time-out. The defaults here are
  // limits for a failure, generous for a loaded machine: a test that passes
  // never waits for them.
  bool waitExit(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool running() { return !waitExit(0ms); }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits for the end.
  bool terminate(std::chrono::milliseconds timeout = 30s) {
    signal(SIGTERM);
    return waitExit(timeout);
  }
  // The exit status, or 1000 + the signal number when a signal ended it.
  int exitStatus() const {
    if (WIFEXITED(status_)) {
      return WEXITSTATUS(status_);
    }
    return 1000 + WTERMSIG(status_);
  }
  std::string out() const { return readFile(out_.path()); }
  std::string err() const { return readFile(err_.path()); }

  // For the message of a failed wait: the program's output and, while it
  // still runs, each of its threads' stack as gdb reads it (a line that
  // says so when gdb is not installed or may not attach).
  std::string Report() {
    std::string report = "--- standard output:\n" + out() + "--- standard error:\n" + err();
    if (!running()) {
      return report + "--- ended with status " + std::to_string(exitStatus()) + "\n";
    }
    const TempFile stacks("", "qe-stacks");
    const std::string command = "gdb -nx -batch -p " + std::to_string(pid_) +
                                " -ex 'thread apply all bt' >" + stacks.path() + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    return report + "--- threads of process " + std::to_string(pid_) + " (gdb status " + std::to_string(status) +
           "):\n" + readFile(stacks.path());
  }

  // Waits until the standard output holds text.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  TempFile out_;
  TempFile err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace qe::testsupport
