// The write adapter's writes: against the shared Redis server of the tests
// (point creation and caching, time stamps, type clashes, refused writes, no
// server) and on the in-memory store (what the cache saves).

#include <qe/testsupport/adapterTestSupport.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <network/uri.hpp>

#include <kor/config/TixConfig.hpp>
#include <kor/rimo/memoryStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <tixRimo.hpp>

using adaptertest::DEBUG;
using adaptertest::InspectableAdapter;
using adaptertest::LogCapture;
using adaptertest::TRACE;
using kor::rimo::TixRimoUtil;

namespace {

// rfind with a start position of 0 can only match at the first character, so this returns true
// exactly when text begins with head; an empty head always matches.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The exception nested in e, rethrown for inspection; null when none.
std::exception_ptr Nested(const std::exception& e) {
  try {
    // Throws only when e also derives from std::nested_exception and holds an exception; otherwise
    // it returns normally and the function falls through to nullptr.
    std::rethrow_if_nested(e);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class AdapterOnRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    server = adaptertest::sharedServer();
    // An ASSERT in SetUp ends the test before its body runs, so every test below can rely on a
    // reachable server.
    ASSERT_FALSE(server.host.empty()) << "QE_REDIS_HOST and QE_REDIS_PORT must name a running Redis server";
    client = std::make_shared<kor::rimo::redis::RedisClient>(
        kor::rimo::redis::ParseAddress(server.host + ":" + std::to_string(server.port)));
    ASSERT_NO_THROW(client->Checked({"PING"})) << "no Redis server at " << server.host << ":" << server.port;
    // A fresh tag per test keeps each test's keys apart from other tests and runs, and TearDown
    // deletes by exactly this prefix.
    prefix = "/it/adapter/" + adaptertest::uniqueTag();
    // writeEnabled belongs to one factory shared by the process, and a test below switches it off,
    // so each test starts with writes allowed.
    kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
    TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
  }
  void TearDown() override {
    // Switched back on here too, so a test that stops between disabling and re-enabling writes
    // does not leave them off for the tests after it.
    kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
    // The client is still null when SetUp stopped before creating it; there is then nothing to
    // clean.
    if (!client) return;
    try {
      // Removes this test's keys under each of the three heads; errors are swallowed so a failed
      // cleanup never changes the test's outcome.
      for (const char* head : {"rimo:*", "config:*", "metadata:*"}) {
        adaptertest::deleteKeys(*client, std::string(head) + prefix + "*");
      }
    } catch (...) {
    }
  }

  std::unique_ptr<InspectableAdapter> MakeAdapter() { return std::make_unique<InspectableAdapter>(server); }
  // For a prefix "/it/adapter/T" and leaf "/mon/value" this gives
  // "tix.rimo:/it/adapter/T/mon/value", while Stored reads the same point by prefix plus leaf
  // without the scheme.
  std::string Key(const std::string& leaf) const { return "tix.rimo:" + prefix + leaf; }
  std::map<std::string, std::string> Stored(const std::string& leaf) {
    return adaptertest::storedValue(*client, prefix + leaf);
  }

  pov::tix::RimoConnectionSettings server;
  std::shared_ptr<kor::rimo::redis::RedisClient> client;
  std::string prefix;
};

TEST_F(AdapterOnRedis, FirstWriteCreatesThePointWithItsCreationTimeAndLaterWritesCarryTheirTimeStamp) {
  auto adapter = MakeAdapter();
  const std::string key = Key("/mon/value");

  // The two readings bracket the first write, so the point's creation stamp must lie between them
  // whatever stamp (12345) the caller passed.
  const std::int64_t before = TixRimoUtil::Now();
  ASSERT_TRUE(adapter->TrySet<double>(key, 1.5, 12345));
  const std::int64_t after = TixRimoUtil::Now();
  auto first = Stored("/mon/value");
  EXPECT_EQ(first["text"], "1.5");
  // A new point is stamped at its creation: the caller's time stamp is not used.
  const std::int64_t createdAt = std::stoll(first["ts"]);
  EXPECT_GE(createdAt, before);
  EXPECT_LE(createdAt, after);
  EXPECT_TRUE(adapter->IsCached(key));
  EXPECT_EQ(adapter->CacheSize(), 1u);

  // The key is now cached, so this write goes to the existing point and keeps the caller's stamp
  // 777.
  ASSERT_TRUE(adapter->TrySet<double>(key, 2.5, 777));
  auto second = Stored("/mon/value");
  EXPECT_EQ(second["text"], "2.5");
  EXPECT_EQ(second["ts"], "777");
  EXPECT_EQ(second["quality"], "0");
  EXPECT_EQ(adapter->CacheSize(), 1u);
}

TEST_F(AdapterOnRedis, ExistingPointIsLookedUpAndWrittenWithTheGivenTimeStamp) {
  const std::string key = Key("/mon/existing");
  // This adapter is destroyed at the end of the statement, so the adapter below starts with an
  // empty cache and must find the point in the database.
  ASSERT_TRUE(MakeAdapter()->TrySet<int>(key, 1, 0));

  // Another adapter (another daemon run) finds the point in the database.
  auto adapter = MakeAdapter();
  ASSERT_TRUE(adapter->TrySet<int>(key, 42, 1700000000000000001LL));
  auto stored = Stored("/mon/existing");
  EXPECT_EQ(stored["text"], "42");
  EXPECT_EQ(stored["ts"], "1700000000000000001");
  EXPECT_TRUE(adapter->IsCached(key));
}

TEST_F(AdapterOnRedis, EveryValueTypeIsWritten) {
  auto adapter = MakeAdapter();
  EXPECT_TRUE(adapter->TrySet<std::string>(Key("/t/text"), std::string("Operational::Idle"), 1));
  EXPECT_TRUE(adapter->TrySet<int>(Key("/t/int"), -7, 1));
  EXPECT_TRUE(adapter->TrySet<double>(Key("/t/double"), 0.25, 1));
  EXPECT_TRUE(adapter->TrySet<float>(Key("/t/float"), 0.5f, 1));
  EXPECT_TRUE(adapter->TrySet<bool>(Key("/t/bool"), true, 1));
  // 0.25 and 0.5 are exact in binary, so their stored texts can be compared exactly.
  const std::map<std::string, std::string> expected = {
      {"/t/text", "Operational::Idle"}, {"/t/int", "-7"}, {"/t/double", "0.25"},
      {"/t/float", "0.5"},              {"/t/bool", "true"},
  };
  for (const auto& [leaf, text] : expected) {
    SCOPED_TRACE(leaf);
    EXPECT_EQ(Stored(leaf)["text"], text);
  }
  // Five distinct keys give five cache entries.
  EXPECT_EQ(adapter->CacheSize(), 5u);
}

TEST_F(AdapterOnRedis, AnotherValueTypeIsRefusedAndTheCachedPointKeepsWorking) {
  LogCapture logs({"pov"});
  auto adapter = MakeAdapter();
  const std::string key = Key("/mon/typed");
  ASSERT_TRUE(adapter->TrySet<double>(key, 1.0, 1));
  // Only the records of the clashing write below are counted.
  logs.get().clear();

  // An int write to a point created as double fails: TrySet reports false and writes one DEBUG
  // record instead of throwing.
  EXPECT_FALSE(adapter->TrySet<int>(key, 2, 2));
  const auto debug = logs.get().texts(DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(StartsWith(debug[0], "Failed writing key " + key +
                                       " because of GetDataPoint: Invalid data point type for uri:"))
      << debug[0];

  // Set throws instead: a pov::Exception carrying the underlying message, naming Set, with the
  // database library's exception nested inside.
  try {
    adapter->Set<int>(key, 2, 2);
    FAIL() << "no exception";
  } catch (const pov::Exception& e) {
    EXPECT_TRUE(StartsWith(e.what(), "GetDataPoint: Invalid data point type for uri:")) << e.what();
    EXPECT_EQ(e.GetFunctionName(), "Set");
    EXPECT_EQ(e.GetClassName(), "pov::Exception");
    auto nested = Nested(e);
    ASSERT_TRUE(nested);
    EXPECT_THROW(std::rethrow_exception(nested), kor::rimo::TixRimoException);
  }

  // The failed write left the cached entry usable; 3.0 is stored as "3".
  EXPECT_TRUE(adapter->TrySet<double>(key, 3.0, 3));
  EXPECT_EQ(Stored("/mon/typed")["text"], "3");
  EXPECT_EQ(adapter->CacheSize(), 1u);
}

TEST_F(AdapterOnRedis, AKeyThatIsNoUriFailsWithTheParsersText) {
  LogCapture logs({"pov"});
  auto adapter = MakeAdapter();
  std::string parserText;
  // The parser's own message for the same text is taken here, so the expectations below do not
  // depend on its wording.
  try {
    network::uri bad("not a uri");
  } catch (const network::uri_syntax_error& e) {
    parserText = e.what();
  }
  ASSERT_FALSE(parserText.empty());

  EXPECT_FALSE(adapter->TrySet<int>("not a uri", 1, 1));
  const auto debug = logs.get().texts(DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Failed writing key not a uri because of " + parserText);
  try {
    adapter->Set<int>("not a uri", 1, 1);
    FAIL() << "no exception";
  } catch (const pov::Exception& e) {
    EXPECT_EQ(std::string(e.what()), parserText);
    EXPECT_THROW(std::rethrow_exception(Nested(e)), network::uri_syntax_error);
  }
  // A key that does not parse is never cached.
  EXPECT_EQ(adapter->CacheSize(), 0u);
}

TEST_F(AdapterOnRedis, ARefusedWriteCachesNothingAndTheNextWriteStartsAgain) {
  auto adapter = MakeAdapter();
  const std::string key = Key("/mon/refused");
  // This first write connects the adapter, so the refused write below fails at the write itself
  // and not at connecting.
  ASSERT_TRUE(adapter->TrySet<int>(Key("/mon/other"), 1, 1));  // connected

  kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = false;
  // The refused write neither caches the key nor creates the point.
  EXPECT_FALSE(adapter->TrySet<int>(key, 5, 1));
  EXPECT_FALSE(adapter->IsCached(key));
  EXPECT_TRUE(Stored("/mon/refused").empty());

  kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
  // The key was not cached, so with writes allowed again it is looked up and created as if new.
  EXPECT_TRUE(adapter->TrySet<int>(key, 6, 1));
  EXPECT_TRUE(adapter->IsCached(key));
  EXPECT_EQ(Stored("/mon/refused")["text"], "6");
}

// Without a database a write is a failure, and the adapter makes at most one
// connection attempt per period, so a cycle never waits for a dead server.
TEST_F(AdapterOnRedis, WithoutADatabaseWritesFailAndAttemptsAreRateLimited) {
  LogCapture logs({"pov"});
  pov::tix::RimoConnectionSettings dead;
  dead.host = "127.0.0.1";
  // A port nobody listens on, so every connection attempt fails.
  dead.port = adaptertest::freePort();
  // The rate-limit window: attempts closer together than 300 ms are not made.
  dead.asyncPeriod = std::chrono::milliseconds(300);
  InspectableAdapter adapter(dead);
  const std::string key = Key("/mon/nodb");
  const std::string where = "127.0.0.1:" + std::to_string(dead.port);

  EXPECT_FALSE(adapter.TrySet<int>(key, 1, 1));
  EXPECT_FALSE(adapter.TrySet<int>(key, 2, 2));
  auto debug = logs.get().texts(DEBUG);
  const std::string head = "Failed writing key " + key + " because of ";
  ASSERT_EQ(debug.size(), 3u);  // the attempt's own record, then one per write
  EXPECT_TRUE(StartsWith(debug[0], "Cannot connect to the live-value database at " + where + ": ")) << debug[0];
  EXPECT_TRUE(StartsWith(debug[1], head + "Cannot connect to the live-value database at " + where + ": "))
      << debug[1];
  // The second write came within the period: no attempt was made.
  EXPECT_TRUE(StartsWith(debug[2], head + "No connection to the live-value database; next attempt in ")) << debug[2];
  // No instance exists after the failed attempt, and nothing was cached.
  EXPECT_FALSE(adapter.GetRimoInstance());
  EXPECT_EQ(adapter.CacheSize(), 0u);

  // Once the period has passed the next write tries again; here the server
  // has come back (at another address), so it connects and writes.
  pov::tix::RimoConnectionSettings back = server;
  // The same 300 ms period is kept, so the 350 ms sleep below is enough to allow a new attempt.
  back.asyncPeriod = dead.asyncPeriod;
  adapter.SetConnectionSettings(back);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(adapter.TrySet<int>(key, 3, 3)) << logs.get().texts(DEBUG).back();
  EXPECT_TRUE(adapter.GetRimoInstance());
  EXPECT_EQ(Stored("/mon/nodb")["text"], "3");
}

// Connect as the framework may make it: it throws something that is no
// standard exception, throws a standard one, or leaves the adapter
// unconnected.
class ScriptedConnect : public InspectableAdapter {
 public:
  enum class Mode { ThrowInt, ThrowRuntimeError, StayUnconnected };
  explicit ScriptedConnect(Mode mode) : mode_(mode) {}
  void Connect() override {
    // Counts attempts, so the test can see that an adapter left unconnected asks Connect again on
    // every write.
    ++calls;
    switch (mode_) {
      case Mode::ThrowInt:
        throw 42;
      case Mode::ThrowRuntimeError:
        throw std::runtime_error("refused by test");
      case Mode::StayUnconnected:
        return;
    }
  }
  int calls = 0;

 private:
  Mode mode_;
};

TEST(AdapterConnect, ExceptionsOfConnectReachSetUnwrappedAndTrySetNeverThrows) {
  LogCapture logs({"pov"});
  {
    ScriptedConnect adapter(ScriptedConnect::Mode::ThrowInt);
    // A non-standard exception is logged as "unknown exception.", and Set lets the int itself
    // through.
    EXPECT_FALSE(adapter.TrySet<int>("mon/a", 1, 1));
    EXPECT_EQ(logs.get().texts(DEBUG), std::vector<std::string>{"Failed writing key mon/a because of unknown exception."});
    EXPECT_THROW(adapter.Set<int>("mon/a", 1, 1), int);
  }
  logs.get().clear();
  {
    ScriptedConnect adapter(ScriptedConnect::Mode::ThrowRuntimeError);
    EXPECT_FALSE(adapter.TrySet<bool>("mon/b", true, 1));
    EXPECT_EQ(logs.get().texts(DEBUG), std::vector<std::string>{"Failed writing key mon/b because of refused by test"});
    try {
      adapter.Set<bool>("mon/b", true, 1);
      FAIL() << "no exception";
    } catch (const pov::Exception&) {
      FAIL() << "wrapped";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "refused by test");
    }
  }
  {
    // Still unconnected after Connect: nothing written, nothing cached, and
    // every write asks Connect again.
    ScriptedConnect adapter(ScriptedConnect::Mode::StayUnconnected);
    // An unconnected adapter reports success without writing or caching anything.
    EXPECT_TRUE(adapter.TrySet<double>("mon/c", 1.0, 1));
    EXPECT_TRUE(adapter.TrySet<double>("mon/c", 2.0, 2));
    EXPECT_EQ(adapter.calls, 2);
    EXPECT_EQ(adapter.CacheSize(), 0u);
  }
}

// On the in-memory store: what the cache saves, and the entry records.
class AdapterOnMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<kor::rimo::MemoryStore>();
    // Adapters built without a server use this store, and its call counters and history are read
    // by the tests below.
    kor::rimo::InstallStore(store);
    // Configuration is served from memory, so these tests need neither files nor a server.
    kor::config::TixConfigClient::SetService(std::make_shared<kor::config::TixMemoryConfigService>());
    kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
    TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
  }
  std::shared_ptr<kor::rimo::MemoryStore> store;
  InspectableAdapter adapter;  // no server named: the process's store
};

TEST_F(AdapterOnMemory, AKnownKeyIsWrittenWithoutAskingTheDatabase) {
  ASSERT_TRUE(adapter.TrySet<double>("tix.rimo:/m/cached", 1.0, 1));
  // The counters are taken after the first write, which created and cached the point.
  const int exists = store->Calls(kor::rimo::MemoryStore::Op::PointExists);
  const int writes = store->Calls(kor::rimo::MemoryStore::Op::WriteValue);
  // Writes 2, 3 and 4 with stamps 10, 11 and 12; the last one stored is "4" at 12.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(adapter.TrySet<double>("tix.rimo:/m/cached", 2.0 + i, 10 + i));
  }
  // Cached writes never asked whether the point exists; each one only wrote a value.
  EXPECT_EQ(store->Calls(kor::rimo::MemoryStore::Op::PointExists), exists);
  EXPECT_EQ(store->Calls(kor::rimo::MemoryStore::Op::WriteValue), writes + 3);
  const auto history = store->History("/m/cached");
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().timestamp, 12);
  EXPECT_EQ(history.back().text, "4");

  // Keys are compared as texts: another text for the same point is another
  // entry, found in the database.
  ASSERT_TRUE(adapter.TrySet<double>("/m/cached", 9.0, 20));
  EXPECT_EQ(store->Calls(kor::rimo::MemoryStore::Op::PointExists), exists + 1);
  EXPECT_EQ(adapter.CacheSize(), 2u);

  // Each adapter asks once for itself (an update activity's new run builds a
  // new one): a point the store lost meanwhile is made again, description
  // included, by the next run's first write.
  InspectableAdapter fresh;
  ASSERT_TRUE(fresh.TrySet<double>("tix.rimo:/m/cached", 5.0, 30));
  EXPECT_EQ(store->Calls(kor::rimo::MemoryStore::Op::PointExists), exists + 2);
  ASSERT_TRUE(fresh.TrySet<double>("tix.rimo:/m/cached", 6.0, 31));
  EXPECT_EQ(store->Calls(kor::rimo::MemoryStore::Op::PointExists), exists + 2);
  EXPECT_EQ(store->History("/m/cached").back().timestamp, 31);
}

TEST_F(AdapterOnMemory, AFailedStoreWriteIsReportedAndCachesNothing) {
  LogCapture logs({"pov"});
  store->FailOn(kor::rimo::MemoryStore::Op::WriteValue,
                [] { return std::make_exception_ptr(std::runtime_error("disk full")); }, -1);
  EXPECT_FALSE(adapter.TrySet<int>("tix.rimo:/m/failing", 1, 1));
  EXPECT_EQ(adapter.CacheSize(), 0u);
  const auto debug = logs.get().texts(DEBUG);
  ASSERT_FALSE(debug.empty());
  EXPECT_TRUE(StartsWith(debug.back(), "Failed writing key tix.rimo:/m/failing because of ")) << debug.back();
  // Once failures are cleared the same key is written and then cached, because the failed write
  // left no entry behind.
  store->ClearFailures();
  EXPECT_TRUE(adapter.TrySet<int>("tix.rimo:/m/failing", 2, 2));
  EXPECT_EQ(adapter.CacheSize(), 1u);
}

TEST_F(AdapterOnMemory, EveryOperationWritesItsEntryRecord) {
  // This first write connects and caches the key before capture starts, so only the records of a
  // cached write are counted.
  ASSERT_TRUE(adapter.TrySet<int>("tix.rimo:/m/traced", 1, 1));  // connected and cached
  LogCapture logs({"pov"});
  ASSERT_TRUE(adapter.TrySet<int>("tix.rimo:/m/traced", 2, 2));
  const auto trace = logs.get().texts(TRACE);
  // A cached write produces three entry records: one for TrySet, then two for Set.
  ASSERT_EQ(trace.size(), 3u);
  const std::vector<std::string> operations = {"TrySet", "Set", "Set"};
  for (std::size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE(trace[i]);
    EXPECT_TRUE(StartsWith(trace[i], "rimoAdapter.hpp " + operations[i] + " "));
    // The last space-separated word of each record must be a positive integer.
    const std::string line = trace[i].substr(trace[i].rfind(' ') + 1);
    EXPECT_GT(std::stoi(line), 0);
  }
}

}  // namespace
