// Helpers of the simulator and tool tests: child processes with captured
// output (shared with other tests), the fixed shared-memory segments, and
// direct ringcast access.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QE_GAN_Interface.h"
#include "poolbay.h"
#include "ringcast.h"

#include <qe/testsupport/process.hpp>

namespace qe::toolstest {

using namespace std::chrono_literals;

using qe::testsupport::binDir;
using qe::testsupport::Process;
using qe::testsupport::readFile;
using qe::testsupport::TempFile;
using qe::testsupport::tempDir;

// The fixed segments of the simulators.
inline const std::vector<std::pair<std::string, uint32_t>>& fixedSegments() {
  static const std::vector<std::pair<std::string, uint32_t>> segments = {
      {"profinet_In", 960}, {"profinet_Out", 168}, {"profinet_Health", 20},
      {"WUK_Stat", 288},    {"AzAlt_Stat", 3872},  {"AzAlt_Cmd", 416},
  };
  return segments;
}

inline void unlinkFixedSegments() {
  for (const auto& seg : fixedSegments()) {
    shm_unlink(("/" + seg.first).c_str());
  }
}

// Size of a segment in bytes, -1 when it does not exist.
inline long segmentSize(const std::string& name) {
  struct stat st;
  if (0 != stat(("/dev/shm/" + name).c_str(), &st)) {
    return -1;
  }
  return (long)st.st_size;
}

// Creates a segment of the given size (to provoke a size mismatch).
inline void createSegment(const std::string& name, off_t size) {
  int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
}

// Every test of the tools starts and ends without the fixed segments.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { unlinkFixedSegments(); }
  void TearDown() override { unlinkFixedSegments(); }
};

// The test process as the subscriber of a ringcast segment.
template <typename T>
class TestSubscriber {
 public:
  explicit TestSubscriber(const char* name, bool lock = false) {
    id_ = poolbay_memopen(name, ringcast_buffersize(1, sizeof(T)));
    if (!id_) {
      throw std::runtime_error(std::string("cannot open ") + name);
    }
    if (lock && 0 != poolbay_memlock_exclusive(id_)) {
      poolbay_memclose(id_);
      throw std::runtime_error(std::string("cannot lock ") + name);
    }
    base_ = poolbay_membase(id_);
    ringcast_subinit(base_, 1, sizeof(T), 100);
  }
  ~TestSubscriber() {
    ringcast_subexit(base_);
    poolbay_memclose(id_);
  }
  bool consume(T& out) { return nullptr == ringcast_consume_copy(base_, &out); }
  uint32_t subcycle() const {
    return __atomic_load_n(&static_cast<const ringcast_header*>(base_)->subcycle, __ATOMIC_SEQ_CST);
  }

 private:
  poolbay_id* id_ = nullptr;
  void* base_ = nullptr;
};

// The test process as a publisher of a ringcast segment.
template <typename T>
class TestPublisher {
 public:
  explicit TestPublisher(const char* name) {
    id_ = poolbay_memopen(name, ringcast_buffersize(1, sizeof(T)));
    if (!id_) {
      throw std::runtime_error(std::string("cannot open ") + name);
    }
    base_ = poolbay_membase(id_);
    ringcast_pubinit(base_, &pubid_);
  }
  ~TestPublisher() {
    ringcast_pubexit(base_, &pubid_);
    poolbay_memclose(id_);
  }
  const char* publish(const T& telegram) {
    return ringcast_publish_copy(base_, &pubid_, &scratch_, &telegram);
  }
  // Waits until a subscriber has initialised the buffer.
  bool waitForSubscriber(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ringcast_checkactive(base_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The subscriber's consume count while a publisher is connected.
  uint32_t subcycle() const {
    return __atomic_load_n(&static_cast<const ringcast_header*>(base_)->subcycle, __ATOMIC_SEQ_CST);
  }

 private:
  poolbay_id* id_ = nullptr;
  void* base_ = nullptr;
  uint32_t pubid_ = 0;
  void* scratch_ = nullptr;
};

// A program of the build's bin directory with a pseudo-terminal as its
// standard input (so its Ctrl-C prompt waits for a key) and its standard
// output and error in files. ok() is false where no pseudo-terminal can be
// had. The destructor kills the program if it still runs.
class TerminalProcess {
 public:
  explicit TerminalProcess(const std::vector<std::string>& args)
      : out_("", "qe-out"), err_("", "qe-err") {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      return;
    }
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
      return;
    }
    std::vector<std::string> argv = args;
    argv[0] = binDir() + "/" + args[0];
    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (0 == pid_) {
      int out = open(out_.path().c_str(), O_WRONLY | O_TRUNC);
      int err = open(err_.path().c_str(), O_WRONLY | O_TRUNC);
      dup2(slave_, 0);
      dup2(out, 1);
      dup2(err, 2);
      close(master_);
      std::vector<char*> cargv;
      for (auto& a : argv) {
        cargv.push_back(a.data());
      }
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
  }
  ~TerminalProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (slave_ >= 0) {
      close(slave_);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  bool waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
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
  // Types keys on the terminal.
  bool type(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == (ssize_t)keys.size();
  }
  // The terminal's local modes as the program left them.
  tcflag_t localModes() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t.c_lflag;
  }
  int exitStatus() const {
    if (WIFEXITED(status_)) {
      return WEXITSTATUS(status_);
    }
    return 1000 + WTERMSIG(status_);
  }
  std::string err() const { return readFile(err_.path()); }
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  TempFile out_;
  TempFile err_;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// The fields of one statusdump line ("Alt:" or "Az :"), by name.
using AxisLine = std::map<std::string, double>;

// The last complete pair of axis lines in statusdump's output.
inline bool lastAxisLines(const std::string& out, AxisLine& alt, AxisLine& az) {
  size_t end = out.rfind('\n');
  if (end == std::string::npos) {
    return false;
  }
  // Walk back over complete lines until an "Az :" line preceded by "Alt:".
  std::vector<std::string> lines;
  std::stringstream ss(out.substr(0, end + 1));
  std::string line;
  while (std::getline(ss, line)) {
    lines.push_back(line);
  }
  for (size_t i = lines.size(); i-- > 1;) {
    if (lines[i].rfind("Az : ", 0) == 0 && lines[i - 1].rfind("Alt: ", 0) == 0) {
      auto parse = [](const std::string& text, AxisLine& fields) {
        std::stringstream in(text.substr(5));
        std::string name;
        std::string value;
        while (in >> name >> value) {
          fields[name] = std::strtod(value.c_str(), nullptr);
        }
      };
      parse(lines[i - 1], alt);
      parse(lines[i], az);
      return true;
    }
  }
  return false;
}

// The last line of a program's standard error (with its line end): the exit
// line. The runtime may write its own warnings before it (for example about
// the kernel's TAI offset); anything else there (a sanitizer report, a stray
// message) returns the whole text, so the comparison fails and shows it.
inline std::string exitLine(const std::string& err) {
  std::vector<std::string> lines;
  std::stringstream ss(err);
  std::string line;
  while (std::getline(ss, line)) {
    lines.push_back(line);
  }
  if (lines.empty()) {
    return err;
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("poolbay: warning: ", 0) != 0) {
      return err;
    }
  }
  return lines.back() + (err.back() == '\n' ? "\n" : "");
}

// A program's standard error without the runtime's own warning lines.
inline std::string withoutWarnings(const std::string& err) {
  std::string text;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(pos, 18, "poolbay: warning: ") != 0) {
      text.append(err, pos, end - pos);
    }
    pos = end;
  }
  return text;
}

inline std::string lines(std::initializer_list<const char*> items) {
  std::string text;
  for (const char* item : items) {
    text += item;
    text += '\n';
  }
  return text;
}

}  // namespace qe::toolstest
