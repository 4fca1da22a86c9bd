// The state variable's mirror on the in-memory store: which entries are
// written in which order, where a failure stops it, and the maximum age.

#include <qe/testsupport/adapterTestSupport.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gan/app/stateVariableRimo.hpp>
#include <kor/config/TixConfig.hpp>
#include <kor/rimo/memoryStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <network/uri.hpp>

using adaptertest::DEBUG;
using adaptertest::InspectableAdapter;
using adaptertest::LogCapture;
using kor::config::TixConfigOperation;
using kor::rimo::MemoryStore;
using kor::rimo::TixRimoUtil;

namespace {

using TrackSv = gan::app::StateVariable<std::string, double, double, double, double>;

// K is what the code under test receives; P drops the tix.rimo: scheme and is how the in-memory
// store keys points and histories.
const std::string K = "tix.rimo:/kor/gan/trackest/mon/estimate/sv/track";
const std::string P = "/kor/gan/trackest/mon/estimate/sv/track";  // the points' path
// The order TryWriteSvToRimo writes in: the three fixed entries, then MakeSv's parameter names in
// tuple order.
const std::vector<std::string> kEntries = {"/display_value", "/timestamp",  "/quality",    "/state",
                                           "/target_alt",    "/target_az",  "/current_alt", "/current_az"};

// Each entry gets a distinct value, so its stored text identifies it.
TrackSv MakeSv() {
  TrackSv sv;
  sv.SetParamsNames({"state", "target_alt", "target_az", "current_alt", "current_az"});
  sv.timestamp = 1234.5;
  sv.quality = true;
  sv.displayValue = "Operational::Tracking";
  sv.values = std::make_tuple(std::string("Tracking"), 0.5, 1.25, -0.75, 2.0);
  return sv;
}

class SvMirror : public ::testing::Test {
 protected:
  // A fresh store and config service for each test, installed so the code under test uses them;
  // nothing from an earlier test is seen.
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    kor::rimo::InstallStore(store);
    config = std::make_shared<kor::config::TixMemoryConfigService>();
    kor::config::TixConfigClient::SetService(config);
    kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
    TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
  }

  // The points created, in order of creation.
  std::vector<std::string> Created() const {
    std::vector<std::string> out;
    for (const auto& a : store->Announcements()) {
      // Only channel rimo:ch:1 counts, and the text after the first space is kept. With no space,
      // find gives npos, npos + 1 wraps to 0, and the whole text is kept.
      if (a.channel == "rimo:ch:1") out.push_back(a.bytes.substr(a.bytes.find(' ') + 1));
    }
    return out;
  }
  std::string Text(const std::string& entry) const {
    const auto history = store->History(P + entry);
    // The last written text, or empty when the point was never written.
    return history.empty() ? std::string() : history.back().text;
  }
  std::size_t MetadataSwitches() const {
    std::size_t n = 0;
    // Announcements on channel rimo:ch:2 are what the tests count as metadata switches.
    for (const auto& a : store->Announcements()) n += a.channel == "rimo:ch:2" ? 1 : 0;
    return n;
  }
  long MaxAgeOf(const std::string& instanceName) const {
    auto md = kor::config::TixConfigClient::RetrieveMetadata("redis", instanceName, -1);
    return md->configRecord->getValueInternal<long>("maxAge", 0L);
  }
  std::string DescriptionMetadataOf(const std::string& entry) const {
    auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
        kor::vux::Uri("tix.config://redis/rimo/datapoints" + P + entry), -1);
    // The metadata instance the point's description names, that is, the one the point is switched
    // to.
    return info->get_metaDataInstanceName();
  }
  template <typename T>
  void CreatePoint(const std::string& entry, const T& value) {
    kor::rimo::TixRimo rimo;
    rimo.CreateDataPointByValue<T>(kor::vux::Uri(K + entry), value, kor::rimo::TixRimoDpQuality(0));
    // Clearing the announcements leaves this creation out of Created() and MetadataSwitches(), so
    // the tests see only the mirror's own.
    store->ClearAnnouncements();
  }

  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<kor::config::TixMemoryConfigService> config;
  InspectableAdapter adapter;
};

TEST_F(SvMirror, EntriesAreWrittenInOrderWithTheirValuesAndTypes) {
  // Before and after bracket the first write for the stamp check below.
  const std::int64_t before = TixRimoUtil::Now();
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 0, false));
  const std::int64_t after = TixRimoUtil::Now();

  std::vector<std::string> expected;
  for (const auto& e : kEntries) expected.push_back(K + e);
  // Points are created as they are first written, so the creation order is the write order.
  EXPECT_EQ(Created(), expected);

  const std::vector<std::pair<std::string, std::string>> texts = {
      {"/display_value", "Operational::Tracking"}, {"/timestamp", "1234.5"}, {"/quality", "true"},
      {"/state", "Tracking"},  {"/target_alt", "0.5"}, {"/target_az", "1.25"},
      {"/current_alt", "-0.75"}, {"/current_az", "2"},
  };
  for (const auto& [entry, text] : texts) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Text(entry), text);
  }
  // Types are compared, not named: the two string entries share one type and the doubles another,
  // while the bool and string types differ from the double.
  EXPECT_EQ(store->PointType(P + "/display_value"), store->PointType(P + "/state"));
  EXPECT_EQ(store->PointType(P + "/timestamp"), store->PointType(P + "/current_az"));
  EXPECT_NE(store->PointType(P + "/timestamp"), store->PointType(P + "/quality"));
  EXPECT_NE(store->PointType(P + "/timestamp"), store->PointType(P + "/state"));

  // Again, through the cached points: each entry is stamped with the time
  // taken just before its own write, so the stamps follow the entry order.
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 0, false));
  // Starting from the end of the first write, no stamp of the second write may go back in time;
  // equal stamps are allowed.
  std::int64_t previous = after;
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry);
    const std::int64_t ts = store->History(P + entry).back().timestamp;
    EXPECT_GE(ts, previous);
    previous = ts;
  }
  EXPECT_GT(previous, before);
  // The state variable's own time stamp is only a value.
  EXPECT_EQ(Text("/timestamp"), "1234.5");
}

TEST_F(SvMirror, AFailedTimestampWriteStopsTheMirrorAfterSettingItsMaxAge) {
  // The time stamp's point only takes values below 1.0, so 1234.5 is refused.
  auto limited = std::make_shared<kor::config::classes::meta::MdRimo<double>>();
  limited->setInstanceName("limitedDouble");
  limited->maxLimit = 1.0;
  limited->setChecked(true);
  kor::config::TixConfigClient::SaveOrUpdateMetadata("redis", limited);
  {
    kor::rimo::TixRimo rimo;
    // The time stamp's point exists beforehand with the limited metadata, so the mirror writes
    // into it rather than creating one.
    rimo.CreateDataPoint<double>(kor::vux::Uri(K + "/timestamp"), "limitedDouble");
    store->ClearAnnouncements();
  }
  // Captures the logger SetMaxAge writes to, so its first-time messages can be counted.
  LogCapture logs({"stateVariableUtil"});

  EXPECT_FALSE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 60, false));
  // The display text was written before the failing entry and stays.
  EXPECT_EQ(Text("/display_value"), "Operational::Tracking");
  for (const auto& entry : {"/quality", "/state", "/target_alt", "/current_az"}) {
    SCOPED_TRACE(entry);
    // The entries after the time stamp are never created.
    EXPECT_FALSE(store->PointExists(P + entry));
  }
  // The maximum age was still set for the entry whose write failed.
  EXPECT_EQ(DescriptionMetadataOf("/timestamp"), K + "/timestamp");
  EXPECT_EQ(MaxAgeOf(K + "/timestamp"), 60);
  // One debug line for each entry reached: neither point's metadata carried maxAge yet, and
  // nothing after the time stamp was reached.
  EXPECT_EQ(logs.get().texts(DEBUG),
            (std::vector<std::string>{"Setting max age for the first time for datapoint: " + K + "/display_value",
                                      "Setting max age for the first time for datapoint: " + K + "/timestamp"}));
}

TEST_F(SvMirror, AFailedSecondValueLeavesTheFirstValueWrittenAndTheRestUnwritten) {
  CreatePoint<int>("/target_alt", 7);  // a point of another value type refuses the double
  // maxAge 0 keeps SetMaxAge away from the mismatched look-up, so the failure shows as false
  // rather than as an exception.
  EXPECT_FALSE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 0, false));
  EXPECT_EQ(Text("/state"), "Tracking");
  // The existing int point keeps its 7.
  EXPECT_EQ(Text("/target_alt"), "7");
  for (const auto& entry : {"/target_az", "/current_alt", "/current_az"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(store->PointExists(P + entry));
  }
  // target_alt is missing because it existed before and its announcement was cleared; the last
  // three entries were never reached.
  const std::vector<std::string> created = {K + "/display_value", K + "/timestamp", K + "/quality", K + "/state"};
  EXPECT_EQ(Created(), created);
}

TEST_F(SvMirror, WithoutAMaxAgeNoMetadataIsTouched) {
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 0, false));
  // maxAge 0 returns from SetMaxAge before any metadata call.
  EXPECT_EQ(config->callCount(TixConfigOperation::SaveMetadata), 0u);
  EXPECT_EQ(MetadataSwitches(), 0u);
  config->resetCallCounts();
  // A negative age does the same; even the metadata look-up count stays 0.
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, -5, false));
  EXPECT_EQ(config->callCount(TixConfigOperation::RetrieveMetadata), 0u);
  EXPECT_EQ(config->callCount(TixConfigOperation::SaveMetadata), 0u);
  EXPECT_EQ(MetadataSwitches(), 0u);
  // The point keeps the metadata it was created with, not an instance named after the entry.
  EXPECT_NE(DescriptionMetadataOf("/quality"), K + "/quality");
}

TEST_F(SvMirror, AMaxAgeIsStoredOncePerEntryAndReplacedWhenItChanges) {
  LogCapture logs({"stateVariableUtil"});
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 60, false));
  // First time for every entry: one debug line and one switch per entry, eight of each.
  EXPECT_EQ(logs.get().texts(DEBUG).size(), kEntries.size());
  EXPECT_EQ(MetadataSwitches(), kEntries.size());
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(DescriptionMetadataOf(entry), K + entry);
    EXPECT_EQ(MaxAgeOf(K + entry), 60);
  }

  // The same age again: read, found, nothing stored or switched.
  store->ClearAnnouncements();
  config->resetCallCounts();
  logs.get().clear();
  // SetMaxAge reads maxAge 60 from the point's metadata and returns before storing or switching.
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 60, false));
  EXPECT_EQ(config->callCount(TixConfigOperation::SaveMetadata), 0u);
  EXPECT_EQ(MetadataSwitches(), 0u);
  EXPECT_TRUE(logs.get().texts(DEBUG).empty());

  // Another age: the instance of the same name is replaced and the point
  // switched again.
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 30, false));
  // 30 differs from the stored 60, so each entry's instance is stored again under the same name
  // and the point is switched to it.
  EXPECT_EQ(config->callCount(TixConfigOperation::SaveMetadata), kEntries.size());
  EXPECT_EQ(MetadataSwitches(), kEntries.size());
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(MaxAgeOf(K + entry), 30);
  }
  // The entries take values as before.
  auto sv = MakeSv();
  sv.displayValue = "Operational::Idle";
  // Writes still succeed through points whose metadata was replaced.
  ASSERT_TRUE(gan::app::TryWriteSvToRimo(K, sv, adapter, 30, false));
  EXPECT_EQ(Text("/display_value"), "Operational::Idle");
}

TEST_F(SvMirror, SetMaxAgeWithoutAConnectionChangesNothing) {
  CreatePoint<double>("/timestamp", 1.0);
  InspectableAdapter unconnected;
  // Without a connection, GetRimoInstance gives null, so SetMaxAge returns before the look-up.
  ASSERT_FALSE(unconnected.GetRimoInstance());
  config->resetCallCounts();
  EXPECT_NO_THROW(gan::app::SetMaxAge<double>(kor::vux::Uri(K + "/timestamp"), K + "/timestamp", 60, unconnected));
  EXPECT_EQ(config->callCount(TixConfigOperation::SaveMetadata), 0u);
  EXPECT_EQ(MetadataSwitches(), 0u);
}

TEST_F(SvMirror, FailuresOfTheMaxAgeAndOfTheKeyReachTheCaller) {
  // The quality's point holds ints: its write fails and the maximum age's
  // look-up of a bool point is refused with the client's exception.
  CreatePoint<int>("/quality", 1);
  // The bool write into the int point returns false, but SetMaxAge still runs and
  // GetDataPoint<bool> throws, so the caller gets the exception instead of false.
  EXPECT_THROW(gan::app::TryWriteSvToRimo(K, MakeSv(), adapter, 60, false), kor::rimo::TixRimoException);
  // The exception ends the mirror before the value entries.
  EXPECT_FALSE(store->PointExists(P + "/state"));

  // A key that is no URI: every write fails, and the parse throws even
  // without a maximum age.
  EXPECT_THROW(gan::app::TryWriteSvToRimo("not a uri", MakeSv(), adapter, 0, false), network::uri_syntax_error);
}

}  // namespace
