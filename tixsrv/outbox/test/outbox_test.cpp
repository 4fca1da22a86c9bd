// The outbox against Redis servers of the test's own: one that keeps up, one
// that is stopped (SIGSTOP) and continued, one that refuses writes (an ACL,
// maxmemory, a key of another type), one that runs no scripts (an ACL, or
// EVAL unknown), one behind a delaying proxy, one that is down. What the
// store holds and announces is seen as any peer sees it: MONITOR and a
// subscriber. The adapter's first writes are made by the outbox's point
// maker, as in a daemon.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <kor/rimo/tixRimoSerializationUtil.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/outbox/Outbox.hpp>
#include <qe/outbox/PointMaking.hpp>
#include <qe/testsupport/closingPeer.hpp>
#include <qe/testsupport/delayProxy.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>
#include <tixRimo.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qe::outbox::Outbox;
using qe::testsupport::LogCapture;
using qe::testsupport::Monitor;
using qe::testsupport::MonitoredCommand;
using qe::testsupport::PrivateRedis;
using qe::testsupport::ServerWithoutEval;
using qe::testsupport::waitFor;
namespace rr = kor::rimo::redis;

const std::string kPath = "/outbox/p";
const std::string kOther = "/outbox/q";

int IntOf(const std::string& bytes) {
  int v = 0;
  if (bytes.size() == sizeof v) std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// The values of the point's value announcements (notifications left out).
std::vector<int> Announced(rr::Subscriber& subscriber, std::chrono::milliseconds quiet) {
  std::vector<int> values;
  while (auto m = subscriber.Next(quiet)) {
    const auto point = kor::rimo::DecodePublishedPoint(m->payload);
    if (point && point->messageType == 0) values.push_back(IntOf(point->value));
  }
  return values;
}

// The stores and announcements of `path` as the server ran them: "S<value>"
// for a store, "A" for an announcement.
std::vector<std::string> StoresAndAnnouncements(const std::vector<MonitoredCommand>& commands,
                                                const std::string& path) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (c.args.size() >= 2 && c.args[0] == "HSET" && c.args[1] == "rimo:val:" + path) {
      const auto text = std::find(c.args.begin(), c.args.end(), "text");
      out.push_back("S" + (text != c.args.end() && text + 1 != c.args.end() ? *(text + 1) : std::string("?")));
    } else if (c.args.size() >= 2 && c.args[0] == "PUBLISH" && c.args[1] == "rimo:ann:" + path) {
      out.push_back("A");
    }
  }
  return out;
}

std::size_t Containing(const std::vector<std::string>& messages, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}


// The time stamps of the stores of `path`, in the server's order.
std::vector<long long> StampsOf(const std::vector<MonitoredCommand>& commands, const std::string& path) {
  std::vector<long long> stamps;
  for (const auto& c : commands) {
    if (c.args.size() < 2 || c.args[0] != "HSET" || c.args[1] != "rimo:val:" + path) continue;
    const auto ts = std::find(c.args.begin(), c.args.end(), "ts");
    if (ts != c.args.end() && ts + 1 != c.args.end()) stamps.push_back(std::stoll(*(ts + 1)));
  }
  return stamps;
}

// What the server ran for the point of `path` as an adapter's first writes
// make it: "SET config" (its description), "S<text> q<quality>" (a store),
// "A" (its announcement), "C" (the creation message).
std::vector<std::string> MakingOf(const std::vector<MonitoredCommand>& commands, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (c.args.size() < 2) continue;
    if (c.args[0] == "SET" && c.args[1] == "config:redis:/rimo/datapoints" + path) {
      out.push_back("SET config");
    } else if (c.args[0] == "HSET" && c.args[1] == "rimo:val:" + path) {
      std::map<std::string, std::string> f;
      for (std::size_t i = 2; i + 1 < c.args.size(); i += 2) f[c.args[i]] = c.args[i + 1];
      out.push_back("S" + f["text"] + " q" + f["quality"]);
    } else if (c.args[0] == "PUBLISH" && c.args[1] == "rimo:ann:" + path) {
      out.push_back("A");
    } else if (c.args[0] == "PUBLISH" && c.args[1] == "rimo:ch:1" && c.args.size() > 2 &&
               c.args[2].size() >= path.size() && c.args[2].compare(c.args[2].size() - path.size(), path.size(), path) == 0) {
      out.push_back("C");
    }
  }
  return out;
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qe::testsupport::SilenceRootLogger();
    // The adapters' first writes are made by the outbox, as in a daemon.
    if (!std::dynamic_pointer_cast<qe::outbox::AdapterPoints>(pov::tix::GetPointMaker())) {
      pov::tix::SetPointMaker(std::make_shared<qe::outbox::AdapterPoints>());
    }
    redis_ = std::make_unique<PrivateRedis>();
    // The test's own look at the server waits long: a busy machine may hold
    // the server for more than a daemon's time-out.
    auto checkAddress = rr::ParseAddress(redis_->Address());
    checkAddress.timeout = 10s;
    check_ = std::make_unique<rr::RedisClient>(checkAddress);
    kor::config::redis::UseRedisConfigService(redis_->Address());
    kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
    kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
  }
  void TearDown() override {
    if (outbox_) outbox_->End(Clock::now());
    kor::rimo::InstallStore(nullptr);
    outbox_.reset();
    redis_->Thaw();
  }

  // An outbox on `server` (the test's own by default), as the process's store.
  std::shared_ptr<Outbox> MakeOutbox(qe::outbox::Settings settings = {}, std::string server = std::string(),
                                     std::chrono::milliseconds timeout = 2000ms) {
    auto address = rr::ParseAddress(server.empty() ? redis_->Address() : server);
    address.timeout = timeout;
    outbox_ = std::make_shared<Outbox>(
        std::make_shared<kor::rimo::RedisStore>(std::make_shared<rr::RedisClient>(address)), settings);
    kor::rimo::InstallStore(outbox_);
    return outbox_;
  }

  // A point of the store (made through the store that is installed).
  static std::shared_ptr<kor::rimo::TixRimoDataPoint<int>> Point(const std::string& path) {
    kor::rimo::TixRimo rimo;
    return rimo.CreateDataPointByValue<int>(kor::vux::Uri(path), 0, kor::rimo::TixRimoDpQuality(0));
  }

  // An adapter on the process's store (the outbox installed).
  static std::unique_ptr<pov::tix::RimoAdapter> Adapter() {
    pov::tix::RimoConnectionSettings settings;
    settings.asyncPeriod = 0ms;
    return std::make_unique<pov::tix::RimoAdapter>(settings);
  }

  std::string Text(const std::string& path) {
    auto r = check_->Command({"HGET", "rimo:val:" + path, "text"});
    return r.isString() ? r.str() : std::string("(none)");
  }

  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> check_;
  std::shared_ptr<Outbox> outbox_;
};

// While the store keeps up, every write of a point is stored and then
// announced, in the order written: N writes give N stores and N
// announcements, store and announcement alternating, nothing merged.
TEST_F(OutboxTest, EveryWriteIsStoredAndAnnouncedInOrderWhileTheStoreKeepsUp) {
  auto outbox = MakeOutbox();
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  for (const int n : {1, 5, 50}) {
    SCOPED_TRACE(n);
    rr::Subscriber subscriber(rr::ParseAddress(redis_->Address()), {kor::rimo::AnnouncementChannelForPath(kPath)});
    Monitor monitor(redis_->Address());
    std::vector<int> written;
    std::vector<std::string> expected;
    for (int i = 1; i <= n; ++i) {
      point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
      written.push_back(i);
      expected.insert(expected.end(), {"S" + std::to_string(i), "A"});
    }
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    EXPECT_EQ(Announced(subscriber, 500ms), written);
    EXPECT_EQ(StoresAndAnnouncements(monitor.Take(), kPath), expected);
    EXPECT_EQ(Text(kPath), std::to_string(n));
  }
  EXPECT_EQ(outbox->counts().coalesced, 0u);
}

// Writes of many points go as one batch (stores, then the announcements of
// what was stored) and still alternate per point.
TEST_F(OutboxTest, ACycleOfManyPointsKeepsEachPointsOrder) {
  auto outbox = MakeOutbox();
  std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<int>>> points;
  for (int p = 0; p < 40; ++p) points.push_back(Point(kPath + std::to_string(p)));
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  Monitor monitor(redis_->Address());
  for (int cycle = 1; cycle <= 3; ++cycle) {
    for (auto& point : points) point->WriteValue(cycle, cycle, kor::rimo::TixRimoDpQuality(0), false);
  }
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  const auto commands = monitor.Take();
  for (int p = 0; p < 40; ++p) {
    EXPECT_EQ(StoresAndAnnouncements(commands, kPath + std::to_string(p)),
              (std::vector<std::string>{"S1", "A", "S2", "A", "S3", "A"}))
        << p;
  }
}

// A store that is stopped keeps the writes waiting, all of them up to the
// bound: once continued it takes them in order. Past the bound only the
// latest value of each point waits; that is counted and said once, and its
// end once.
TEST_F(OutboxTest, AStalledStoreCoalescesOnlyPastTheBound) {
  struct Case {
    int writes;
    bool pastTheBound;
  };
  for (const Case c : {Case{50, false}, Case{500, true}}) {
    SCOPED_TRACE(c.writes);
    LogCapture log("outbox");
    auto outbox = MakeOutbox(qe::outbox::Settings{100, 1000ms, 500ms});
    auto point = Point(kPath);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    const auto before = outbox->counts();
    rr::Subscriber subscriber(rr::ParseAddress(redis_->Address()), {kor::rimo::AnnouncementChannelForPath(kPath)});
    redis_->Freeze();
    const auto start = Clock::now();
    for (int i = 1; i <= c.writes; ++i) point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
    const auto took = Clock::now() - start;
    redis_->Thaw();
    ASSERT_TRUE(outbox->Flush(Clock::now() + 20s));
    EXPECT_LT(took, 1s) << "a writer waited on the stopped store";
    const auto announced = Announced(subscriber, 500ms);
    const auto counts = outbox->counts();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(), c.writes) << "the latest value";
    EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
    EXPECT_EQ(counts.stored - before.stored, announced.size()) << "one announcement per stored value";
    EXPECT_EQ(announced.size() + counts.coalesced, static_cast<std::size_t>(c.writes));
    EXPECT_EQ(Text(kPath), std::to_string(c.writes));
    const auto warns = log.Messages(log4cplus::WARN_LOG_LEVEL);
    const auto infos = log.Messages(log4cplus::INFO_LOG_LEVEL);
    if (c.pastTheBound) {
      EXPECT_GT(counts.coalesced, 0u);
      EXPECT_EQ(Containing(warns, "does not keep up: more than 100 writes wait"), 1u);
      EXPECT_EQ(Containing(infos, "has taken everything that waited: " + std::to_string(counts.coalesced) +
                                      " older values were dropped"),
                1u);
    } else {
      EXPECT_EQ(counts.coalesced, 0u);
      EXPECT_EQ(Containing(warns, "does not keep up"), 0u);
    }
    outbox->End(Clock::now());
  }
}

// A value the store refuses is not announced; one WARN gives the store's
// text and the key; the point's latest value is written again until the
// store takes it, and is announced then, within 3 s of the cause's end. A
// plain client tells the writer of the refused value, and nobody else.
TEST_F(OutboxTest, ARefusedValueIsSaidAndWrittenAgainOnceTheCauseEnds) {
  struct Cause {
    const char* name;
    const char* text;  // in the store's own text
    std::function<void(rr::RedisClient&)> apply;
    std::function<void(rr::RedisClient&)> lift;
    bool everyKey;  // refuses every key, not only the point's
  };
  const std::vector<Cause> causes = {
      {"NOPERM", "can't run this command", [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "-hset"}); },
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "+hset"}); }, true},
      {"OOM", "OOM",
       [](rr::RedisClient& c) {
         c.Checked({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
         c.Checked({"CONFIG", "SET", "maxmemory", "1"});
       },
       [](rr::RedisClient& c) { c.Checked({"CONFIG", "SET", "maxmemory", "0"}); }, true},
      {"WRONGTYPE", "WRONGTYPE",
       [](rr::RedisClient& c) {
         c.Checked({"DEL", "rimo:val:" + kPath});
         c.Checked({"SET", "rimo:val:" + kPath, "not a hash"});
       },
       [](rr::RedisClient& c) { c.Checked({"DEL", "rimo:val:" + kPath}); }, false},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    LogCapture log("outbox");
    auto outbox = MakeOutbox(qe::outbox::Settings{10000, 500ms, 500ms});
    auto point = Point(kPath);
    auto other = Point(kOther);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    rr::Subscriber subscriber(rr::ParseAddress(redis_->Address()), {kor::rimo::AnnouncementChannelForPath(kPath)});
    cause.apply(*check_);
    for (int i = 1; i <= 3; ++i) point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
    other->WriteValue(7, 7, kor::rimo::TixRimoDpQuality(0), false);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    EXPECT_TRUE(Announced(subscriber, 300ms).empty()) << "a refused value was announced";
    EXPECT_EQ(Text(kOther), cause.everyKey ? "0" : "7") << "a write of another point was blamed";
    const auto warns = log.Messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find(cause.text), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find(kPath), std::string::npos) << warns[0];

    cause.lift(*check_);
    const auto lifted = Clock::now();
    ASSERT_TRUE(waitFor([&] { return Text(kPath) == "3" && Text(kOther) == "7"; }, 10s)) << Text(kPath);
    const auto tookToMend = Clock::now() - lifted;
    EXPECT_LT(tookToMend, 3s);
    EXPECT_EQ(Announced(subscriber, 500ms), std::vector<int>{3}) << "the value the store took, announced once";
    ASSERT_TRUE(waitFor([&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "stores what it refused again") == 1; },
                        5s));
    EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL).size(), 1u);
    std::printf("%s: the refused value stored %.3f s after the cause ended\n", cause.name,
                std::chrono::duration<double>(tookToMend).count());
    outbox->End(Clock::now());
    kor::rimo::InstallStore(nullptr);

    // On the plain client the writer of the refused value is told, and only
    // that writer.
    kor::rimo::UseRedisServer(redis_->Address());
    auto plain = kor::rimo::TixRimo().GetDataPoint<int>(kor::vux::Uri(kPath));
    auto plainOther = kor::rimo::TixRimo().GetDataPoint<int>(kor::vux::Uri(kOther));
    cause.apply(*check_);
    try {
      plain->WriteValue(9, 9, kor::rimo::TixRimoDpQuality(0), false);
      ADD_FAILURE() << "the refusal was not reported to its writer";
    } catch (const kor::rimo::TixRimoStorageError& e) {
      EXPECT_NE(std::string(e.what()).find(cause.text), std::string::npos) << e.what();
    }
    if (!cause.everyKey) {
      EXPECT_NO_THROW(plainOther->WriteValue(8, 8, kor::rimo::TixRimoDpQuality(0), false));
    }
    cause.lift(*check_);
    kor::rimo::InstallStore(nullptr);
  }
}

// A store slower than a quarter of the time-out for two round trips in a row
// is said slow once; in time again (three round trips under an eighth) once.
// A single slow round trip, or one between the two thresholds, says nothing.
TEST_F(OutboxTest, ASlowStoreIsSaidOnceAndItsRecoveryOnce) {
  const auto address = rr::ParseAddress(redis_->Address());
  qe::testsupport::DelayProxy proxy(address.host, address.port);
  LogCapture log("outbox");
  auto outbox = MakeOutbox({}, proxy.address(), 2000ms);  // slow above 500 ms, in time under 250 ms
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  int value = 0;
  const auto exchanges = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++value;
      point->WriteValue(value, value, kor::rimo::TixRimoDpQuality(0), false);
      ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    }
  };
  const auto said = [&](log4cplus::LogLevel level, const std::string& part) {
    return Containing(log.Messages(level), part);
  };
  proxy.setDelay(700ms);
  exchanges(1);
  proxy.setDelay(0ms);
  exchanges(3);
  EXPECT_EQ(said(log4cplus::WARN_LOG_LEVEL, "is slow"), 0u) << "one slow round trip";
  proxy.setDelay(700ms);
  exchanges(4);
  EXPECT_EQ(said(log4cplus::WARN_LOG_LEVEL, "is slow: a round trip took"), 1u);
  EXPECT_EQ(said(log4cplus::WARN_LOG_LEVEL, "slow above 500 ms"), 1u);
  proxy.setDelay(350ms);
  exchanges(4);
  EXPECT_EQ(said(log4cplus::INFO_LOG_LEVEL, "answers in time again"), 0u) << "not yet in time";
  proxy.setDelay(0ms);
  exchanges(5);
  EXPECT_EQ(said(log4cplus::WARN_LOG_LEVEL, "is slow"), 1u);
  EXPECT_EQ(said(log4cplus::INFO_LOG_LEVEL, "answers in time again"), 1u);
}

// A slow store that then stops answering has changed again: that is said
// at once, and the end of both once, when it answers in time; in order.
TEST_F(OutboxTest, ASlowStoreThatStopsAnsweringIsSaidAgain) {
  const auto address = rr::ParseAddress(redis_->Address());
  qe::testsupport::DelayProxy proxy(address.host, address.port);
  LogCapture log("outbox");
  auto outbox = MakeOutbox({}, proxy.address(), 2000ms);  // slow above 500 ms
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  proxy.setDelay(700ms);
  for (int i = 1; i <= 3; ++i) {
    point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  }
  ASSERT_EQ(Containing(log.Messages(log4cplus::WARN_LOG_LEVEL), "is slow"), 1u);
  redis_->Freeze();
  point->WriteValue(4, 4, kor::rimo::TixRimoDpQuality(0), false);
  const bool said =
      waitFor([&] { return Containing(log.Messages(log4cplus::WARN_LOG_LEVEL), "does not answer") == 1; }, 10s);
  redis_->Thaw();
  proxy.setDelay(0ms);
  ASSERT_TRUE(said) << "a slow store that stopped answering was not said";
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  EXPECT_EQ(Text(kPath), "4");
  ASSERT_TRUE(waitFor([&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "answers in time again") == 1; },
                      10s));
  std::vector<std::string> health;
  for (const auto& r : log.Records()) {
    if (r.level >= log4cplus::INFO_LOG_LEVEL) health.push_back(r.message);
  }
  // Its first answer after the outage comes late (the write sent before
  // the freeze): said at once; then in time again.
  ASSERT_EQ(health.size(), 4u);
  // Each an event: written at once, never summed up.
  for (const auto& r : log.Records()) {
    if (r.level >= log4cplus::INFO_LOG_LEVEL) {
      EXPECT_EQ(r.mark, "1") << r.message;
    }
  }
  EXPECT_NE(health[0].find("is slow"), std::string::npos) << health[0];
  EXPECT_NE(health[1].find("does not answer"), std::string::npos) << health[1];
  EXPECT_NE(health[2].find("answers again"), std::string::npos) << health[2];
  EXPECT_NE(health[3].find("answers in time again"), std::string::npos) << health[3];
}

// A store that does not answer never holds a writer; the connection check
// says so once the writer knows, and what waited is written once the store
// answers, however late its replies come.
TEST_F(OutboxTest, AStoppedStoreNeverHoldsAWriterAndItsLateRepliesCount) {
  LogCapture log("outbox");
  auto outbox = MakeOutbox({}, std::string(), 300ms);
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  EXPECT_NO_THROW(outbox->Ping());
  redis_->Freeze();
  const auto start = Clock::now();
  for (int i = 1; i <= 20; ++i) point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
  EXPECT_LT(Clock::now() - start, 300ms) << "a writer waited on the stopped store";
  // The store is said silent after one time-out without a reply.
  EXPECT_TRUE(waitFor(
      [&] {
        try {
          outbox->Ping();
          return false;
        } catch (const std::exception&) {
          return true;
        }
      },
      5s));
  EXPECT_EQ(Containing(log.Messages(log4cplus::WARN_LOG_LEVEL), "does not answer"), 1u);
  // Stopped for several time-outs: the replies come late, and still count.
  std::this_thread::sleep_for(1s);
  redis_->Thaw();
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  EXPECT_EQ(Text(kPath), "20");
  EXPECT_NO_THROW(outbox->Ping());
  EXPECT_TRUE(waitFor([&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "answers in time again") == 1; },
                      5s));
}

// The writer thread's voluntary context switches (its wake-ups), read from
// /proc.
long WriterWakeUps() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long switches = -1;
  while (dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    if (!(comm >> name) || name != "RimoOutbox") continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
  }
  ::closedir(tasks);
  return switches;
}

// While the store cannot be reached, the writer tries again at most about
// twice a second, and wakes for nothing else.
TEST_F(OutboxTest, WhileTheStoreIsDownTheWriterWakesAtMostAboutTwiceASecond) {
  auto outbox = MakeOutbox();
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  redis_->StopEmpty();
  point->WriteValue(1, 1, kor::rimo::TixRimoDpQuality(0), false);
  std::this_thread::sleep_for(2s);  // past the back-off's first steps
  const long before = WriterWakeUps();
  ASSERT_GE(before, 0);
  const auto window = 4s;
  std::this_thread::sleep_for(window);
  const long wakeUps = WriterWakeUps() - before;
  std::printf("writer wake-ups in %lld s with the store down: %ld\n",
              static_cast<long long>(std::chrono::seconds(window).count()), wakeUps);
  EXPECT_LE(wakeUps, 2 * 4 + 4);
  redis_->Start();
}

// A peer that accepts the connection and closes it lets no write in: it
// meets the same back-off as a store that is down (two attempts a second at
// most, not one after the other), and it is said once, with the peer's own
// words where it sent some.
TEST_F(OutboxTest, APeerThatAcceptsAndClosesMeetsTheBackOffAndIsSaidOnce) {
  struct Case {
    const char* name;
    std::string says;
    std::string said;
  };
  // The connection's own words, when the peer sent none: the reset or the
  // end of the connection, whichever the writer met first.
  for (const Case& c : {Case{"closes at once", "", "cannot connect to Redis at "},
                        Case{"at its connection limit", "-ERR max number of clients reached\r\n",
                             "ERR max number of clients reached"}}) {
    SCOPED_TRACE(c.name);
    qe::testsupport::ClosingPeer peer(c.says);
    LogCapture log("outbox");
    auto outbox = MakeOutbox({}, peer.address());
    auto adapter = Adapter();
    ASSERT_FALSE(adapter->TrySet<int>("tix.rimo:" + kPath, 1, kor::rimo::TixRimoUtil::Now()));
    ASSERT_TRUE(waitFor([&] { return !log.Messages(log4cplus::WARN_LOG_LEVEL).empty(); }, 10s));
    std::this_thread::sleep_for(1500ms);  // past the back-off's first steps
    const auto from = Clock::now();
    const auto window = 3s;
    std::this_thread::sleep_for(window);
    const std::size_t attempts = peer.acceptedBetween(from, from + window);
    std::printf("%s: %zu connections in %lld s\n", c.name, attempts,
                static_cast<long long>(std::chrono::seconds(window).count()));
    EXPECT_LE(attempts, 2u * 3 + 2);
    const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(warnings.size(), 1u) << warnings.back();
    EXPECT_NE(warnings[0].find("does not answer: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.said), std::string::npos) << warnings[0];
    EXPECT_EQ(outbox->counts().exchanges, 0u);
    adapter.reset();
    outbox->End(Clock::now());
    kor::rimo::InstallStore(nullptr);
  }
}

// At its end the outbox sends what waits for at most the time it is given,
// then says how many writes it could not send.
TEST_F(OutboxTest, TheEndWaitsAtMostItsDeadlineAndCountsWhatWasNotSent) {
  LogCapture log("outbox");
  auto outbox = MakeOutbox();
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  redis_->Freeze();
  for (int i = 1; i <= 10; ++i) point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
  const auto start = Clock::now();
  outbox->End(start + 300ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(outbox->counts().unsent, 10u);
  EXPECT_EQ(Containing(log.Messages(log4cplus::WARN_LOG_LEVEL), "10 writes to the live-value database at"), 1u);
}

// A store that runs no scripts (the user may not: all scripting, or EVAL and
// EVALSHA only; or a server without EVAL) takes the same writes by plain
// commands: a new point's creation order, each value stored then announced
// in the order written, small rounds and a large one, as with scripting.
// That is said once at WARN with the store's text, and is no refusal of a
// value; a new connection asks the store again.
TEST_F(OutboxTest, AStoreWithoutScriptsTakesTheSameWritesByPlainCommands) {
  struct Case {
    const char* name;
    const char* text;  // in the store's own text
    std::function<void(rr::RedisClient&)> apply;
    std::function<void(rr::RedisClient&)> lift;
    bool ownServer;  // a server of its own without EVAL
  };
  const std::vector<Case> cases = {
      {"ACL without scripting", "NOPERM",
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "-@scripting"}); },
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "+@all"}); }, false},
      {"ACL without EVAL and EVALSHA", "NOPERM",
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "-eval", "-evalsha"}); },
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "+@all"}); }, false},
      {"EVAL unknown", "unknown command", [](rr::RedisClient&) {}, [](rr::RedisClient&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ServerWithoutEval> own;
    std::string server = redis_->Address();
    if (c.ownServer) {
      own = std::make_unique<ServerWithoutEval>();
      server = own->Address();
      kor::config::redis::UseRedisConfigService(server);
    }
    auto checkAddress = rr::ParseAddress(server);
    checkAddress.timeout = 10s;
    rr::RedisClient check(checkAddress);
    LogCapture log("outbox");
    LogCapture rimoLog("kor.rimo");
    c.apply(check);
    auto outbox = MakeOutbox(qe::outbox::Settings{10000, 500ms, 500ms}, server);
    auto point = Point(kPath);
    std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<int>>> cycle;
    for (int p = 0; p < 40; ++p) cycle.push_back(Point(kPath + "/cycle" + std::to_string(p)));
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    qe::testsupport::Monitor monitor(server);
    rr::Subscriber subscriber(rr::ParseAddress(server), {}, {"rimo:*"});
    auto adapter = Adapter();
    const std::string made = "/outbox/made/" + std::to_string(&c - cases.data());
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + made, i, kor::rimo::TixRimoUtil::Now()));
    }
    for (int i = 1; i <= 5; ++i) {
      point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
      expected.insert(expected.end(), {"S" + std::to_string(i), "A"});
    }
    for (int round = 1; round <= 2; ++round) {
      for (auto& p : cycle) p->WriteValue(round, round, kor::rimo::TixRimoDpQuality(0), false);
    }
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    const auto commands = monitor.Take();
    EXPECT_EQ(StoresAndAnnouncements(commands, kPath), expected);
    for (int p = 0; p < 40; ++p) {
      EXPECT_EQ(StoresAndAnnouncements(commands, kPath + "/cycle" + std::to_string(p)),
                (std::vector<std::string>{"S1", "A", "S2", "A"}))
          << p;
    }
    EXPECT_EQ(MakingOf(commands, made), (std::vector<std::string>{"SET config", "S0 q2", "A", "C", "S1 q0", "A",
                                                                   "S2 q0", "A", "S3 q0", "A"}));
    // A subscriber hears every announcement the server ran, in order.
    std::size_t published = 0;
    for (const auto& m : commands) published += m.args.size() >= 2 && m.args[0] == "PUBLISH" ? 1 : 0;
    std::size_t heard = 0;
    while (subscriber.Next(300ms)) ++heard;
    EXPECT_EQ(heard, published);
    const auto warns = log.Messages(log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(Containing(warns, "refused to run the writer's script"), 1u) << (warns.empty() ? "" : warns[0]);
    EXPECT_EQ(Containing(warns, c.text), 1u);
    EXPECT_EQ(Containing(warns, "refused to store"), 0u);
    EXPECT_EQ(Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "stores what it refused again"), 0u);
    EXPECT_TRUE(rimoLog.Messages(log4cplus::ERROR_LOG_LEVEL).empty());
    EXPECT_EQ(outbox->counts().refused, 0u);
    const auto refusals = outbox->counts().scriptRefusals;
    EXPECT_GE(refusals, 1u);

    // A new connection asks the store again; it is not said again.
    check.Checked({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    ASSERT_TRUE(waitFor(
        [&] {
          point->WriteValue(9, 9, kor::rimo::TixRimoDpQuality(0), false);
          return outbox->Flush(Clock::now() + 10s) && outbox->counts().scriptRefusals > refusals;
        },
        10s, 100ms));
    EXPECT_EQ(Text(kPath), "9");
    EXPECT_EQ(Containing(log.Messages(log4cplus::WARN_LOG_LEVEL), "refused to run the writer's script"), 1u);
    outbox->End(Clock::now());
    kor::rimo::InstallStore(nullptr);
    c.lift(check);
    kor::config::redis::UseRedisConfigService(redis_->Address());
  }
}

// A point's creation that the store refuses before the point exists (a key
// of another type where it goes, a full store, a user who may not store
// values) is the creation's ERROR "Failing to create data point ...", with
// the store's text and the key, once however often it is tried again; the
// point is made once the cause is lifted, with one INFO, and its stored
// time stamps never go back.
TEST_F(OutboxTest, ARefusedCreationIsSaidOnceAndThePointIsMadeOnceTheCauseEnds) {
  std::string made;
  struct Cause {
    const char* name;
    const char* text;
    std::function<void(rr::RedisClient&)> apply;
    std::function<void(rr::RedisClient&)> lift;
  };
  const std::vector<Cause> causes = {
      {"another type", "WRONGTYPE", [&](rr::RedisClient& c) { c.Checked({"SET", "rimo:val:" + made, "a text"}); },
       [&](rr::RedisClient& c) { c.Checked({"DEL", "rimo:val:" + made}); }},
      {"full store", "OOM",
       [](rr::RedisClient& c) {
         c.Checked({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
         c.Checked({"CONFIG", "SET", "maxmemory", "1"});
       },
       [](rr::RedisClient& c) { c.Checked({"CONFIG", "SET", "maxmemory", "0"}); }},
      {"ACL", "can't run this command",
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "-hset"}); },
       [](rr::RedisClient& c) { c.Checked({"ACL", "SETUSER", "default", "+hset"}); }},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    // A point of its own: the one before exists now.
    made = "/outbox/refused/" + std::to_string(&cause - causes.data());
    const std::string uri = "tix.rimo:" + made;
    LogCapture log("outbox");
    LogCapture rimoLog("kor.rimo");
    auto outbox = MakeOutbox(qe::outbox::Settings{10000, 300ms, 500ms});
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    Monitor monitor(redis_->Address());
    cause.apply(*check_);
    auto adapter = Adapter();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(adapter->TrySet<int>(uri, i, kor::rimo::TixRimoUtil::Now()));
    // Tried again every 300 ms: several times.
    std::this_thread::sleep_for(1500ms);
    const auto errors = rimoLog.Messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failing to create data point " + uri + ": ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(cause.text), std::string::npos) << errors[0];
    EXPECT_EQ(Text(made), "(none)");

    cause.lift(*check_);
    ASSERT_TRUE(waitFor([&] { return Text(made) == "3"; }, 10s)) << Text(made);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    EXPECT_EQ(rimoLog.Messages(log4cplus::ERROR_LOG_LEVEL).size(), 1u);
    EXPECT_EQ(Containing(rimoLog.Messages(log4cplus::INFO_LOG_LEVEL), "Created data point " + uri + " at last"), 1u);
    // The ERROR and the INFO are events: written at once, never summed up.
    for (const auto& r : rimoLog.Records()) {
      if (r.level >= log4cplus::INFO_LOG_LEVEL) {
        EXPECT_EQ(r.mark, "1") << r.message;
      }
    }
    for (const auto& warn : log.Messages(log4cplus::WARN_LOG_LEVEL)) ADD_FAILURE() << warn;
    const auto stamps = StampsOf(monitor.Take(), made);
    ASSERT_FALSE(stamps.empty());
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    adapter.reset();
    outbox->End(Clock::now());
    kor::rimo::InstallStore(nullptr);
  }
}

// Per point, the stored time stamps never go back: a new point's default
// and first value carry the time its first write was accepted, not the
// later time the writer thread made it, and the writes after it keep their
// writers' stamps.
TEST_F(OutboxTest, APointsStampsNeverGoBackAtItsCreation) {
  auto outbox = MakeOutbox();
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  Monitor monitor(redis_->Address());
  auto adapter = Adapter();
  std::vector<std::string> paths;
  for (int p = 0; p < 20; ++p) {
    paths.push_back("/outbox/stamps/p" + std::to_string(p));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + paths.back(), i, kor::rimo::TixRimoUtil::Now()));
    }
  }
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  const auto commands = monitor.Take();
  for (const auto& path : paths) {
    const auto stamps = StampsOf(commands, path);
    ASSERT_EQ(stamps.size(), 4u) << path;
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << path << ": " << stamps[0] << " " << stamps[1] << " "
                                                              << stamps[2] << " " << stamps[3];
  }
}

// A write queued behind a point's making, at a time the store answers only
// after the time-out: it is kept, and stored and announced once the store
// answers, like any accepted write.
TEST_F(OutboxTest, AWriteBehindAPointsMakingOutlivesAStoreThatAnswersLate) {
  const auto address = rr::ParseAddress(redis_->Address());
  qe::testsupport::DelayProxy proxy(address.host, address.port);
  LogCapture log("outbox");
  auto outbox = MakeOutbox(qe::outbox::Settings{10000, 500ms, 500ms}, proxy.address(), 1000ms);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  const std::string made = "/outbox/late/point";
  rr::Subscriber subscriber(address, {kor::rimo::AnnouncementChannelForPath(made)});
  // Every reply 300 ms late: the making's round trips take long, but in time.
  proxy.setDelay(300ms);
  auto adapter = Adapter();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + made, i, kor::rimo::TixRimoUtil::Now()));
  // The point's default and first value are announced: the server is
  // stopped before its reply to the last of them reaches the writer, so the
  // writes queued behind the making meet a store that does not answer.
  ASSERT_TRUE(subscriber.Next(20s));
  ASSERT_TRUE(subscriber.Next(20s));
  redis_->Freeze();
  std::this_thread::sleep_for(2500ms);
  redis_->Thaw();
  proxy.setDelay(0ms);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 20s));
  EXPECT_EQ(Text(made), "3");
  EXPECT_EQ(Announced(subscriber, 500ms), (std::vector<int>{2, 3}));
  for (const auto& warn : log.Messages(log4cplus::WARN_LOG_LEVEL)) {
    EXPECT_EQ(warn.find("Cannot write key"), std::string::npos) << warn;
  }
}

// The makings of many new points go together: with every reply 0.2 s late,
// 60 points an adapter writes at once are made within a few round trips
// (not several each, one point after another), each in its creation order,
// and a write of a point made before, taken just after them, is stored
// within a round trip or two instead of waiting behind them.
TEST_F(OutboxTest, TheMakingsOfManyPointsGoTogetherAndHoldNoOtherWrite) {
  const auto address = rr::ParseAddress(redis_->Address());
  qe::testsupport::DelayProxy proxy(address.host, address.port);
  auto outbox = MakeOutbox({}, proxy.address(), 2000ms);
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  proxy.setDelay(200ms);
  // What one exchange takes on this machine now: the reference.
  auto start = Clock::now();
  point->WriteValue(1, 1, kor::rimo::TixRimoDpQuality(0), false);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  const auto exchange = Clock::now() - start;

  Monitor monitor(redis_->Address());
  auto adapter = Adapter();
  std::vector<std::string> made;
  start = Clock::now();
  for (int p = 0; p < 60; ++p) {
    made.push_back("/outbox/together/p" + std::to_string(p));
    ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + made.back(), p + 1, kor::rimo::TixRimoUtil::Now()));
  }
  point->WriteValue(2, 2, kor::rimo::TixRimoDpQuality(0), false);
  ASSERT_TRUE(waitFor([&] { return Text(kPath) == "2"; }, 60s, 5ms));
  const auto other = Clock::now() - start;
  ASSERT_TRUE(outbox->Flush(Clock::now() + 120s));
  const auto all = Clock::now() - start;
  std::printf("replies 200 ms late: one exchange %.3f s; another point's write stored after %.3f s, 60 points made "
              "after %.3f s\n",
              std::chrono::duration<double>(exchange).count(), std::chrono::duration<double>(other).count(),
              std::chrono::duration<double>(all).count());
  EXPECT_LT(other, 4 * exchange);
  EXPECT_LT(all, 15 * exchange);
  const auto commands = monitor.Take();
  for (std::size_t p = 0; p < made.size(); ++p) {
    EXPECT_EQ(MakingOf(commands, made[p]),
              (std::vector<std::string>{"SET config", "S0 q2", "A", "C", "S" + std::to_string(p + 1) + " q0", "A"}))
        << made[p];
  }
}

// Per point, stored stamps never go back, whatever sends a kept value
// again. An adapter's first write of a point that exists is kept while the
// store refuses to check for the point (said as the check's refusal, not as
// a creation's); another writer stores a newer value of the point
// meanwhile; when the store takes the check again, the kept value is not
// stored over the newer one.
TEST_F(OutboxTest, AKeptValueNeverOverwritesANewerOneOfItsPoint) {
  LogCapture log("outbox");
  LogCapture rimoLog("kor.rimo");
  auto outbox = MakeOutbox(qe::outbox::Settings{10000, 300ms, 500ms});
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  Monitor monitor(redis_->Address());
  check_->Checked({"ACL", "SETUSER", "default", "-exists"});
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + kPath, 1, kor::rimo::TixRimoUtil::Now()));
  ASSERT_TRUE(waitFor(
      [&] { return log.Messages(log4cplus::WARN_LOG_LEVEL).size() + rimoLog.Messages(log4cplus::ERROR_LOG_LEVEL).size() > 0; },
      10s));
  point->WriteValue(2, kor::rimo::TixRimoUtil::Now(), kor::rimo::TixRimoDpQuality(0), false);
  ASSERT_TRUE(waitFor([&] { return Text(kPath) == "2"; }, 10s));
  check_->Checked({"ACL", "SETUSER", "default", "+exists"});
  // The end of the refusal is said once the point is the adapter's.
  ASSERT_TRUE(waitFor(
      [&] {
        return log.Messages(log4cplus::INFO_LOG_LEVEL).size() + rimoLog.Messages(log4cplus::INFO_LOG_LEVEL).size() > 0;
      },
      10s));
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  EXPECT_EQ(Text(kPath), "2");
  const auto stamps = StampsOf(monitor.Take(), kPath);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  // Its next write goes through.
  ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + kPath, 3, kor::rimo::TixRimoUtil::Now()));
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  EXPECT_EQ(Text(kPath), "3");
  EXPECT_EQ(Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "stores what it refused again"), 1u);
  const auto warns = log.Messages(log4cplus::WARN_LOG_LEVEL);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("refused to look up tix.rimo:" + kPath + ": NOPERM"), std::string::npos) << warns[0];
  EXPECT_TRUE(rimoLog.Messages(log4cplus::ERROR_LOG_LEVEL).empty()) << rimoLog.Messages(log4cplus::ERROR_LOG_LEVEL)[0];
  // The refusal and its end are events: written at once, never summed up.
  for (const auto& r : log.Records()) {
    if (r.level >= log4cplus::INFO_LOG_LEVEL) {
      EXPECT_EQ(r.mark, "1") << r.message;
    }
  }
}

// An idle outbox whose keeper finds that the store lost what the daemon
// keeps there, after the store dropped every connection and its data (a
// restart without data; or the same at once, as its clients see a restart
// that took no time): the loss of the store ("does not answer", then
// "answers in time again") is said before anything is written back.
TEST_F(OutboxTest, AStoreRestartedEmptyIsSaidLostBeforeAnythingIsWrittenBack) {
  struct Case {
    const char* name;
    std::function<void()> restart;
  };
  const std::vector<Case> cases = {
      {"restarted without data", [&] { redis_->RestartEmpty(); }},
      {"its connections and data dropped at once",
       [&] {
         check_->Pipeline({{"FLUSHALL"}, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("outbox");
    // Its presence asked seldom: the keeper's look comes first.
    auto outbox = MakeOutbox(qe::outbox::Settings{10000, 1000ms, 500ms, 30s});
    std::atomic<int> looks{0};
    outbox->Keep({[] { return 1000ms; },
                  [&looks] {
                    ++looks;
                    return true;
                  },
                  [] { LOG4CPLUS_INFO(log4cplus::Logger::getInstance("outbox"), "written back"); }});
    auto adapter = Adapter();
    const std::string path = kPath + "/" + std::to_string(&c - cases.data());
    ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:" + path, 7, kor::rimo::TixRimoUtil::Now()));
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    ASSERT_EQ(Text(path), "7");
    // Idle: nothing waits, nothing is written; the keeper looks.
    const int before = looks;
    ASSERT_TRUE(waitFor([&] { return looks >= before + 2; }, 10s));
    c.restart();
    ASSERT_TRUE(waitFor([&] { return Text(path) == "7"; }, 20s));
    ASSERT_TRUE(waitFor([&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "written back") == 1; }, 5s));
    outbox->Keep({});
    std::vector<std::string> said;
    for (const auto& r : log.Records()) {
      if (r.level >= log4cplus::INFO_LOG_LEVEL) said.push_back(r.message);
    }
    ASSERT_EQ(said.size(), 3u) << (said.empty() ? "" : said.front());
    EXPECT_NE(said[0].find("does not answer"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("answers in time again"), std::string::npos) << said[1];
    EXPECT_EQ(said[2], "written back");
    adapter.reset();
    outbox->End(Clock::now());
    kor::rimo::InstallStore(nullptr);
  }
}

// A store that answers, but later than the writes come, falls behind: once
// the oldest write waiting is older than the setting that is said (WARN,
// with its age), below the bound, and once when it has caught up (INFO).
TEST_F(OutboxTest, AStoreThatFallsBehindIsSaidOnceAndItsCatchingUpOnce) {
  const auto address = rr::ParseAddress(redis_->Address());
  qe::testsupport::DelayProxy proxy(address.host, address.port);
  LogCapture log("outbox");
  qe::outbox::Settings settings;
  settings.backlogAge = 1000ms;
  auto outbox = MakeOutbox(settings, proxy.address(), 5000ms);
  auto point = Point(kPath);
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; writing; ++i) {
      point->WriteValue(i, i, kor::rimo::TixRimoDpQuality(0), false);
      std::this_thread::sleep_for(20ms);
    }
  });
  proxy.setDelay(1500ms);
  const bool behind = waitFor([&] { return Containing(log.Messages(log4cplus::WARN_LOG_LEVEL), "falls behind") >= 1; },
                              20s);
  proxy.setDelay(0ms);
  const bool caughtUp =
      waitFor([&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "has caught up") >= 1; }, 20s);
  std::this_thread::sleep_for(500ms);
  writing = false;
  writer.join();
  ASSERT_TRUE(behind);
  ASSERT_TRUE(caughtUp);
  std::vector<std::string> said;
  for (const auto& r : log.Records()) {
    if (r.message.find("falls behind") != std::string::npos || r.message.find("has caught up") != std::string::npos) {
      said.push_back(r.message);
    }
  }
  ASSERT_EQ(said.size(), 2u) << said.back();
  EXPECT_NE(said[0].find(" s ago"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("has caught up"), std::string::npos) << said[1];
  EXPECT_EQ(outbox->counts().coalesced, 0u);
}

// One cause of refusals is one WARN, whatever words the store gives it (a
// script's command and a plain command refused by the same ACL), and the
// spell ends, with its one INFO, only when the store took what it refused.
TEST_F(OutboxTest, OneCauseIsOneWarnAndTheSpellEndsWhenTheStoreTookWhatItRefused) {
  LogCapture log("outbox");
  auto outbox = MakeOutbox(qe::outbox::Settings{10000, 300ms, 500ms});
  auto point = Point(kPath);
  std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<int>>> cycle;
  for (int p = 0; p < 40; ++p) cycle.push_back(Point(kPath + "/cycle" + std::to_string(p)));
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  check_->Checked({"ACL", "SETUSER", "default", "-hset"});
  for (int round = 1; round <= 3; ++round) {
    point->WriteValue(round, round, kor::rimo::TixRimoDpQuality(0), false);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    for (auto& p : cycle) p->WriteValue(round, round, kor::rimo::TixRimoDpQuality(0), false);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  }
  // Tried again every 300 ms while the cause lasts.
  std::this_thread::sleep_for(1000ms);
  const auto warns = log.Messages(log4cplus::WARN_LOG_LEVEL);
  EXPECT_EQ(warns.size(), 1u) << (warns.size() > 1 ? warns[1] : std::string());
  EXPECT_EQ(Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "stores what it refused again"), 0u);
  check_->Checked({"ACL", "SETUSER", "default", "+hset"});
  ASSERT_TRUE(waitFor([&] { return Text(kPath) == "3" && Text(kPath + "/cycle39") == "3"; }, 10s));
  ASSERT_TRUE(waitFor(
      [&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "stores what it refused again") == 1; }, 5s));
  EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL).size(), 1u);
}

// An outbox with nothing to write still notices a store that has gone (down,
// or stopped where it is): one WARN while it is away, then its first answer
// at once, in that order: in time from a store started again; late from a
// store resumed where it was (the question asked before it stopped), then
// in time again.
TEST_F(OutboxTest, AnIdleOutboxSaysAStoreThatHasGoneAndItsReturn) {
  struct Story {
    const char* name;
    std::function<void()> away;
    std::function<void()> back;
    std::vector<std::string> lines;
  };
  const std::vector<Story> cases = {
      {"down", [&] { redis_->StopEmpty(); }, [&] { redis_->Start(); }, {"does not answer", "answers in time again"}},
      {"stopped where it is", [&] { redis_->Freeze(); }, [&] { redis_->Thaw(); },
       {"does not answer", "answers again", "answers in time again"}},
  };
  for (const Story& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("outbox");
    auto outbox = MakeOutbox({}, std::string(), 500ms);
    auto point = Point(kPath);
    ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
    // Idle: nothing waits, nothing is written.
    std::this_thread::sleep_for(1500ms);
    const auto start = Clock::now();
    c.away();
    ASSERT_TRUE(waitFor([&] { return !log.Messages(log4cplus::WARN_LOG_LEVEL).empty(); }, 20s));
    const auto said = Clock::now() - start;
    std::printf("%s: the WARN came %.3f s after the store went away\n", c.name,
                std::chrono::duration<double>(said).count());
    EXPECT_LT(said, 5s);
    std::this_thread::sleep_for(1s);
    c.back();
    ASSERT_TRUE(waitFor(
        [&] { return Containing(log.Messages(log4cplus::INFO_LOG_LEVEL), "answers in time again") == 1; }, 20s));
    const auto records = log.Records();
    std::vector<std::string> health;
    for (const auto& r : records) {
      if (r.level >= log4cplus::INFO_LOG_LEVEL) health.push_back(r.message);
    }
    ASSERT_EQ(health.size(), c.lines.size()) << (health.empty() ? "" : health.back());
    for (std::size_t i = 0; i < health.size(); ++i) {
      EXPECT_NE(health[i].find(c.lines[i]), std::string::npos) << health[i];
    }
    outbox->End(Clock::now());
    kor::rimo::InstallStore(nullptr);
  }
}

// After the end a write is refused at once and counted: nothing is sent,
// not even on the writer's own thread, and nobody waits for the store.
TEST_F(OutboxTest, AfterTheEndWritesAreRefusedAtOnce) {
  auto outbox = MakeOutbox();
  auto point = Point(kPath);
  point->WriteValue(1, 1, kor::rimo::TixRimoDpQuality(0), false);
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:/outbox/end", 1, 1));
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  outbox->End(Clock::now() + 1s);
  redis_->Freeze();
  const auto start = Clock::now();
  EXPECT_THROW(point->WriteValue(2, 2, kor::rimo::TixRimoDpQuality(0), false), kor::rimo::TixRimoStorageError);
  EXPECT_THROW(outbox->Publish("rimo:ch:9", "m"), kor::rimo::TixRimoStorageError);
  EXPECT_FALSE(adapter->TrySet<int>("tix.rimo:/outbox/end", 2, 2));
  // A new key's point is not made either.
  EXPECT_FALSE(adapter->TrySet<int>("tix.rimo:/outbox/end/new", 2, 2));
  EXPECT_LT(Clock::now() - start, 500ms) << "a write after the end waited on the store";
  redis_->Thaw();
  EXPECT_EQ(outbox->counts().refusedAfterTheEnd, 4u);
  EXPECT_EQ(Text(kPath), "1");
  EXPECT_EQ(Text("/outbox/end"), "1");
}

// The records of points being made belong to their adapter: an adapter that
// ends takes them with it, and an adapter made later (maybe at the same
// address) starts its own.
TEST_F(OutboxTest, AnAdapterThatEndsTakesItsPointsBeingMadeWithIt) {
  const auto maker = std::dynamic_pointer_cast<qe::outbox::AdapterPoints>(pov::tix::GetPointMaker());
  ASSERT_TRUE(maker);
  auto outbox = MakeOutbox(qe::outbox::Settings{10000, 300ms, 500ms});
  ASSERT_TRUE(outbox->Flush(Clock::now() + 10s));
  const std::size_t before = maker->Count();
  check_->Checked({"ACL", "SETUSER", "default", "-hset"});
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:/outbox/gone/a", 1, 1));
  ASSERT_TRUE(adapter->TrySet<int>("tix.rimo:/outbox/gone/b", 1, 1));
  EXPECT_EQ(maker->Count(), before + 2);
  adapter.reset();
  EXPECT_EQ(maker->Count(), before);
  check_->Checked({"ACL", "SETUSER", "default", "+hset"});
  auto next = Adapter();
  ASSERT_TRUE(next->TrySet<int>("tix.rimo:/outbox/gone/c", 5, 5));
  EXPECT_EQ(maker->Count(), before + 1);
  // What the ended adapter's writes were accepted for is still written.
  ASSERT_TRUE(waitFor(
      [&] { return Text("/outbox/gone/a") == "1" && Text("/outbox/gone/b") == "1" && Text("/outbox/gone/c") == "5"; },
      10s));
}

}  // namespace
