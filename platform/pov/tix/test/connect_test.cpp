// Connecting the write adapter: settings, the access point, attempts that
// fail and the period that holds the next attempt back, and the settings a
// daemon's configuration gives.

#include <qe/testsupport/adapterTestSupport.hpp>

#include <chrono>
#include <memory>
#include <string>

#include <kor/config/TixConfig.hpp>
#include <kor/rimo/memoryStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <pov/Config.hpp>
#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <tixRimo.hpp>

using namespace std::chrono_literals;
using pov::tix::RimoAdapter;
using pov::tix::RimoConnectionSettings;

namespace {

// rfind starting at position 0 can only match there, so this is a prefix test.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The message of the pov::Exception that Connect threw, or an empty string if it connected; other
// exception types reach the test itself.
std::string ConnectError(RimoAdapter& adapter) {
  try {
    adapter.Connect();
  } catch (const pov::Exception& e) {
    return e.what();
  }
  return "";
}

// Each test gets a fresh memory store and memory configuration service. An adapter with an empty
// host therefore connects to this store. The relative-key base is reset because Configure changes
// it.
class AdapterConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<kor::rimo::MemoryStore>();
    kor::rimo::InstallStore(store);
    kor::config::TixConfigClient::SetService(std::make_shared<kor::config::TixMemoryConfigService>());
    kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
  }
  void TearDown() override { kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/"); }
  std::shared_ptr<kor::rimo::MemoryStore> store;
};

TEST_F(AdapterConnect, DefaultsAreOneAttemptPerSecondBoundedByTwoSeconds) {
  RimoAdapter adapter;
  EXPECT_EQ(adapter.GetConnectionSettings().asyncPeriod, 1000ms);
  EXPECT_EQ(adapter.GetConnectionSettings().connTimeout, 2000ms);
  EXPECT_TRUE(adapter.GetConnectionSettings().host.empty());
  EXPECT_FALSE(adapter.GetRimoInstance());
}

// Each bad pair is refused twice: by the constructor with its exact message, and by
// SetConnectionSettings, which keeps the defaults.
TEST_F(AdapterConnect, SettingsOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    std::chrono::milliseconds timeout;
    const char* text;
  };
  const Case cases[] = {
      {"negative period", -1ms, 2000ms, "The live-value database connection period must not be negative: -1 ms"},
      {"zero time-out", 1000ms, 0ms, "The live-value database connection time-out must be above 0: 0 ms"},
      {"negative time-out", 1000ms, -5ms, "The live-value database connection time-out must be above 0: -5 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RimoConnectionSettings s;
    s.asyncPeriod = c.period;
    s.connTimeout = c.timeout;
    try {
      RimoAdapter adapter(s);
      ADD_FAILURE() << "accepted";
    } catch (const pov::Exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    RimoAdapter adapter;
    EXPECT_THROW(adapter.SetConnectionSettings(s), pov::Exception);
    EXPECT_EQ(adapter.GetConnectionSettings().asyncPeriod, 1000ms);
    EXPECT_EQ(adapter.GetConnectionSettings().connTimeout, 2000ms);
  }
}

// Connecting to the fixture's memory store must succeed, and the access point must then stay the
// same object.
TEST_F(AdapterConnect, ConnectFillsTheAccessPointOnce) {
  RimoAdapter adapter;
  ASSERT_NO_THROW(adapter.Connect());
  const auto first = adapter.GetRimoInstance();
  ASSERT_TRUE(first);
  // Connected: a second call neither attempts nor is held back.
  ASSERT_NO_THROW(adapter.Connect());
  EXPECT_EQ(adapter.GetRimoInstance(), first);
}

// A 60 s period: the first call attempts and fails. The three calls after it fall inside the
// period and are held back without a new attempt.
TEST_F(AdapterConnect, AFailedAttemptHoldsTheNextOneBackForThePeriod) {
  RimoConnectionSettings dead;
  dead.host = "127.0.0.1";
  dead.port = adaptertest::freePort();
  dead.asyncPeriod = 60s;
  RimoAdapter adapter(dead);
  const std::string where = "127.0.0.1:" + std::to_string(dead.port);

  EXPECT_TRUE(StartsWith(ConnectError(adapter), "Cannot connect to the live-value database at " + where + ": "));
  for (int i = 0; i < 3; ++i) {
    const std::string text = ConnectError(adapter);
    EXPECT_TRUE(StartsWith(text, "No connection to the live-value database; next attempt in ")) << text;
    // Within a minute's period the wait is announced in whole milliseconds.
    const long wait = std::stol(text.substr(text.rfind("in ") + 3));
    EXPECT_GT(wait, 50000);
    EXPECT_LE(wait, 60000);
  }
  EXPECT_FALSE(adapter.GetRimoInstance());
}

// With a period of 0 every call makes a new attempt and fails again, rather than being held back.
TEST_F(AdapterConnect, WithoutAPeriodEveryCallAttempts) {
  RimoConnectionSettings dead;
  dead.host = "127.0.0.1";
  dead.port = adaptertest::freePort();
  dead.asyncPeriod = 0ms;
  RimoAdapter adapter(dead);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(StartsWith(ConnectError(adapter), "Cannot connect to the live-value database at "));
  }
}

// The daemon's configuration gives the period, the time-out and the server,
// and the base of relative keys: prefix + module name + "/".
class AdapterConfigure : public AdapterConnect {
 protected:
  // Keys the adapter reads. The time-out is given in seconds and the period in milliseconds.
  void Register(int periodMs, int timeoutS) {
    config.AddParam<std::string>("cfg/modname", "unitest");
    config.AddParam<std::string>("cfg/rimo_uri_prefix", "tix.rimo:/kor/gan/");
    config.AddParam<int>("cfg/rimo_conn_timeout", timeoutS);
    config.AddParam<int>("cfg/rimo_async_period", periodMs);
  }
  pov::Config config;
};

// 250 ms stays 250 ms and 3 s becomes 3000 ms; host and port come from the configuration's
// endpoint.
TEST_F(AdapterConfigure, SettingsAndTheRelativeKeyBaseComeFromTheConfiguration) {
  Register(250, 3);
  RimoAdapter adapter;
  adapter.Configure(config);
  EXPECT_EQ(adapter.GetConnectionSettings().asyncPeriod, 250ms);
  EXPECT_EQ(adapter.GetConnectionSettings().connTimeout, 3000ms);
  EXPECT_EQ(adapter.GetConnectionSettings().host, config.GetRimoEndpoint().host);
  EXPECT_EQ(adapter.GetConnectionSettings().port, config.GetRimoEndpoint().port);
  EXPECT_EQ(kor::rimo::TixRimoUtil::GetRelativeUriBase(), "tix.rimo:/kor/gan/unitest/");

  // A relative key lands below the daemon's base (here in the memory store).
  RimoConnectionSettings local = adapter.GetConnectionSettings();
  // Clearing the host makes the write go to the fixture's memory store. The relative key
  // "cfg/version" must then land below the configured base and not at the root.
  local.host.clear();
  adapter.SetConnectionSettings(local);
  ASSERT_TRUE(adapter.TrySet<std::string>("cfg/version", std::string("0.4.0-pre1"), 1));
  EXPECT_TRUE(store->PointExists("/kor/gan/unitest/cfg/version"));
  EXPECT_FALSE(store->PointExists("/cfg/version"));
}

// A time-out of 0 is refused after the parameters are read, yet neither the settings nor the key
// base change. An empty configuration, lacking the parameters, throws as well.
TEST_F(AdapterConfigure, ABadConfigurationChangesNothing) {
  Register(250, 0);
  RimoAdapter adapter;
  EXPECT_THROW(adapter.Configure(config), pov::Exception);
  EXPECT_EQ(adapter.GetConnectionSettings().connTimeout, 2000ms);
  EXPECT_EQ(kor::rimo::TixRimoUtil::GetRelativeUriBase(), "tix.rimo:/");

  pov::Config empty;
  EXPECT_THROW(adapter.Configure(empty), pov::Exception);
}

}  // namespace
