// The write adapter in a daemon, where the process's store is an outbox
// (qe::outbox::UseOutboxes), against a Redis server of the test's own that
// MONITOR watches:
//
//   - a write is accepted at once; a key's first write per adapter looks the
//     key up once (one EXISTS per key and adapter, never more), and a new
//     point shows the creation order before the values, all in the order
//     written;
//   - writes while the store does not answer are accepted without waiting
//     and all stored and announced, in order, once it answers;
//   - without a store at the adapter's first connection a write is refused
//     (no connection is no success), and accepted once the store is there.

#include <qe/testsupport/adapterTestSupport.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kor/rimo/rimoBackend.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/outbox/Outboxes.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>
#include <tixRimo.hpp>

using adaptertest::InspectableAdapter;
using qe::testsupport::MonitoredCommand;
using qe::testsupport::PrivateRedis;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The outboxes of the test process, made as a daemon's main makes them.
class Outboxes : public ::testing::Environment {
 public:
  void SetUp() override { qe::outbox::UseOutboxes(); }
  void TearDown() override { qe::outbox::EndOutboxes(std::chrono::seconds(1)); }
};
const auto* const kOutboxes = ::testing::AddGlobalTestEnvironment(new Outboxes);

class AdapterWithOutbox : public ::testing::Test {
 protected:
  void SetUp() override {
    kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
    kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
    redis_ = std::make_unique<PrivateRedis>();
    settings_.host = "127.0.0.1";
    settings_.port = static_cast<std::uint16_t>(std::stoi(redis_->Address().substr(10)));
    settings_.asyncPeriod = 300ms;
    db_ = std::make_unique<kor::rimo::redis::RedisClient>(kor::rimo::redis::ParseAddress(redis_->Address()));
  }
  void TearDown() override {
    redis_->Thaw();
    db_.reset();
  }

  std::unique_ptr<InspectableAdapter> MakeAdapter() { return std::make_unique<InspectableAdapter>(settings_); }
  // Waits until everything written so far was sent.
  void Flush() {
    const auto outbox = qe::outbox::ProcessOutbox();
    ASSERT_TRUE(outbox) << "the process's store is no outbox";
    ASSERT_TRUE(outbox->Flush(Clock::now() + 20s));
  }
  std::string Key(const std::string& leaf) const { return "tix.rimo:" + prefix_ + leaf; }
  std::map<std::string, std::string> Stored(const std::string& leaf) {
    return qe::testsupport::storedValue(*db_, prefix_ + leaf);
  }

  // What the server ran for the point of `leaf`, as "VERB field" lines:
  // "EXISTS", "SET config", "HSET <text> q<quality>", "PUBLISH ann",
  // "PUBLISH ch:1".
  std::vector<std::string> History(const std::vector<MonitoredCommand>& commands, const std::string& leaf) const {
    const std::string path = prefix_ + leaf;
    std::vector<std::string> out;
    for (const auto& c : commands) {
      if (c.args.size() < 2) continue;
      const std::string& verb = c.args[0];
      const std::string& key = c.args[1];
      if (verb == "EXISTS" && c.args.size() == 2 && key == "rimo:val:" + path) {
        out.push_back("EXISTS");
      } else if (verb == "SET" && key == "config:redis:/rimo/datapoints" + path) {
        out.push_back("SET config");
      } else if (verb == "HSET" && key == "rimo:val:" + path) {
        std::map<std::string, std::string> f;
        for (std::size_t i = 2; i + 1 < c.args.size(); i += 2) f[c.args[i]] = c.args[i + 1];
        out.push_back("HSET " + f["text"] + " q" + f["quality"]);
      } else if (verb == "PUBLISH" && key == "rimo:ann:" + path) {
        out.push_back("PUBLISH ann");
      } else if (verb == "PUBLISH" && key == "rimo:ch:1" && c.args.size() > 2 &&
                 c.args[2].find(" tix.rimo:" + path) != std::string::npos &&
                 c.args[2].size() == c.args[2].find(" tix.rimo:" + path) + 10 + path.size()) {
        out.push_back("PUBLISH ch:1");
      }
    }
    return out;
  }
  static std::size_t Count(const std::vector<std::string>& history, const std::string& what) {
    std::size_t n = 0;
    for (const auto& h : history) n += h == what ? 1 : 0;
    return n;
  }

  std::string prefix_ = "/it/adapter-outbox/" + adaptertest::uniqueTag();
  pov::tix::RimoConnectionSettings settings_;
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<kor::rimo::redis::RedisClient> db_;
};

TEST_F(AdapterWithOutbox, AKeyIsLookedUpOncePerAdapterAndANewPointShowsTheCreationOrder) {
  qe::testsupport::Monitor monitor(redis_->Address());
  auto first = MakeAdapter();
  auto second = MakeAdapter();

  // The first adapter creates the point; its writes in between follow the
  // creation.
  ASSERT_TRUE(first->TrySet<int>(Key("/a"), 1, 1001));
  ASSERT_TRUE(first->TrySet<int>(Key("/a"), 2, 1002));
  ASSERT_TRUE(first->TrySet<int>(Key("/a"), 3, 1003));
  Flush();
  const auto created = History(monitor.Take(), "/a");
  EXPECT_EQ(created, (std::vector<std::string>{"EXISTS", "SET config", "HSET 0 q2", "PUBLISH ann", "PUBLISH ch:1",
                                               "HSET 1 q0", "PUBLISH ann", "HSET 2 q0", "PUBLISH ann", "HSET 3 q0",
                                               "PUBLISH ann"}));
  EXPECT_EQ(Stored("/a")["text"], "3");
  EXPECT_EQ(Stored("/a")["ts"], "1003");

  // The second adapter looks the point up once for itself; the first one
  // never again. A key new to both is looked up once by each.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(second->TrySet<int>(Key("/a"), 10 + i, 2000 + i));
    ASSERT_TRUE(first->TrySet<int>(Key("/a"), 20 + i, 3000 + i));
    ASSERT_TRUE(second->TrySet<int>(Key("/b"), 30 + i, 4000 + i));
    ASSERT_TRUE(first->TrySet<int>(Key("/b"), 40 + i, 5000 + i));
  }
  Flush();
  const auto commands = monitor.Take();
  const auto a = History(commands, "/a");
  const auto b = History(commands, "/b");
  EXPECT_EQ(Count(a, "EXISTS"), 1u) << "the second adapter's look-up";
  EXPECT_EQ(Count(a, "SET config"), 0u);
  EXPECT_EQ(Count(b, "EXISTS"), 2u) << "one look-up per adapter";
  EXPECT_EQ(Count(b, "SET config"), 1u) << "one creation";
  EXPECT_EQ(Count(b, "PUBLISH ch:1"), 1u);
  // Every value stored and announced, in the order written.
  std::vector<std::string> values;
  for (const auto& h : a) {
    if (h.rfind("HSET", 0) == 0) values.push_back(h);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"HSET 10 q0", "HSET 20 q0", "HSET 11 q0", "HSET 21 q0", "HSET 12 q0",
                                              "HSET 22 q0"}));
  EXPECT_EQ(Count(a, "PUBLISH ann"), values.size());
  EXPECT_EQ(Count(b, "PUBLISH ann"), 1u + 6u) << "the default and six values";
  EXPECT_EQ(Stored("/a")["text"], "22");
  EXPECT_EQ(Stored("/b")["text"], "42");
  EXPECT_TRUE(first->IsCached(Key("/a")));
}

TEST_F(AdapterWithOutbox, WritesWhileTheStoreIsStalledAreAcceptedAtOnceAndAllStoredWhenItAnswers) {
  auto adapter = MakeAdapter();
  ASSERT_TRUE(adapter->TrySet<int>(Key("/known"), 0, 1));
  Flush();
  qe::testsupport::Monitor monitor(redis_->Address());

  redis_->Freeze();
  // A writer that waited would wait for the store's time-out at least.
  Clock::duration longest{};
  for (int i = 1; i <= 5; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(adapter->TrySet<int>(Key("/known"), i, 100 + i));
    EXPECT_TRUE(adapter->TrySet<int>(Key("/new"), i, 100 + i));
    longest = std::max(longest, Clock::now() - start);
  }
  EXPECT_LT(longest, settings_.connTimeout / 2);
  std::this_thread::sleep_for(settings_.connTimeout + 500ms);
  redis_->Thaw();
  Flush();

  const auto commands = monitor.Take();
  const auto known = History(commands, "/known");
  EXPECT_EQ(known, (std::vector<std::string>{"HSET 1 q0", "PUBLISH ann", "HSET 2 q0", "PUBLISH ann", "HSET 3 q0",
                                             "PUBLISH ann", "HSET 4 q0", "PUBLISH ann", "HSET 5 q0", "PUBLISH ann"}));
  const auto made = History(commands, "/new");
  EXPECT_EQ(made, (std::vector<std::string>{"EXISTS", "SET config", "HSET 0 q2", "PUBLISH ann", "PUBLISH ch:1",
                                            "HSET 1 q0", "PUBLISH ann", "HSET 2 q0", "PUBLISH ann", "HSET 3 q0",
                                            "PUBLISH ann", "HSET 4 q0", "PUBLISH ann", "HSET 5 q0", "PUBLISH ann"}));
  EXPECT_EQ(Stored("/known")["ts"], "105");
  EXPECT_EQ(Stored("/new")["ts"], "105");
}

TEST_F(AdapterWithOutbox, WithoutAStoreAtTheFirstConnectionAWriteIsRefused) {
  redis_->StopEmpty();
  auto adapter = MakeAdapter();
  const auto start = Clock::now();
  EXPECT_FALSE(adapter->TrySet<int>(Key("/late"), 1, 1));
  EXPECT_LT(Clock::now() - start, 2 * settings_.connTimeout) << "at most the store's time-out for a verdict";
  EXPECT_FALSE(adapter->GetRimoInstance());

  redis_->Start();
  EXPECT_TRUE(qe::testsupport::waitFor(
      [&] {
        std::this_thread::sleep_for(settings_.asyncPeriod);
        return adapter->TrySet<int>(Key("/late"), 2, 2);
      },
      20s));
  Flush();
  EXPECT_EQ(Stored("/late")["text"], "2");
}

}  // namespace
