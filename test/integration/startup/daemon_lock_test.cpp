// One process per module on a host, with real processes of one daemon
// (qeAltCtr), its request port and the test run's Redis:
// - a second process of a running module ends at once with status 1 and one
//   line naming the module and the process that holds it, and writes
//   nothing to the database (the first's keys stay as they were);
// - a holder that is only stopped (SIGSTOP) still holds the module: a second
//   is refused, and the first goes on when it is resumed;
// - after kill -9 of the holder a new process starts at once;
// - the lock file stays in place after an orderly end (emptied);
// - the track controller writes the refusal on standard output as every
//   standard exception reaching main ("std::exception " + text) and at ERROR;
// - copies given a lock directory each (QE_LOCK_DIR) run side by side.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::freePort;
using qe::testsupport::Process;
using qe::testsupport::waitFor;

namespace fs = std::filesystem;

class ModuleLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_)); }
  void TearDown() override {
    qe::testsupport::deleteTaggedQuietly(redis_.get(), tag_);
    std::error_code error;
    fs::remove_all(dirs_, error);
  }

  struct Daemon {
    int port;
    std::unique_ptr<Process> process;
  };

  // A qeAltCtr on a request port of its own, with `env` added.
  Daemon Start(const std::vector<std::string>& env = {}) {
    const int port = freePort();
    std::vector<std::string> args = {"qeAltCtr",
                                     "--rimo",
                                     server_,
                                     "-s",
                                     "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
                                     "-s",
                                     "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
                                     "-s",
                                     "cfg/sub/endpoint/alt_sv=" + qe::testsupport::loopbackEndpoint("yrk.ps", "alt_sv")};
    return Daemon{port, std::make_unique<Process>(args, env)};
  }

  // The daemon's state through its command service, or "" (no answer yet).
  static std::string State(const Daemon& d) {
    kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + std::to_string(d.port) + "/",
                                kor::vux::rr::qos::ReplyTime(2000));
    const auto reply = client.call("StdCmds", "GetState", {});
    return reply.status == kor::vux::rr::Reply::Status::Ok ? reply.text : std::string();
  }
  static std::string Command(const Daemon& d, const std::string& operation) {
    kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + std::to_string(d.port) + "/",
                                kor::vux::rr::qos::ReplyTime(5000));
    return client.call("StdCmds", operation, {}).text;
  }
  static bool Serves(Daemon& d) {
    return waitFor([&] { return !d.process->running() || !State(d).empty(); }, 60s) && d.process->running();
  }

  // Every value the test's daemons keep in the database: text and time of
  // each point's last write.
  std::map<std::string, std::pair<std::string, std::string>> Stored() {
    std::map<std::string, std::pair<std::string, std::string>> stored;
    std::string cursor = "0";
    do {
      auto r = redis_->Checked({"SCAN", cursor, "MATCH", "rimo:val:/it/" + tag_ + "/*", "COUNT", "1000"});
      cursor = kor::rimo::redis::Reply::str(r.element(0));
      for (std::size_t i = 0; i < r.element(1)->elements; ++i) {
        const std::string key = kor::rimo::redis::Reply::str(r.element(1)->element[i]);
        const std::string path = key.substr(std::string("rimo:val:").size());
        const auto value = qe::testsupport::storedValue(*redis_, path);
        stored[path] = {value.count("text") ? value.at("text") : "", value.count("ts") ? value.at("ts") : ""};
      }
    } while (cursor != "0");
    return stored;
  }
  std::string StoredState() {
    const auto value = qe::testsupport::storedValue(*redis_, "/it/" + tag_ + "/altctr/mon/state");
    return value.count("text") ? value.at("text") : "";
  }

  // A second process of the module, while `holder` holds it: status 1, one
  // line naming the module and the holder, nothing written.
  void ExpectRefused(const Daemon& holder) {
    const auto before = Stored();
    Daemon second = Start();
    ASSERT_TRUE(second.process->waitExit(30s)) << "the second process still runs:\n" << second.process->out();
    EXPECT_EQ(second.process->exitStatus(), 1);
    const std::string output = second.process->out() + second.process->err();
    const std::string line = "Module altctr is already running: process " + std::to_string(holder.process->pid()) +
                             " holds " + LockPath();
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_EQ(output.find("Serving requests"), std::string::npos) << output;
    EXPECT_EQ(Stored(), before) << "the refused process wrote to the database";
  }

  static std::string LockPath() { return qe::testsupport::envOr("QE_LOCK_DIR", "/run/lock") + "/qe-altctr.lock"; }

  std::string NewLockDir() {
    dirs_ = fs::path(qe::testsupport::tempDir()) / ("qe-locks-" + tag_);
    const std::string dir = (dirs_ / std::to_string(++lockDirs_)).string();
    fs::create_directories(dir);
    return dir;
  }

  std::string tag_ = "lock-" + qe::testsupport::uniqueTag();
  std::string server_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  fs::path dirs_;
  int lockDirs_ = 0;
};

TEST_F(ModuleLock, ASecondProcessOfARunningModuleIsRefusedAndWritesNothing) {
  Daemon first = Start();
  ASSERT_TRUE(Serves(first)) << first.process->out();
  EXPECT_EQ(Command(first, "Init"), "OK");
  EXPECT_EQ(Command(first, "Enable"), "OK");
  ASSERT_TRUE(waitFor([&] { return StoredState() == "On/Operational"; }, 30s)) << StoredState();

  ExpectRefused(first);
  EXPECT_EQ(State(first), "On/Operational");
  EXPECT_EQ(StoredState(), "On/Operational");

  // An orderly end releases the module; the file stays, emptied (the
  // kernel's lock, not the file, says who holds the module).
  EXPECT_EQ(Command(first, "Exit"), "OK");
  ASSERT_TRUE(first.process->waitExit(30s));
  EXPECT_EQ(first.process->exitStatus(), 0);
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_EQ(qe::testsupport::readFile(LockPath()), "");
  Daemon next = Start();
  EXPECT_TRUE(Serves(next)) << next.process->out();
}

// Stopped is not gone: the kernel releases the lock only when the holder
// ends, so a stopped holder is never overwritten by a second process.
TEST_F(ModuleLock, AStoppedHolderStillHoldsTheModuleAndGoesOnWhenResumed) {
  Daemon first = Start();
  ASSERT_TRUE(Serves(first)) << first.process->out();
  ASSERT_TRUE(waitFor([&] { return StoredState() == "On/NotOperational/NotReady"; }, 30s)) << StoredState();
  first.process->signal(SIGSTOP);
  ExpectRefused(first);
  first.process->signal(SIGCONT);
  EXPECT_EQ(State(first), "On/NotOperational/NotReady");
  // Resumed, it still holds the module against the next one.
  ExpectRefused(first);
  EXPECT_EQ(StoredState(), "On/NotOperational/NotReady");
}

TEST_F(ModuleLock, AProcessStartedAfterKill9OfTheHolderStartsAtOnce) {
  Daemon first = Start();
  ASSERT_TRUE(Serves(first)) << first.process->out();
  first.process->signal(SIGKILL);
  ASSERT_TRUE(first.process->waitExit(30s));
  EXPECT_TRUE(fs::exists(LockPath())) << "a killed holder leaves its file";

  Daemon next = Start();
  ASSERT_TRUE(Serves(next)) << next.process->out() << next.process->err();
  EXPECT_EQ(qe::testsupport::readFile(LockPath()), std::to_string(next.process->pid()) + "\n");
  EXPECT_EQ(next.process->out().find("already running"), std::string::npos);
}

// The track controller writes every standard exception that reaches main on
// standard output, after "std::exception ", before its ERROR line: the
// refusal too. So the refusal is said twice, once each way, and nothing
// more.
TEST_F(ModuleLock, TheTrackControllerWritesTheRefusalAsAStandardExceptionBesideItsError) {
  const auto start = [&] {
    return std::make_unique<Process>(std::vector<std::string>{
        "qeTrackCtr", "--rimo", server_, "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/", "-s",
        "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(freePort()) + "/"});
  };
  auto first = start();
  ASSERT_TRUE(first->waitForOut("Serving requests on", 60s)) << first->out() << first->err();
  auto second = start();
  ASSERT_TRUE(second->waitExit(30s)) << second->out();
  EXPECT_EQ(second->exitStatus(), 1);
  const std::string text = "Module trackctr is already running: process " + std::to_string(first->pid()) + " holds " +
                           qe::testsupport::envOr("QE_LOCK_DIR", "/run/lock") + "/qe-trackctr.lock";
  const std::string out = second->out();
  const std::string output = out + second->err();
  const auto echoed = out.find("std::exception " + text + "\n");
  ASSERT_NE(echoed, std::string::npos) << output;
  EXPECT_TRUE(echoed == 0 || out[echoed - 1] == '\n') << "a line of its own: " << output;
  const auto logged = out.find(", ERROR, trackctr/");
  ASSERT_NE(logged, std::string::npos) << output;
  EXPECT_GT(logged, echoed) << "the standard output line comes before the ERROR line: " << output;
  EXPECT_NE(out.find(text, logged), std::string::npos) << output;
  std::size_t said = 0;
  for (auto at = output.find("already running"); at != std::string::npos; at = output.find("already running", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 2u) << output;
}

// Copies of one module that must run side by side (a test, a demo with a
// database of its own) each get a lock directory of their own; the check
// itself stays on.
TEST_F(ModuleLock, CopiesWithALockDirectoryEachRunSideBySide) {
  const std::string a = NewLockDir();
  const std::string b = NewLockDir();
  Daemon first = Start({"QE_LOCK_DIR=" + a});
  Daemon second = Start({"QE_LOCK_DIR=" + b});
  EXPECT_TRUE(Serves(first)) << first.process->out();
  EXPECT_TRUE(Serves(second)) << second.process->out();
  EXPECT_TRUE(fs::exists(a + "/qe-altctr.lock"));
  EXPECT_TRUE(fs::exists(b + "/qe-altctr.lock"));
  Daemon third = Start({"QE_LOCK_DIR=" + a});
  ASSERT_TRUE(third.process->waitExit(30s));
  EXPECT_EQ(third.process->exitStatus(), 1);
}

}  // namespace
