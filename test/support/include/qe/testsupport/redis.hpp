#pragma once
// Helpers of tests against the live-value database's Redis server (the test
// links kor_rimo): the connection to the test's own server, a server of a
// test's own (one that it stops, empties or refuses to write), key clean-up,
// the raw view of a point's value, what the server did (MONITOR), its counts
// (INFO) and the daemons' ACL line of the client's README.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/wait.hpp>

namespace qe::testsupport {

// The test's own Redis server as "host:port", from QE_REDIS_HOST and
// QE_REDIS_PORT; empty when either is unset.
inline std::string testRedisServer() {
  const std::string host = envOr("QE_REDIS_HOST"), port = envOr("QE_REDIS_PORT");
  if (host.empty() || port.empty()) return std::string();
  return host + ":" + port;
}

// Sets `server` to the test's Redis server and `client` to a client on it
// that has answered PING. A failure names what is missing, so a fixture
// stops at once with ASSERT_TRUE(connectTestRedis(server_, redis_)). The
// test's own look at the store waits long for an answer: the one server of
// a test run is shared by every test, on a machine that may be busy.
inline ::testing::AssertionResult connectTestRedis(std::string& server,
                                                    std::unique_ptr<kor::rimo::redis::RedisClient>& client) {
  server = testRedisServer();
  if (server.empty()) {
    return ::testing::AssertionFailure() << "QE_REDIS_HOST and QE_REDIS_PORT must name a running Redis server";
  }
  // A server that an earlier test of this process found silent (a client
  // of the code under test timed out on a busy machine) fails commands at
  // once until it answers again: the PING is tried again for a while.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    try {
      auto address = kor::rimo::redis::ParseAddress(server);
      address.timeout = std::chrono::seconds(30);
      client = std::make_unique<kor::rimo::redis::RedisClient>(address);
      client->Checked({"PING"});
      return ::testing::AssertionSuccess();
    } catch (const kor::rimo::redis::RedisError& e) {
      if (e.kind() != kor::rimo::redis::ErrorKind::Timeout || std::chrono::steady_clock::now() > end) {
        return ::testing::AssertionFailure() << "no Redis server at " << server << ": " << e.what();
      }
    } catch (const std::exception& e) {
      return ::testing::AssertionFailure() << "no Redis server at " << server << ": " << e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Deletes every key that matches pattern (SCAN, then DEL in batches).
inline void deleteKeys(kor::rimo::redis::RedisClient& c, const std::string& pattern) {
  std::string cursor = "0";
  do {
    auto r = c.Checked({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    cursor = kor::rimo::redis::Reply::str(r.element(0));
    const redisReply* keys = r.element(1);
    if (keys != nullptr && keys->elements > 0) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < keys->elements; ++i) names.push_back(kor::rimo::redis::Reply::str(keys->element[i]));
      kor::rimo::redis::Argv del{"DEL"};
      for (const auto& n : names) del.push_back(n);
      c.Checked(del);
    }
  } while (cursor != "0");
}

// Deletes what a test wrote below its own tag: point values and descriptions
// under ".../it/<tag>/...".
inline void deleteTagged(kor::rimo::redis::RedisClient& c, const std::string& tag) {
  deleteKeys(c, "rimo:*/it/" + tag + "/*");
  deleteKeys(c, "config:*/it/" + tag + "/*");
}

// The clean-up of a test's keys in its TearDown: deleteKeys, or deleteTagged,
// on `client` when there is one; a server that has gone or fails is ignored.
inline void deleteKeysQuietly(kor::rimo::redis::RedisClient* client, const std::string& pattern) noexcept {
  if (client == nullptr) return;
  try {
    deleteKeys(*client, pattern);
  } catch (...) {
  }
}

inline void deleteTaggedQuietly(kor::rimo::redis::RedisClient* client, const std::string& tag) noexcept {
  if (client == nullptr) return;
  try {
    deleteTagged(*client, tag);
  } catch (...) {
  }
}

// The fields of a point's value as any Redis client sees them.
inline std::map<std::string, std::string> storedValue(kor::rimo::redis::RedisClient& client, const std::string& path) {
  auto h = client.Checked({"HGETALL", "rimo:val:" + path});
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    fields[kor::rimo::redis::Reply::str(h.element(i))] = kor::rimo::redis::Reply::str(h.element(i + 1));
  }
  return fields;
}

// A number of the server's INFO ("total_connections_received",
// "rejected_connections", ...); -1 when INFO has no such field.
inline long long serverInfoNumber(kor::rimo::redis::RedisClient& client, const std::string& field) {
  const std::string info = client.Checked({"INFO", "all"}).str();
  std::smatch m;
  const std::regex line("(^|\\n)" + field + ":(-?\\d+)");
  return std::regex_search(info, m, line) ? std::stoll(m[2].str()) : -1;
}

// The ACL line of the client's README (platform/kor/rimo/README.md: "ACL
// SETUSER NAME ... >PASSWORD ..."), as the words of one command, with
// `password` in place of PASSWORD; empty when the README has none.
inline std::vector<std::string> readmeAclLine(const std::string& password) {
  std::ifstream in(envOr("QE_SOURCE_DIR", ".") + "/platform/kor/rimo/README.md");
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ACL SETUSER ", 0) != 0) continue;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word == ">PASSWORD" ? ">" + password : word);
    break;
  }
  return words;
}

// A Redis server in a private directory (append-only persistence), through
// scripts/redis-ctl.sh (QE_RIMO_REDIS_CTL or QE_REDIS_CTL names it). For a
// test that stops the server, empties it or changes its settings: the test
// run's shared server is never touched.
class PrivateRedis {
 public:
  PrivateRedis() {
    ctl_ = envOr("QE_RIMO_REDIS_CTL", envOr("QE_REDIS_CTL"));
    if (ctl_.empty()) throw std::runtime_error("QE_RIMO_REDIS_CTL or QE_REDIS_CTL must name scripts/redis-ctl.sh");
    dir_ = std::filesystem::temp_directory_path() / ("qe-private-redis-" + uniqueTag());
    std::filesystem::create_directories(dir_);
    port_ = Run(ctl_ + " start " + dir_.string());
  }
  ~PrivateRedis() {
    Thaw();
    try {
      Run(ctl_ + " stop " + dir_.string());
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  std::string Address() const { return "127.0.0.1:" + port_; }
  // Stops the server where it is (SIGSTOP): it holds its connections and
  // answers nothing until it is thawed.
  void Freeze() { Signal(SIGSTOP); }
  void Thaw() { Signal(SIGCONT); }
  // Stops the server, removes its data and starts it again on its port.
  void RestartEmpty() {
    StopEmpty();
    Start();
  }
  // Stops the server and removes its data.
  void StopEmpty() {
    Run(ctl_ + " stop " + dir_.string());
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() != "port") std::filesystem::remove_all(entry.path());
    }
  }
  void Start() {
    if (Run(ctl_ + " start " + dir_.string() + " " + port_) != port_) throw std::runtime_error("port changed");
  }

 private:
  static std::string Run(const std::string& command) {
    std::array<char, 256> buf{};
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) throw std::runtime_error("cannot run " + command);
    while (std::fgets(buf.data(), buf.size(), f) != nullptr) out += buf.data();
    if (::pclose(f) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  void Signal(int signo) {
    std::ifstream in(dir_ / "redis.pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, signo);
  }

  std::string ctl_;
  std::filesystem::path dir_;
  std::string port_;
};

// A Redis server of the test's own without EVAL (renamed away, as a hardened
// deployment may have it): a script call is an unknown command there.
class ServerWithoutEval {
 public:
  ServerWithoutEval() {
    port_ = std::to_string(freePort());
    dir_ = std::filesystem::temp_directory_path() / ("qe-no-eval-" + uniqueTag());
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--port", port_, "--dir", dir_.string(),
                                     "--save", "", "--appendonly", "no", "--rename-command", "EVAL", "",
                                     "--rename-command", "EVALSHA", ""};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start redis-server");
    }
    auto address = kor::rimo::redis::ParseAddress(Address());
    address.timeout = std::chrono::milliseconds(1000);
    const bool up = waitFor(
        [&] {
          try {
            kor::rimo::redis::RedisClient(address).Checked({"PING"});
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (!up) throw std::runtime_error("redis-server did not start on " + Address());
  }
  ~ServerWithoutEval() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServerWithoutEval(const ServerWithoutEval&) = delete;
  ServerWithoutEval& operator=(const ServerWithoutEval&) = delete;
  std::string Address() const { return "127.0.0.1:" + port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::filesystem::path dir_;
};

// One command the server ran, as MONITOR shows it: who ran it ("lua" for a
// script's own commands) and its arguments.
struct MonitoredCommand {
  std::string client;
  std::vector<std::string> args;
};

// What a server runs, from the moment the monitor is made.
class Monitor {
 public:
  explicit Monitor(const std::string& server) : connection_(kor::rimo::redis::ParseAddress(server)) {
    const auto deadline = kor::rimo::redis::Connection::Clock::now() + std::chrono::seconds(5);
    connection_.Open(deadline);
    connection_.Append({"MONITOR"});
    while (true) {
      connection_.Send();
      if (connection_.TakeReply()) break;  // +OK
      if (connection_.Wait(deadline) == kor::rimo::redis::Connection::Event::TimedOut) {
        throw std::runtime_error("MONITOR not confirmed");
      }
    }
  }

  // The commands run since the last call, until none has come for `quiet`.
  std::vector<MonitoredCommand> Take(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<MonitoredCommand> out;
    for (;;) {
      while (auto reply = connection_.TakeReply()) out.push_back(Parse(reply->str()));
      const auto until = kor::rimo::redis::Connection::Clock::now() + quiet;
      if (connection_.Wait(until) == kor::rimo::redis::Connection::Event::TimedOut) return out;
    }
  }

  // `1700000000.123456 [0 lua] "HSET" "key" ...`: the client and the
  // arguments, unescaped.
  static MonitoredCommand Parse(const std::string& line) {
    MonitoredCommand c;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      const std::string inside = line.substr(open + 1, close - open - 1);
      c.client = inside.substr(inside.find(' ') + 1);
    }
    for (std::size_t i = close == std::string::npos ? 0 : close; i < line.size(); ++i) {
      if (line[i] != '"') continue;
      std::string arg;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
          arg += line[i];
          continue;
        }
        const char e = line[++i];
        switch (e) {
          case 'n': arg += '\n'; break;
          case 'r': arg += '\r'; break;
          case 't': arg += '\t'; break;
          case 'a': arg += '\a'; break;
          case 'b': arg += '\b'; break;
          case 'x':
            if (i + 2 < line.size()) {
              arg += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
              i += 2;
            }
            break;
          default: arg += e;
        }
      }
      c.args.push_back(arg);
    }
    return c;
  }

 private:
  kor::rimo::redis::Connection connection_;
};

}  // namespace qe::testsupport
