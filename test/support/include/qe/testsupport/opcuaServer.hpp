#pragma once
// The node OPC UA server of the test fixtures (test/fixtures/opcua-server)
// on a free loopback port, stopped in every outcome. QE_NODE names the node
// program (default: node on the PATH), QE_SOURCE_DIR the source tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>

namespace qe::testsupport {

class OpcUaServer {
 public:
  OpcUaServer() : out_("", "qe-opcua-out") {
    const std::string node = envOr("QE_NODE", "node");
    const std::string script = envOr("QE_SOURCE_DIR", ".") + "/test/fixtures/opcua-server/server.js";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(out_.path().c_str(), O_WRONLY | O_TRUNC);
      dup2(out, 1);
      dup2(out, 2);
      execlp(node.c_str(), node.c_str(), script.c_str(), "0", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~OpcUaServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  OpcUaServer(const OpcUaServer&) = delete;
  OpcUaServer& operator=(const OpcUaServer&) = delete;

  // The port once the server accepts connections; 0 after the time-out or
  // when the server ended. The default is a limit for a failure: node loads
  // its OPC UA packages for many seconds on a busy machine.
  int WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const std::regex ready(R"(READY (\d+))");
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      const std::string text = Output();
      if (std::regex_search(text, m, ready)) return std::stoi(m[1].str());
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  std::string Output() const { return readFile(out_.path()); }

 private:
  TempFile out_;
  pid_t pid_ = -1;
};

}  // namespace qe::testsupport
