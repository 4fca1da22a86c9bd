// The outbox against Redis servers of the test's own: one that keeps up, one
// that is stopped (SIGSTOP) and continued, one that refuses writes (an ACL,
// maxmemory, a key of another type), one behind a delaying proxy, one that
// is down. What the store holds and announces is seen as any peer sees it:
// MONITOR and a subscriber.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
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
#include <qe/outbox/Outbox.hpp>
#include <qe/testsupport/delayProxy.hpp>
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

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qe::testsupport::SilenceRootLogger();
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

}  // namespace
