// Configuration records, the point description, and the configuration
// client with its in-memory service.
#include <gtest/gtest.h>

#include <string>

#include <boost/property_tree/exceptions.hpp>

#include <kor/config/TixConfig.hpp>
#include <kor/vux/VuxException.hpp>

namespace kc = kor::config;
namespace meta = kor::config::classes::meta;
using kc::classes::TixRimoDataPointInfo;

namespace {

// Unchecked text metadata: no allowed values, only the default size bound applies.
std::shared_ptr<kc::TixDataPointMetadataBase> TextMd() {
    return std::make_shared<kc::MdBase<std::string>>();
}

// Checked long metadata whose range is [min, max), the maximum excluded.
std::shared_ptr<kc::TixDataPointMetadataBase> LongMd(long min, long max) {
    auto md = std::make_shared<kc::MdBase<long>>();
    md->setChecked(true);
    md->minLimit = min;
    md->maxLimit = max;
    return md;
}

// Each test gets its own in-memory service.
class ConfigClientTest : public ::testing::Test {
protected:
    // SetService sets a service for the whole client, so each test installs a fresh one and
    // TearDown clears it, keeping stored data from carrying over between tests.
    void SetUp() override {
        service_ = std::make_shared<kc::TixMemoryConfigService>();
        kc::TixConfigClient::SetService(service_);
    }
    void TearDown() override { kc::TixConfigClient::SetService(nullptr); }

    std::shared_ptr<kc::TixMemoryConfigService> service_;
};

// The one location that every client test reads and writes.
const network::uri kUri("tix.config://redis/rimo/datapoints/unit/a");

}  // namespace

TEST(TixConfigRecord, SetValueValidatesWithThePointsOwnMetadata) {
    kc::TixConfigRecord record;
    // The first store creates the point with the range [0, 10).
    record.setValue<long>("n", 5, LongMd(0, 10));
    // The metadata given later does not replace the point's: 12 is refused.
    try {
        // The range passed here is not used, since the point keeps the metadata from its creation,
        // so 12 is checked against [0, 10) and refused.
        record.setValue<long>("n", 12, LongMd(0, 100));
        FAIL() << "no exception";
    } catch (const kc::TixConfigLimitOutOfBoundsException& e) {
        EXPECT_STREQ(e.what(), "The value is outside the allowed range");
    }
    // A refused value leaves the previous value in place.
    EXPECT_EQ(record.getValueInternal<long>("n", -1), 5);
}

TEST(TixConfigRecord, SetValueOfAnotherTypeIsBadCastAndStoresNothing) {
    kc::TixConfigRecord record;
    record.setValue<std::string>("s", "text", TextMd());
    // The point holds a string, so a long write throws std::bad_cast, and the text stays
    // unchanged.
    EXPECT_THROW(record.setValue<long>("s", 1, LongMd(0, 10)), std::bad_cast);
    EXPECT_EQ(record.getValueInternal<std::string>("s", ""), "text");
}

TEST(TixConfigRecord, SetValueWithEmptyOrOtherMetadataSkipsValidation) {
    // A point without metadata, or with metadata of another class, is stored
    // without validation instead of dereferencing it.
    kc::TixConfigRecord record;
    // A point with null metadata is placed in dataPoints directly, bypassing setValue.
    record.dataPoints["bare"] = std::make_shared<kc::TixDataPoint<long>>(nullptr);
    record.setValue<long>("bare", 1234, nullptr);
    EXPECT_EQ(record.getValueInternal<long>("bare", 0), 1234);

    auto intMd = std::make_shared<kc::MdBase<int>>();
    intMd->allowedValues = {1};
    // This long point carries int metadata; its allowed set {1} would refuse 99, yet the value is
    // stored because the metadata class does not match.
    record.dataPoints["other"] = std::make_shared<kc::TixDataPoint<long>>(intMd);
    record.setValue<long>("other", 99, intMd);
    EXPECT_EQ(record.getValueInternal<long>("other", 0), 99);

    // setValue without a metadata argument also works on an existing point.
    record.setValue<long>("bare", 7);
    EXPECT_EQ(record.getValueInternal<long>("bare", 0), 7);
}

TEST(TixConfigRecord, SetLongWithoutMetadataCreatesTheField) {
    kc::TixConfigRecord record;
    // Without metadata the point is created with no validation.
    record.setValue<long>("maxAge", 60);
    EXPECT_EQ(record.getValueInternal<long>("maxAge", 0), 60);
    // The first store uses the point's own limits, and the second store keeps
    // them: a refused value is not stored.
    kc::TixConfigRecord limited;
    limited.setValue<long>("maxAge", 5, LongMd(0, 10));
    // A store without metadata validates against the limits the point got first, so 50 is refused
    // and 5 stays.
    EXPECT_THROW(limited.setValue<long>("maxAge", 50), kc::TixConfigLimitOutOfBoundsException);
    EXPECT_EQ(limited.getValueInternal<long>("maxAge", 0), 5);
}

TEST(TixConfigRecord, GetValueInternalNeverReturnsTheDefault) {
    const kc::TixConfigRecord record;
    // The default argument is not returned for a missing key; the read throws TixPathNotFound.
    EXPECT_THROW((void)record.getValueInternal<long>("missing", 42), kc::TixPathNotFound);
}

TEST(TixConfigRecord, ReadsAcrossTypesConvertThroughText) {
    kc::TixConfigRecord record;
    record.setValue<std::string>("num", "42", TextMd());
    record.setValue<std::string>("word", "abc", TextMd());
    record.setValue<std::string>("one", "1", TextMd());
    record.setValue<long>("long", -7, LongMd(-100, 100));
    record.setValue<bool>("flag", true, std::make_shared<meta::MdRimoBoolean>());

    // Reads of another type go through the text: "42" gives 42, while "abc" gives 0 rather than
    // the default 5.
    EXPECT_EQ(record.getValueInternal<long>("num", 0), 42);
    EXPECT_EQ(record.getValueInternal<long>("word", 5), 0);
    EXPECT_EQ(record.getValueInternal<std::string>("long", ""), "-7");
    // A bool is stored as "true", which reads as 0 when asked for a long.
    EXPECT_EQ(record.getValueInternal<std::string>("flag", ""), "true");
    EXPECT_EQ(record.getValueInternal<long>("flag", 9), 0);
    // As a bool, "1" is true, while "42" and "abc" are both false.
    EXPECT_TRUE(record.getValueInternal<bool>("one", false));
    EXPECT_TRUE(record.getValueInternal<bool>("num", false) == false);
    EXPECT_FALSE(record.getValueInternal<bool>("word", true));
}

TEST(TixRimoDataPointInfo, MissingFieldsReadDefaults) {
    // A fresh description answers with empty texts and false instead of throwing, unlike
    // getValueInternal on a missing key.
    const TixRimoDataPointInfo info;
    EXPECT_EQ(info.get_serverAlias(), "");
    EXPECT_EQ(info.get_metaDataInstanceName(), "");
    EXPECT_FALSE(info.get_isSubscriptionNotificationOnly());
}

TEST(TixRimoDataPointInfo, NotificationFlagStoredAsText) {
    struct Case {
        const char* text;
        bool value;
    };
    // Only "1" and "true" read as set; "yes" is false.
    for (const auto& c : {Case{"1", true}, Case{"true", true}, Case{"yes", false}, Case{"0", false}}) {
        TixRimoDataPointInfo info;
        info.setValue<std::string>("isSubscriptionNotificationOnly", c.text, TextMd());
        EXPECT_EQ(info.get_isSubscriptionNotificationOnly(), c.value) << c.text;
    }
}

TEST(TixRimoDataPointInfo, Setters) {
    TixRimoDataPointInfo info;
    // Only set_uri is given metadata; the other setters are called without it.
    info.set_uri("rimo://unit/a", TextMd());
    info.set_metaDataInstanceName("ConfDoubleStd");
    info.set_serverAlias("archive");
    info.set_isSubscriptionNotificationOnly(true);
    EXPECT_EQ(info.getValueInternal<std::string>("uri", ""), "rimo://unit/a");
    EXPECT_EQ(info.get_metaDataInstanceName(), "ConfDoubleStd");
    EXPECT_EQ(info.get_serverAlias(), "archive");
    EXPECT_TRUE(info.get_isSubscriptionNotificationOnly());
}

TEST_F(ConfigClientTest, DescriptionRoundTripThroughTheService) {
    auto info = std::make_shared<TixRimoDataPointInfo>();
    info->set_uri("rimo://unit/a", TextMd());
    info->set_metaDataInstanceName("ConfIntStd");
    // The description is stored under kUri and read back as the same class.
    kc::TixConfigClient::SaveTargetConfig(kUri, info);

    const auto back = kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->get_metaDataInstanceName(), "ConfIntStd");
    EXPECT_EQ(back->getValueInternal<std::string>("uri", ""), "rimo://unit/a");
    // Stored, not shared: a change to the copy does not reach the store.
    back->set_metaDataInstanceName("other");
    EXPECT_EQ(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1)->get_metaDataInstanceName(),
              "ConfIntStd");

    back->set_metaDataInstanceName("ConfDoubleStd");
    kc::TixConfigClient::UpdateConfig(kUri, -1, back);
    EXPECT_EQ(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1)->get_metaDataInstanceName(),
              "ConfDoubleStd");
}

TEST_F(ConfigClientTest, GetConfigDataIsEmptyForNoRecordOrAnotherClass) {
    auto record = std::make_shared<kc::TixConfigRecord>();
    record->setValue<std::string>("uri", "x", TextMd());
    kc::TixConfigClient::SaveTargetConfig(kUri, record);
    // A record saved as the base class is not returned as a description: asking for
    // TixRimoDataPointInfo gives null, while the base class gives the record.
    EXPECT_EQ(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1), nullptr);
    EXPECT_NE(kc::TixConfigClient::GetConfigData<kc::TixConfigRecord>(kUri, -1), nullptr);

    // The Empty fault makes the next retrieval return null.
    service_->injectFault(kc::TixConfigOperation::RetrieveConfig, kc::TixConfigFault::Empty);
    EXPECT_EQ(kc::TixConfigClient::GetConfigData<kc::TixConfigRecord>(kUri, -1), nullptr);

    auto info = std::make_shared<TixRimoDataPointInfo>();
    info->set_metaDataInstanceName("ConfIntStd");
    kc::TixConfigClient::SaveTargetConfig(kUri, info);
    // WrongClass makes one retrieval give null; the next call, without a fault, finds the
    // description.
    service_->injectFault(kc::TixConfigOperation::RetrieveConfig, kc::TixConfigFault::WrongClass);
    EXPECT_EQ(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1), nullptr);
    EXPECT_NE(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1), nullptr);
}

TEST_F(ConfigClientTest, ServiceFailuresPassThroughGetConfigData) {
    // Nothing has been saved yet, so the path is not found.
    EXPECT_THROW(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1), kc::TixPathNotFound);
    service_->injectFault(kc::TixConfigOperation::RetrieveConfig, kc::TixConfigFault::ConfigError);
    try {
        kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1);
        FAIL() << "no exception";
    } catch (const kc::TixPathNotFound&) {
        FAIL() << "a configuration error is not a missing path";
    } catch (const kc::TixConfigException&) {
    }
    service_->injectFault(kc::TixConfigOperation::RetrieveConfig, kc::TixConfigFault::Timeout);
    EXPECT_THROW(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1), kor::vux::TimeoutException);
    // Faults were used up.
    EXPECT_THROW(kc::TixConfigClient::GetConfigData<TixRimoDataPointInfo>(kUri, -1), kc::TixPathNotFound);
    // Four retrievals reached the service: the first missing-path call, the ConfigError, the
    // Timeout and the final call.
    EXPECT_EQ(service_->callCount(kc::TixConfigOperation::RetrieveConfig), 4u);
}

TEST_F(ConfigClientTest, UpdateOfAMissingPathIsPathNotFound) {
    auto info = std::make_shared<TixRimoDataPointInfo>();
    // UpdateConfig needs an existing entry; SaveTargetConfigIfAbsent and RemoveConfig report by
    // their result whether they changed anything.
    EXPECT_THROW(kc::TixConfigClient::UpdateConfig(kUri, -1, info), kc::TixPathNotFound);
    EXPECT_TRUE(kc::TixConfigClient::SaveTargetConfigIfAbsent(kUri, info));
    EXPECT_FALSE(kc::TixConfigClient::SaveTargetConfigIfAbsent(kUri, info));
    EXPECT_TRUE(kc::TixConfigClient::RemoveConfig(kUri));
    EXPECT_FALSE(kc::TixConfigClient::RemoveConfig(kUri));
}

TEST_F(ConfigClientTest, DefaultMetadataInstancesAreSeededAndWide) {
    struct Case {
        const char* name;
        const char* className;
    };
    // Six default instances are there without being saved, each unchecked, with the default size
    // bound and a record.
    for (const auto& c : {Case{"ConfStringStd", "MdRimo"}, Case{"ConfIntStd", "MdRimo"},
                          Case{"ConfDoubleStd", "MdRimo"}, Case{"ConfFloatStd", "MdRimo"},
                          Case{"ConfBoolStd", "MdRimoBoolean"}, Case{"ConfLongStd", "MdRimo"}}) {
        const auto md = kc::TixConfigClient::RetrieveMetadata("redis", c.name, -1);
        ASSERT_NE(md, nullptr) << c.name;
        EXPECT_EQ(md->getClassName(), c.className);
        EXPECT_EQ(md->getInstanceName(), c.name);
        EXPECT_FALSE(md->checked);
        EXPECT_EQ(md->maxSize, kc::kDefaultMaxSize);
        ASSERT_NE(md->configRecord, nullptr);
    }
    const auto d = std::dynamic_pointer_cast<meta::MdRimo<double>>(
        kc::TixConfigClient::RetrieveMetadata("redis", "ConfDoubleStd", -1));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->minLimit, std::numeric_limits<double>::lowest());
    EXPECT_EQ(d->maxLimit, std::numeric_limits<double>::max());
    EXPECT_TRUE(d->allowedValues.empty());
    // The default instances carry no formula.
    EXPECT_THROW((void)d->get_formula(), kc::TixPathNotFound);

    // An emptied store gets its defaults back; unknown names are not found.
    service_->clear();
    EXPECT_NE(kc::TixConfigClient::RetrieveMetadata("redis", "ConfIntStd", -1), nullptr);
    EXPECT_NE(kc::TixConfigClient::RetrieveMetadata("other", "ConfIntStd", -1), nullptr);
    EXPECT_THROW(kc::TixConfigClient::RetrieveMetadata("redis", "NoSuchInstance", -1), kc::TixPathNotFound);
}

TEST_F(ConfigClientTest, MetadataKeepsItsClassLimitsAndRecord) {
    // The metadata keeps its class, flag, limits, allowed values and record values through a save
    // and a retrieval.
    auto md = std::make_shared<meta::MdRimo<float>>();
    md->setInstanceName("unit/a");
    md->setChecked(true);
    md->minLimit = -1.5f;
    md->maxLimit = 2.5f;
    md->allowedValues = {0.5f, 1.0f};
    md->configRecord->setValue<long>("maxAge", 30);
    md->configRecord->setValue<std::string>("formula", "{x} * 2", TextMd());
    kc::TixConfigClient::SaveOrUpdateMetadata("redis", md);

    const auto back = std::dynamic_pointer_cast<meta::MdRimo<float>>(
        kc::TixConfigClient::RetrieveMetadata("redis", "unit/a", -1));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->checked);
    EXPECT_EQ(back->minLimit, -1.5f);
    EXPECT_EQ(back->maxLimit, 2.5f);
    EXPECT_EQ(back->allowedValues, md->allowedValues);
    EXPECT_EQ(back->configRecord->getValueInternal<long>("maxAge", 0), 30);
    EXPECT_EQ(back->get_formula(), "{x} * 2");
    // The returned record is a new object, not the saved one.
    EXPECT_NE(back->configRecord, md->configRecord);
}

TEST_F(ConfigClientTest, MetadataFaults) {
    // A count of 1 makes the fault happen once; the name text limits it to matching instances, so
    // ConfIntStd comes back as some other metadata class.
    service_->injectFault(kc::TixConfigOperation::RetrieveMetadata, kc::TixConfigFault::WrongClass, 1, "ConfInt");
    const auto wrong = kc::TixConfigClient::RetrieveMetadata("redis", "ConfIntStd", -1);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<meta::MdRimo<int>>(wrong), nullptr);
    // A count of -1 keeps the fault active across calls until clearFaults.
    service_->injectFault(kc::TixConfigOperation::RetrieveMetadata, kc::TixConfigFault::Empty, -1);
    EXPECT_EQ(kc::TixConfigClient::RetrieveMetadata("redis", "ConfIntStd", -1), nullptr);
    EXPECT_EQ(kc::TixConfigClient::RetrieveMetadata("redis", "ConfIntStd", -1), nullptr);
    service_->clearFaults();
    // "Double" matches ConfDoubleStd only, so ConfIntStd is unaffected.
    service_->injectFault(kc::TixConfigOperation::RetrieveMetadata, kc::TixConfigFault::Timeout, 1, "Double");
    EXPECT_NE(kc::TixConfigClient::RetrieveMetadata("redis", "ConfIntStd", -1), nullptr);
    EXPECT_THROW(kc::TixConfigClient::RetrieveMetadata("redis", "ConfDoubleStd", -1), kor::vux::TimeoutException);
}

TEST_F(ConfigClientTest, MetadataThatRefersToItselfIsRefusedNotRecursed) {
    auto md = std::make_shared<meta::MdRimo<std::string>>();
    md->setInstanceName("loop");
    // The record's point holds md itself as metadata, which forms a cycle that the save refuses.
    md->configRecord->setValue<std::string>("formula", "x", md);
    EXPECT_THROW(kc::TixConfigClient::SaveOrUpdateMetadata("redis", md), kc::TixConfigException);
    // Break the cycle so the objects can be freed.
    md->configRecord.reset();
}

TEST_F(ConfigClientTest, CorruptStoredDataIsAConfigurationError) {
    // A service over a text store whose entries are written raw; it replaces the fixture's
    // service, and TearDown still clears it.
    auto store = std::make_shared<kc::TixMemoryConfigStore>();
    auto stored = std::make_shared<kc::TixStoredConfigService>(store);
    kc::TixConfigClient::SetService(stored);
    // Malformed JSON, an unknown className or a limit that does not parse all come back as
    // TixConfigException.
    store->put(kc::TixStoredConfigService::ConfigKey(kUri), "{not json");
    EXPECT_THROW(kc::TixConfigClient::RetrieveConfig(kUri, -1), kc::TixConfigException);
    store->put(kc::TixStoredConfigService::MetadataKey("redis", "bad"), R"({"className":"Nope"})");
    EXPECT_THROW(kc::TixConfigClient::RetrieveMetadata("redis", "bad", -1), kc::TixConfigException);
    store->put(kc::TixStoredConfigService::MetadataKey("redis", "bad"),
               R"({"className":"MdRimo","registrationName":"Int32","maxLimit":"x"})");
    EXPECT_THROW(kc::TixConfigClient::RetrieveMetadata("redis", "bad", -1), kc::TixConfigException);
    // A URI with another scheme is refused as well.
    EXPECT_THROW(kc::TixConfigClient::RetrieveConfig(network::uri("http://redis/x"), -1), kc::TixConfigException);
    // Deep nesting is refused before the reader recurses into it.
    store->put(kc::TixStoredConfigService::ConfigKey(kUri), std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_THROW(kc::TixConfigClient::RetrieveConfig(kUri, -1), kc::TixConfigException);
    // Stored metadata nested record in record beyond the bound.
    const auto nestedMetadata = [](int levels) {
        std::string text = R"({"className":"MdRimo","registrationName":"Int32"})";
        for (int i = 0; i < levels; ++i) {
            text = R"({"className":"MdRimo","registrationName":"Int32","configRecord":{"class":"TixConfigRecord",)"
                   R"("fields":{"f":{"type":"8","value":"1","metadata":)" +
                   text + "}}}}";
        }
        return text;
    };
    // Three levels are read, while twelve exceed the nesting bound and are refused.
    store->put(kc::TixStoredConfigService::MetadataKey("redis", "shallow"), nestedMetadata(3));
    EXPECT_NO_THROW(kc::TixConfigClient::RetrieveMetadata("redis", "shallow", -1));
    store->put(kc::TixStoredConfigService::MetadataKey("redis", "deep"), nestedMetadata(12));
    EXPECT_THROW(kc::TixConfigClient::RetrieveMetadata("redis", "deep", -1), kc::TixConfigException);
}
