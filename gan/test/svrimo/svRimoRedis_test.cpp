// The state variable's mirror end to end on the shared Redis server of the
// tests: values and maximum ages as another client sees them.

#include <qe/testsupport/adapterTestSupport.hpp>

#include <memory>
#include <string>

#include <gan/app/stateVariableRimo.hpp>
#include <kor/config/TixConfig.hpp>
#include <kor/rimo/redisClient.hpp>

namespace {

TEST(SvMirrorOnRedis, EveryEntryAndItsMaxAgeAreStored) {
  const pov::tix::RimoConnectionSettings server = adaptertest::sharedServer();
  // The message names the two settings that must point at a running server; the test stops here
  // when no host is given.
  ASSERT_FALSE(server.host.empty()) << "QE_REDIS_HOST and QE_REDIS_PORT must name a running Redis server";
  kor::rimo::redis::RedisClient client(
      kor::rimo::redis::ParseAddress(server.host + ":" + std::to_string(server.port)));
  ASSERT_NO_THROW(client.Checked({"PING"}));
  // As in the in-memory tests, writing is enabled and relative URIs are based on tix.rimo:/.
  kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
  kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
  // The unique tag gives each run its own path, so the cleanup's key patterns match only this
  // run's keys on the shared server.
  const std::string path = "/it/svrimo/" + adaptertest::uniqueTag() + "/mon/estimate/sv/track";
  const std::string key = "tix.rimo:" + path;
  // Its destructor also runs when an ASSERT returns early, deleting the value, config and metadata
  // keys under the path; errors are swallowed because a destructor must not throw.
  struct Cleanup {
    kor::rimo::redis::RedisClient& client;
    std::string path;
    ~Cleanup() {
      try {
        for (const char* head : {"rimo:*", "config:*", "metadata:*"}) {
          adaptertest::deleteKeys(client, std::string(head) + path + "*");
        }
      } catch (...) {
      }
    }
  } cleanup{client, path};

  gan::app::StateVariable<std::string, double, double, double, double> sv;
  sv.SetParamsNames({"state", "target_alt", "target_az", "current_alt", "current_az"});
  sv.timestamp = 99.5;
  sv.quality = true;
  sv.displayValue = "Operational::Slewing";
  sv.values = std::make_tuple(std::string("Slewing"), 0.5, 1.5, 0.25, 1.0);

  pov::tix::RimoAdapter adapter(server);
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(key, sv, adapter, 60, false));

  // Texts as another client reads them: the double 1.0 reads back as 1 and the bool as true.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/display_value", "Operational::Slewing"}, {"/timestamp", "99.5"}, {"/quality", "true"},
      {"/state", "Slewing"}, {"/target_alt", "0.5"}, {"/target_az", "1.5"},
      {"/current_alt", "0.25"}, {"/current_az", "1"},
  };
  for (const auto& [entry, text] : expected) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(adaptertest::storedValue(client, path + entry)["text"], text);
    // WriteEntry names each metadata instance after the entry's full key, so the key with its
    // scheme finds it.
    auto md = kor::config::TixConfigClient::RetrieveMetadata("redis", key + entry, -1);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->configRecord->getValueInternal<long>("maxAge", 0L), 60);
    // The point's description must name that same instance, which shows the point was switched to
    // it.
    auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
        kor::vux::Uri("tix.config://redis/rimo/datapoints" + path + entry), -1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_metaDataInstanceName(), key + entry);
  }
}

}  // namespace
