#pragma once
// A unit controller as a real process for the tests: started from the
// build's bin directory on a free request port of its own, its log in a
// private file, a request/reply client on its port, killed in every outcome.
#include <chrono>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>
#include <qe/testsupport/process.hpp>

namespace unitctr_test {

using kor::vux::rr::Arguments;
using kor::vux::rr::Reply;
using namespace std::chrono_literals;

// "OK", or "ERROR: " + the text of an error reply, or "TIMEOUT".
inline std::string Text(const Reply& reply) {
  switch (reply.status) {
    case Reply::Status::Ok:
      return reply.text;
    case Reply::Status::Error:
      return "ERROR: " + reply.text;
    default:
      return "TIMEOUT";
  }
}

class Controller {
 public:
  // `program`: e.g. "qeAltCtr"; `extra`: more command-line arguments.
  Controller(const std::string& program, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{program, "-l", "DEBUG", "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:0/"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<qe::testsupport::Process>(args);
    const std::string port = WaitFor(R"(Serving requests on tcp://127\.0\.0\.1:(\d+))");
    if (!port.empty()) {
      uri_ = "yrk.rr://127.0.0.1:" + port + "/";
      // Limits for a failure, generous for a loaded machine.
      client_ = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + port + "/",
                                                       kor::vux::rr::qos::ReplyTime(30000));
    }
  }

  bool Started() const { return client_ != nullptr; }
  // The request address, "yrk.rr://127.0.0.1:PORT/".
  const std::string& Uri() const { return uri_; }
  qe::testsupport::Process& Proc() { return *process_; }
  std::string Log() const { return process_->out() + process_->err(); }

  // The first group of `pattern` (or the whole match) once the log holds it;
  // "" after the time-out or when the process ended without it.
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = 60s) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string text = Log();
      std::smatch match;
      if (std::regex_search(text, match, re)) return match.size() > 1 ? match[1].str() : match[0].str();
      if (std::chrono::steady_clock::now() > deadline || !process_->running()) return "";
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits for a log record of `level` on `logger` whose message is `text`.
  bool WaitForRecord(const std::string& level, const std::string& logger, const std::string& text,
                     std::chrono::milliseconds timeout = 30s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const std::string escaped = std::regex_replace(text, special, R"(\$&)");
    return !WaitFor(", " + level + ", " + logger + R"(/\d+, )" + escaped + " \n", timeout).empty();
  }
  // How many log records of `level` on `logger` have the message `text`.
  int CountRecords(const std::string& level, const std::string& logger, const std::string& text) const {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const std::string escaped = std::regex_replace(text, special, R"(\$&)");
    const std::regex record(", " + level + ", " + logger + R"(/\d+, )" + escaped + " \n");
    const std::string log = Log();
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), record), std::sregex_iterator()));
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string Call(const std::string& service, const std::string& op, const Arguments& args = {}) {
    return Text(client_->call(service, op, args));
  }
  std::string Std(const std::string& op) { return Call("StdCmds", op); }
  bool WaitState(const std::string& state, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Std("GetState") == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Init and Enable: the controller ends in "On/Operational".
  bool MakeOperational() {
    return Std("Init") == "OK" && Std("Enable") == "OK" && WaitState("On/Operational");
  }
  // Exit over the standard service; the process's exit status (-1 when it
  // did not end).
  int Exit() {
    if (Std("Exit") != "OK") return -1;
    if (!process_->waitExit(60s)) return -1;
    return process_->exitStatus();
  }

 private:
  std::unique_ptr<qe::testsupport::Process> process_;
  std::unique_ptr<kor::vux::rr::Client> client_;
  std::string uri_;
};

}  // namespace unitctr_test
