// Helpers of the simulator and tool tests: child processes with captured
// output, the fixed shared-memory segments, and direct ringcast access.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

namespace qe::toolstest {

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
// error in files and standard input from /dev/null. The destructor kills it
// if it still runs.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) : out_("", "qe-out"), err_("", "qe-err") {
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

  // True when the process ended within the time-out.
  bool waitExit(std::chrono::milliseconds timeout = 10s) {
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
  // Sends SIGTERM and waits for the end.
  bool terminate(std::chrono::milliseconds timeout = 10s) {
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

  // Waits until the standard output holds text.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s) {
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
  bool waitForSubscriber(std::chrono::milliseconds timeout = 5s) {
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

inline std::string lines(std::initializer_list<const char*> items) {
  std::string text;
  for (const char* item : items) {
    text += item;
    text += '\n';
  }
  return text;
}

}  // namespace qe::toolstest
