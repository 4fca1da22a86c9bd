// The track controller as a process against a Redis server of the test's
// own that stops answering (SIGSTOP) or comes back empty.
//
// A silent server costs a command at most one database time-out
// ("cfg/rimo_conn_timeout", 2 s by default): the replies to Disable, Enable
// and Exit come within it and a margin, and the daemon writes again once
// the server answers. A store that comes back empty gets the whole
// configuration mirror again within one update period, without a restart
// or a state change. A store that refuses the daemon's points before they
// exist makes the creation's ERROR say so, once per cause; an idle daemon
// says a store that has gone, and its return, while it happens; two outages
// close together are each said at once.
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
using qe::testsupport::envOr;
using qe::testsupport::freePort;
using qe::testsupport::PrivateRedis;
using qe::testsupport::Process;
using qe::testsupport::waitFor;
namespace rr = kor::rimo::redis;
using Clock = std::chrono::steady_clock;

// The database time-out of the daemon (its default) and the margin a reply
// may take beyond it.
constexpr auto kDbTimeout = 2s;
constexpr auto kMargin = 1500ms;
constexpr int kUpdatePeriodMs = 500;

class RimoOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::shm_unlink("/AzAlt_Cmd");
    redis_ = std::make_unique<PrivateRedis>();
    db_ = std::make_unique<rr::RedisClient>(rr::ParseAddress(redis_->Address()));
    const int port = freePort();
    controller_ = std::make_unique<Process>(std::vector<std::string>{
        "qeTrackCtr", "--rimo", redis_->Address(), "-a",
        "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
        "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
        "-s", "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target",
        "-s", "cfg/updaterimo/period_ms=" + std::to_string(kUpdatePeriodMs)});
    client_ = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
                                                      kor::vux::rr::qos::ReplyTime(15000));
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && Std("GetState").text != "On/Operational/Idle") std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Std("GetState").text, "On/Operational/Idle") << controller_->err();
  }
  void TearDown() override {
    redis_->Thaw();
    client_.reset();
    controller_.reset();
    db_.reset();
    redis_.reset();
    ::shm_unlink("/AzAlt_Cmd");
  }

  struct Timed {
    std::string text;
    bool ok = false;
    Clock::duration took{};
  };
  Timed Std(const std::string& op) {
    Timed t;
    const auto start = Clock::now();
    try {
      const auto reply = client_->call("StdCmds", op);
      t.ok = reply.status == kor::vux::rr::Reply::Status::Ok;
      t.text = reply.text;
    } catch (const std::exception& e) {
      t.text = std::string("no reply: ") + e.what();
    }
    t.took = Clock::now() - start;
    return t;
  }

  std::string Base() const { return "/it/" + tag_ + "/trackctr/"; }
  std::optional<std::string> Text(const std::string& key) {
    try {
      auto r = db_->Command({"HGET", "rimo:val:" + Base() + key, "text"});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Every key of the server under the daemon's base whose remainder starts
  // with `part`, with its stored text (values) or record (descriptions).
  std::map<std::string, std::string> Stored(const std::string& pattern) {
    std::map<std::string, std::string> out;
    auto keys = db_->Checked({"KEYS", pattern});
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string key = rr::Reply::str(keys.element(i));
      auto type = db_->Checked({"TYPE", key});
      out[key] = type.str() == "hash" ? db_->Checked({"HGET", key, "text"}).str() : db_->Checked({"GET", key}).str();
    }
    return out;
  }
  std::map<std::string, std::string> Mirror() { return Stored("rimo:val:" + Base() + "cfg/*"); }
  std::map<std::string, std::string> Descriptions() { return Stored("config:*" + Base() + "cfg/*"); }

  std::string tag_ = "outage-" + qe::testsupport::uniqueTag();
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  std::unique_ptr<Process> controller_;
  std::unique_ptr<kor::vux::rr::Client> client_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(RimoOutage, CommandsOnASilentDatabaseWaitAtMostOneTimeOut) {
  ASSERT_TRUE(waitFor([&] { return Text("mon/state") == "On/Operational/Idle"; }, 5s));
  const auto limit = kDbTimeout + kMargin;

  // Just frozen: the first writes meet the silence.
  redis_->Freeze();
  const Timed disable = Std("Disable");
  EXPECT_EQ(disable.text, "OK");
  EXPECT_LT(disable.took, limit) << "Disable took " << Seconds(disable.took) << " s";
  const Timed enable = Std("Enable");
  EXPECT_EQ(enable.text, "OK");
  EXPECT_LT(enable.took, limit) << "Enable took " << Seconds(enable.took) << " s";

  // Frozen for a while: the update activity has tried its writes.
  std::this_thread::sleep_for(3 * std::chrono::milliseconds(kUpdatePeriodMs) + kDbTimeout);
  const Timed again = Std("Disable");
  EXPECT_EQ(again.text, "OK");
  EXPECT_LT(again.took, limit) << "Disable took " << Seconds(again.took) << " s";
  std::printf("frozen database: Disable %.3f s, Enable %.3f s, Disable later %.3f s\n", Seconds(disable.took),
              Seconds(enable.took), Seconds(again.took));

  // Answering again: the daemon's writes come through once more.
  redis_->Thaw();
  EXPECT_EQ(Std("Enable").text, "OK");
  EXPECT_TRUE(waitFor([&] { return Text("mon/state") == "On/Operational/Idle"; }, 5s)) << Text("mon/state").value_or("-");

  // Exit on a frozen database: the reply and the end of the process.
  redis_->Freeze();
  const auto start = Clock::now();
  const Timed exit = Std("Exit");
  EXPECT_EQ(exit.text, "OK");
  EXPECT_LT(exit.took, limit) << "Exit took " << Seconds(exit.took) << " s";
  EXPECT_TRUE(controller_->waitExit(10s));
  const auto ended = Clock::now() - start;
  EXPECT_LT(ended, limit + 1s) << "the daemon ended after " << Seconds(ended) << " s";
  EXPECT_EQ(controller_->exitStatus(), 0) << controller_->err();
  std::printf("frozen database: Exit replied after %.3f s, daemon ended after %.3f s\n", Seconds(exit.took),
              Seconds(ended));
}

TEST_F(RimoOutage, AStoreThatComesBackEmptyGetsTheWholeMirrorAgain) {
  std::map<std::string, std::string> mirror;
  // The mirror at start-up: stable for two update periods.
  ASSERT_TRUE(waitFor(
      [&] {
        auto now = Mirror();
        const bool stable = !now.empty() && now == mirror;
        mirror = now;
        if (!stable) std::this_thread::sleep_for(2 * std::chrono::milliseconds(kUpdatePeriodMs));
        return stable;
      },
      15s));
  const auto descriptions = Descriptions();
  ASSERT_GE(mirror.size(), 18u + 10u) << "the controller's keys and the shared ones";
  ASSERT_EQ(descriptions.size(), mirror.size());
  const auto limit = std::chrono::milliseconds(kUpdatePeriodMs) + kMargin;

  struct Case {
    const char* what;
    std::function<void()> empty;
  };
  const std::vector<Case> cases = {
      {"FLUSHALL", [&] { db_->Checked({"FLUSHALL"}); }},
      {"restart without data", [&] { redis_->RestartEmpty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A key that nobody writes again shows that the store was emptied (the
    // mirror itself may be back before the test looks).
    db_->Checked({"SET", "qe-outage-mark-" + tag_, "1"});
    c.empty();
    const auto start = Clock::now();
    ASSERT_TRUE(db_->Command({"GET", "qe-outage-mark-" + tag_}).isNil());
    EXPECT_TRUE(waitFor([&] { return Mirror() == mirror && Descriptions() == descriptions; }, limit + 2s));
    const auto took = Clock::now() - start;
    EXPECT_LT(took, limit) << "mirror back after " << Seconds(took) << " s";
    std::printf("%s: mirror (%zu points) back after %.3f s\n", c.what, mirror.size(), Seconds(took));
    // Neither a restart nor a state change.
    EXPECT_TRUE(controller_->running());
    EXPECT_EQ(Std("GetState").text, "On/Operational/Idle");
  }
  EXPECT_EQ(Std("Exit").text, "OK");
  EXPECT_TRUE(controller_->waitExit(10s));
}

// A store that refuses the daemon's writes (no permission, no memory, a key
// of another type): a command still answers at once, the refusal is said
// once with the store's own text, and within 3 s of the cause being lifted
// the store holds the daemon's state again, without another state change.
TEST_F(RimoOutage, ARefusedStateIsSaidOnceAndStoredOnceTheCauseIsLifted) {
  struct Case {
    const char* what;
    const char* text;  // a part of the store's error text
    std::function<void()> cause;
    std::function<void()> lift;
  };
  const std::string state = "rimo:val:" + Base() + "mon/state";
  const std::vector<Case> cases = {
      {"NOPERM", "can't run this command", [&] { db_->Checked({"ACL", "SETUSER", "default", "-hset"}); },
       [&] { db_->Checked({"ACL", "SETUSER", "default", "+hset"}); }},
      {"OOM", "OOM command not allowed",
       [&] {
         db_->Checked({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
         db_->Checked({"CONFIG", "SET", "maxmemory", "1"});
       },
       [&] { db_->Checked({"CONFIG", "SET", "maxmemory", "0"}); }},
      {"WRONGTYPE", "WRONGTYPE",
       [&] {
         db_->Checked({"DEL", state});
         db_->Checked({"SET", state, "a text where a point's hash belongs"});
       },
       [&] { db_->Checked({"DEL", state}); }},
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const auto log = [&] { return controller_->out() + controller_->err(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(waitFor([&] { return Text("mon/state") == "On/Operational/Idle"; }, 5s)) << Text("mon/state").value_or("-");
    const std::size_t before = log().size();
    c.cause();
    const Timed disable = Std("Disable");
    EXPECT_EQ(disable.text, "OK");
    EXPECT_LT(disable.took, kMargin) << "Disable took " << Seconds(disable.took) << " s";
    const std::string disabled = Std("GetState").text;
    EXPECT_EQ(disabled.rfind("On/NotOperational", 0), 0u) << disabled;
    EXPECT_TRUE(waitFor([&] { return log().find("refused to store", before) != std::string::npos; }, 5s))
        << log().substr(before);
    EXPECT_NE(Text("mon/state"), disabled) << "the cause does not refuse the write";

    c.lift();
    const auto start = Clock::now();
    EXPECT_TRUE(waitFor([&] { return Text("mon/state") == disabled; }, 3s)) << Text("mon/state").value_or("-");
    const auto took = Clock::now() - start;
    EXPECT_TRUE(waitFor([&] { return log().find("stores what it refused again", before) != std::string::npos; }, 3s));
    const std::string spell = log().substr(before);
    EXPECT_EQ(count(spell, "refused to store"), 1u) << spell;
    const auto warn = spell.find("refused to store");
    const std::string line = spell.substr(warn, spell.find('\n', warn) - warn);
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    EXPECT_NE(line.find(Base()), std::string::npos) << "the key: " << line;
    EXPECT_EQ(count(spell, "stores what it refused again"), 1u) << spell;
    // A point the daemon makes during the spell (a first write after
    // Disable) is refused as a creation: the creation's ERROR, once, and
    // its INFO once the point is made.
    const std::size_t creations = count(spell, ", ERROR, kor.rimo/");
    EXPECT_EQ(count(spell, ", ERROR,"), creations) << spell;
    EXPECT_EQ(count(spell, "Failing to create data point"), creations) << spell;
    if (creations > 0) {
      EXPECT_TRUE(waitFor([&] { return count(log().substr(before), " at last: the live-value database") == 1; }, 5s))
          << spell;
    }
    std::printf("%s: Disable answered after %.3f s; the state stored %.3f s after the cause was lifted\n", c.what,
                Seconds(disable.took), Seconds(took));
    EXPECT_EQ(Std("Enable").text, "OK");
  }
}

// Everything that a unit controller and the track controller own in the
// store: their configuration mirrors, "mon/state", the clock-reference
// health points, the track controller's monitoring points, the
// descriptions of all of them and the metadata instances they name.
class OwnedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ::shm_unlink("/AzAlt_Cmd");
    redis_ = std::make_unique<PrivateRedis>();
    db_ = std::make_unique<rr::RedisClient>(rr::ParseAddress(redis_->Address()));
  }
  void TearDown() override {
    redis_->Thaw();
    daemons_.clear();
    db_.reset();
    redis_.reset();
    ::shm_unlink("/AzAlt_Cmd");
  }

  void StartDaemons() {
    const auto common = [&](const std::string& program) {
      return std::vector<std::string>{program, "--rimo", redis_->Address(), "-a",
                                      "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
                                      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(freePort()) + "/"};
    };
    auto alt = common("qeAltCtr");
    alt.insert(alt.end(), {"-s", "cfg/sub/endpoint/alt_sv=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/alt_sv"});
    auto track = common("qeTrackCtr");
    track.insert(track.end(),
                 {"-s", "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target",
                  "-s", "cfg/updaterimo/period_ms=" + std::to_string(kUpdatePeriodMs)});
    daemons_.push_back(std::make_unique<Process>(alt));
    daemons_.push_back(std::make_unique<Process>(track));
  }

  // Key -> content of everything below the test's prefix and of every
  // metadata instance. Values are compared without their time stamp where
  // the daemon writes them each cycle.
  std::map<std::string, std::string> Owned() {
    std::map<std::string, std::string> out;
    for (const std::string& pattern : {"rimo:val:/it/" + tag_ + "/*", "config:*/it/" + tag_ + "/*", std::string("metadata:*")}) {
      auto keys = db_->Checked({"KEYS", pattern});
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string key = rr::Reply::str(keys.element(i));
        if (db_->Checked({"TYPE", key}).str() == "hash") {
          const bool cyclic = key.find("/trackctr/mon/") != std::string::npos && key.find("/mon/state") == std::string::npos &&
                              key.find("/mon/wuk/") == std::string::npos;
          out[key] = cyclic ? std::string("(written each cycle)") : db_->Checked({"HGET", key, "text"}).str() + " @" +
                                                                       db_->Checked({"HGET", key, "ts"}).str();
        } else {
          out[key] = db_->Checked({"GET", key}).str();
        }
      }
    }
    return out;
  }

  bool Settled(std::map<std::string, std::string>& owned) {
    return waitFor(
        [&] {
          auto now = Owned();
          const bool stable = now.size() > 0 && now == owned;
          owned = now;
          if (!stable) std::this_thread::sleep_for(2 * std::chrono::milliseconds(kUpdatePeriodMs) + 1s);
          return stable;
        },
        30s, kPoll);
  }

  static std::string Missing(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [key, value] : want) {
      const auto found = got.find(key);
      if (found == got.end()) out += "  missing " + key + "\n";
      else if (found->second != value) out += "  changed " + key + ": " + value + " -> " + found->second + "\n";
    }
    return out;
  }

  // How often the waits of these tests read the whole store.
  static constexpr Clock::duration kPoll = 50ms;

  // Whether the store holds `text` as the value of `point` ("altctr/mon/state")
  // under the prefix of `tag`.
  bool Holds(const std::string& tag, const std::string& point, const std::string& text) {
    try {
      auto r = db_->Command({"HGET", "rimo:val:/it/" + tag + "/" + point, "text"});
      return r.isString() && r.str() == text;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::string Logs() const {
    std::string out;
    for (const auto& d : daemons_) out += d->out() + d->err();
    return out;
  }

  std::string tag_ = "owned-" + qe::testsupport::uniqueTag();
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  std::vector<std::unique_ptr<Process>> daemons_;
};

TEST_F(OwnedRecords, AStoreThatLostAnyOfItGetsItAllBack) {
  StartDaemons();
  std::map<std::string, std::string> owned;
  ASSERT_TRUE(Settled(owned)) << Logs();
  for (const char* part : {"/altctr/mon/state", "/altctr/mon/wuk/health", "/altctr/mon/wuk/reason",
                           "/altctr/cfg/opcua/endpoint", "/trackctr/mon/state", "/trackctr/mon/wuk/reason",
                           "/trackctr/cfg/site/info/id", "/trackctr/mon/alt"}) {
    EXPECT_TRUE(owned.count("rimo:val:/it/" + tag_ + part) == 1) << part;
    EXPECT_TRUE(owned.count("config:redis:/rimo/datapoints/it/" + tag_ + part) == 1) << part;
  }
  std::size_t metadata = 0;
  for (const auto& [key, value] : owned) metadata += key.rfind("metadata:", 0) == 0 ? 1 : 0;
  EXPECT_GE(metadata, 2u) << "the text and double types at least";

  struct Case {
    const char* what;
    std::function<void()> lose;
  };
  const std::string base = "/it/" + tag_;
  const std::vector<Case> cases = {
      {"FLUSHALL", [&] { db_->Checked({"FLUSHALL"}); }},
      {"a few keys deleted",
       [&] {
         db_->Checked({"DEL", "rimo:val:" + base + "/altctr/mon/state", "config:redis:/rimo/datapoints" + base +
                                                                             "/trackctr/mon/wuk/health",
                       "metadata:redis:ConfStringStd", "rimo:val:" + base + "/trackctr/cfg/site/info/id"});
       }},
      {"restart without data", [&] { redis_->RestartEmpty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.lose();
    const auto start = Clock::now();
    std::map<std::string, std::string> now;
    EXPECT_TRUE(waitFor(
        [&] {
          now = Owned();
          return Missing(owned, now).empty();
        },
        10s, kPoll))
        << Missing(owned, now) << Logs();
    std::printf("%s: %zu records back after %.3f s\n", c.what, owned.size(), Seconds(Clock::now() - start));
    for (auto& d : daemons_) EXPECT_TRUE(d->running());
  }
  // In normal operation the keeper says nothing above DEBUG but its one
  // line per write-back, and never ERROR.
  const std::string logs = Logs();
  EXPECT_EQ(logs.find(", ERROR,"), std::string::npos) << logs;
}

// The store comes up after the daemon: what the daemon wrote while it was
// down is written once it answers, without a state change or a reload.
TEST_F(OwnedRecords, AStoreThatComesUpAfterTheDaemonGetsItAll) {
  redis_->StopEmpty();
  StartDaemons();
  std::this_thread::sleep_for(3s);
  redis_->Start();
  std::map<std::string, std::string> now;
  const std::string base = "/it/" + tag_;
  EXPECT_TRUE(waitFor(
      [&] {
        now = Owned();
        for (const char* part :
             {"/altctr/mon/state", "/altctr/mon/wuk/health", "/altctr/mon/wuk/reason", "/altctr/cfg/opcua/attributes",
              "/altctr/cfg/modname", "/trackctr/mon/state", "/trackctr/mon/wuk/health", "/trackctr/cfg/site/info/id",
              "/trackctr/cfg/modname", "/trackctr/mon/alt"}) {
          if (now.count("rimo:val:" + base + part) == 0) return false;
          if (now.count("config:redis:/rimo/datapoints" + base + part) == 0) return false;
        }
        return true;
      },
      15s, kPoll))
      << Logs();
  EXPECT_EQ(now["rimo:val:" + base + "/altctr/mon/state"].rfind("On/Operational @", 0), 0u)
      << now["rimo:val:" + base + "/altctr/mon/state"];
}

// A store that refuses the daemon's points before they exist (a key of
// another type where "mon/state" and a value point go, a full store, a user
// who may not store values): the daemon starts and answers as always, the
// creation's ERROR "Failing to create data point ..." says it once, with
// the store's text and the key, however often the creation is tried again;
// once the cause is lifted the points are made, with one INFO, and hold the
// daemon's current state and values.
class RefusedBeforeTheyExist : public ::testing::Test {
 protected:
  void SetUp() override {
    ::shm_unlink("/AzAlt_Cmd");
    redis_ = std::make_unique<PrivateRedis>();
    db_ = std::make_unique<rr::RedisClient>(rr::ParseAddress(redis_->Address()));
  }
  void TearDown() override {
    client_.reset();
    controller_.reset();
    db_.reset();
    redis_.reset();
    ::shm_unlink("/AzAlt_Cmd");
  }
  void Start(const std::string& tag) {
    const int port = freePort();
    controller_ = std::make_unique<Process>(std::vector<std::string>{
        "qeTrackCtr", "--rimo", redis_->Address(), "-a",
        "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag + "/",
        "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
        "-s", "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_target",
        "-s", "cfg/updaterimo/period_ms=" + std::to_string(kUpdatePeriodMs)});
    client_ = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
                                                      kor::vux::rr::qos::ReplyTime(15000));
  }
  std::string Call(const std::string& op) {
    try {
      return client_->call("StdCmds", op).text;
    } catch (const std::exception& e) {
      return std::string("no reply: ") + e.what();
    }
  }
  std::string State() { return Call("GetState"); }
  std::string Log() const { return controller_->out() + controller_->err(); }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  std::unique_ptr<Process> controller_;
  std::unique_ptr<kor::vux::rr::Client> client_;
};

TEST_F(RefusedBeforeTheyExist, TheCreationSaysItOnceAndThePointsAreMadeOnceTheCauseIsLifted) {
  struct Case {
    const char* what;
    const char* text;  // a part of the store's error text
    std::function<void(const std::string& base)> cause;
    std::function<void(const std::string& base)> lift;
  };
  const std::vector<Case> cases = {
      {"another type", "WRONGTYPE",
       [&](const std::string& base) {
         for (const char* point : {"mon/state", "mon/alt"}) db_->Checked({"SET", "rimo:val:" + base + point, "a text"});
       },
       [&](const std::string& base) {
         for (const char* point : {"mon/state", "mon/alt"}) db_->Checked({"DEL", "rimo:val:" + base + point});
       }},
      {"full store", "OOM command not allowed",
       [&](const std::string&) {
         db_->Checked({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
         db_->Checked({"CONFIG", "SET", "maxmemory", "1"});
       },
       [&](const std::string&) { db_->Checked({"CONFIG", "SET", "maxmemory", "0"}); }},
      {"NOPERM", "can't run this command",
       [&](const std::string&) { db_->Checked({"ACL", "SETUSER", "default", "-hset"}); },
       [&](const std::string&) { db_->Checked({"ACL", "SETUSER", "default", "+hset"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "refused-" + qe::testsupport::uniqueTag();
    const std::string base = "/it/" + tag + "/trackctr/";
    c.cause(base);
    Start(tag);
    // The daemon starts and answers as always.
    ASSERT_TRUE(waitFor([&] { return State() == "On/Operational/Idle"; }, 20s)) << State() << Log();
    // The creations are tried again every second; the ERROR comes once.
    ASSERT_TRUE(waitFor([&] { return Count(Log(), "Failing to create data point") >= 1; }, 10s)) << Log();
    std::this_thread::sleep_for(3s);
    const std::string spell = Log();
    EXPECT_EQ(Count(spell, ", ERROR,"), 1u) << spell;
    const auto error = spell.find(", ERROR,");
    const std::string line = spell.substr(error, spell.find('\n', error) - error);
    EXPECT_NE(line.find("Failing to create data point tix.rimo:" + base), std::string::npos) << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    auto state = db_->Command({"HGET", "rimo:val:" + base + "mon/state", "text"});
    EXPECT_FALSE(state.isString() && state.str() == "On/Operational/Idle") << "the cause refused nothing";

    c.lift(base);
    EXPECT_TRUE(waitFor(
        [&] {
          auto r = db_->Command({"HGET", "rimo:val:" + base + "mon/state", "text"});
          auto alt = db_->Command({"HGET", "rimo:val:" + base + "mon/alt", "text"});
          return r.isString() && r.str() == "On/Operational/Idle" && alt.isString();
        },
        10s))
        << Log();
    EXPECT_TRUE(waitFor([&] { return Count(Log(), " at last: the live-value database") == 1; }, 5s)) << Log();
    EXPECT_EQ(Count(Log(), ", ERROR,"), 1u) << Log();
    EXPECT_EQ(Call("Exit"), "OK");
    EXPECT_TRUE(controller_->waitExit(10s));
  }
}

// An idle daemon (a unit controller has nothing to write while nothing
// happens) says a store that has gone (down, or stopped where it is) while
// it is away: one WARN within a few seconds, then one INFO once it answers
// again, in that order, before whatever the daemon writes back.
TEST_F(OwnedRecords, AnIdleDaemonSaysAStoreThatHasGoneAndItsReturn) {
  const auto port = freePort();
  daemons_.push_back(std::make_unique<Process>(std::vector<std::string>{
      "qeAltCtr", "--rimo", redis_->Address(), "-a",
      "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port) + "/",
      "-s", "cfg/sub/endpoint/alt_sv=yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/alt_sv"}));
  const auto operational = [&] { return Holds(tag_, "altctr/mon/state", "On/Operational"); };
  // Started, and then idle: nothing happens that it would write.
  ASSERT_TRUE(waitFor(operational, 30s)) << Logs();
  std::this_thread::sleep_for(2s);
  struct Case {
    const char* what;
    std::function<void()> away;
    std::function<void()> back;
  };
  const std::vector<Case> cases = {
      {"down", [&] { redis_->StopEmpty(); }, [&] { redis_->Start(); }},
      {"stopped where it is", [&] { redis_->Freeze(); }, [&] { redis_->Thaw(); }},
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = Logs().size();
    const auto start = Clock::now();
    c.away();
    EXPECT_TRUE(waitFor([&] { return count(Logs().substr(before), "does not answer") >= 1; }, 15s)) << Logs();
    const auto said = Clock::now() - start;
    std::printf("%s: an idle daemon said it %.3f s after the store went away\n", c.what, Seconds(said));
    // Within the presence check's second and the 2 s time-out, with a
    // margin for a busy machine.
    EXPECT_LT(said, 8s);
    std::this_thread::sleep_for(1s);
    c.back();
    EXPECT_TRUE(waitFor([&] { return count(Logs().substr(before), "answers in time again") >= 1; }, 15s)) << Logs();
    std::this_thread::sleep_for(1s);
    const std::string spell = Logs().substr(before);
    EXPECT_EQ(count(spell, "does not answer"), 1u) << spell;
    EXPECT_EQ(count(spell, "answers in time again"), 1u) << spell;
    const auto warn = spell.find("does not answer");
    const auto info = spell.find("answers in time again");
    EXPECT_LT(warn, info) << spell;
    const auto writtenBack = spell.find("written back");
    if (writtenBack != std::string::npos) {
      EXPECT_LT(info, writtenBack) << spell;
    }
    // The daemon's state is in the store again (written back after the
    // restart without data).
    EXPECT_TRUE(waitFor(operational, 20s)) << Logs();
  }
}

// Two outages close together (the store down, or stopped where it is; back;
// and gone again at once): each is said at once with its WARN, and its end
// with its INFO, in that order, however alike their lines are: a line that
// says the store's state changed is an event, written every time, never
// summed up (the daemon sums up what repeats within a minute here, so that
// any line summed up would show).
TEST_F(OwnedRecords, TwoOutagesCloseTogetherAreEachSaidAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> away;
    std::function<void()> back;
    std::chrono::milliseconds first;  // the first outage lasts at least this long
  };
  const std::vector<Case> cases = {
      {"down", [&] { redis_->StopEmpty(); }, [&] { redis_->Start(); }, 500ms},
      // Said after one time-out without a reply.
      {"stopped where it is", [&] { redis_->Freeze(); }, [&] { redis_->Thaw(); }, kDbTimeout + 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "outages-" + qe::testsupport::uniqueTag();
    daemons_.push_back(std::make_unique<Process>(
        std::vector<std::string>{"qeTrackCtr", "--rimo", redis_->Address(), "-a",
                                 "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag + "/",
                                 "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(freePort()) + "/",
                                 "-s", "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:" + std::to_string(freePort()) +
                                           "/track_target",
                                 "-s", "cfg/updaterimo/period_ms=250"},
        std::vector<std::string>{"QE_LOG_SUMMARY_WINDOW=60"}));
    const auto stored = [&] { return Holds(tag, "trackctr/mon/state", "On/Operational/Idle"); };
    ASSERT_TRUE(waitFor(stored, 20s)) << Logs();
    const auto log = [&] { return Logs(); };
    const std::size_t before = log().size();
    // The lines since `before` at `level` that hold `part`, in order, with
    // where each begins.
    const auto lines = [&](const char* level, const std::string& part) {
      std::vector<std::pair<std::size_t, std::string>> out;
      const std::string spell = log().substr(before);
      for (std::size_t at = 0; at < spell.size();) {
        const auto end = std::min(spell.find('\n', at), spell.size());
        const std::string line = spell.substr(at, end - at);
        if (line.find(std::string(", ") + level + ",") != std::string::npos && line.find(part) != std::string::npos) {
          out.emplace_back(at, line);
        }
        at = end + 1;
      }
      return out;
    };
    const auto count = [&](const char* level, const std::string& part) { return lines(level, part).size(); };

    // Away until it is said, and for the first outage's time at least.
    const auto away = Clock::now();
    c.away();
    ASSERT_TRUE(waitFor([&] { return count("WARN", "does not answer") >= 1; }, 15s)) << log().substr(before);
    std::this_thread::sleep_until(away + c.first);
    // Back until that is said (a few round trips), then away again at once.
    c.back();
    ASSERT_TRUE(waitFor([&] { return count("INFO", "answers in time again") >= 1; }, 15s)) << log().substr(before);
    const auto again = Clock::now();
    c.away();
    const bool said = waitFor([&] { return count("WARN", "does not answer") >= 2; }, kDbTimeout + 4s);
    const auto took = Clock::now() - again;
    std::this_thread::sleep_until(again + 5s);
    c.back();
    ASSERT_TRUE(waitFor([&] { return count("INFO", "answers in time again") >= 2; }, 15s)) << log().substr(before);
    EXPECT_TRUE(said) << "the second outage was not said while it lasted\n" << log().substr(before);
    std::printf("%s: the second outage said %.3f s after it began\n", c.what, Seconds(took));
    const auto warns = lines("WARN", "does not answer");
    const auto infos = lines("INFO", "answers in time again");
    ASSERT_EQ(warns.size(), 2u) << log().substr(before);
    ASSERT_EQ(infos.size(), 2u) << log().substr(before);
    // In order: WARN, INFO, WARN, INFO.
    EXPECT_LT(warns[0].first, infos[0].first);
    EXPECT_LT(infos[0].first, warns[1].first);
    EXPECT_LT(warns[1].first, infos[1].first);
    // Redis's or the connection's own words, without the layers' prefixes.
    for (const auto& [at, line] : warns) EXPECT_EQ(line.find("TixRimoStorageError"), std::string::npos) << line;
    EXPECT_TRUE(daemons_.back()->terminate(10s));
    daemons_.clear();
  }
}

}  // namespace
