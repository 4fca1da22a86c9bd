// Settings, point look-up, and the metadata and description look-ups with
// their translation of configuration failures.

#include <atomic>
#include <cstdlib>
#include <thread>

#include "rimoTestSupport.hpp"

namespace rimotest::lookup {

using namespace kor::rimo;
using kor::config::TixConfigFault;
using kor::config::TixConfigOperation;
using rimotest::RimoTest;

namespace {

// The point used by the fixture-based tests below. Each test creates it itself before looking it
// up.
const std::string U = "tix.rimo:/t/p";

}  // namespace

// A plain test without the fixture, reading the process-wide factory. Both calls return the same
// address, so repeated calls share one object.
TEST(RimoSettings, DefaultsAndPrefix) {
    auto& g = TixRimoGlobal::GetGlobalFactory();
    EXPECT_EQ(&g, &TixRimoGlobal::GetGlobalFactory());
    EXPECT_EQ(TixRimoGlobal::GetTargetConfigStorage(), "redis");
    EXPECT_EQ(g.GetTargetConfigDataPointsUriPrefixInternal(), "tix.config://redis/rimo/datapoints");
    EXPECT_EQ(g.rawSliceSetting, 0);
    EXPECT_EQ(g.rawExpireSetting, 0);
    const RimoDbConfiguration& c = *g.dbConfiguration;
    // The ten database settings are collected in a fixed order so that one comparison covers them
    // all. The order must match the expected vector below.
    const std::vector<std::int64_t> got{c.connectionPoolSize, c.connectionRetries, c.connectTimeoutMs,
                                        c.commandTimeoutMs,   c.readTimeoutMs,     c.writeTimeoutMs,
                                        c.retryDelayMs,       c.lockLeaseMs,       c.databaseIndex,
                                        c.healthCheckPeriodS};
    EXPECT_EQ(got, (std::vector<std::int64_t>{15, 3, 30000, 30000, 10000, 10000, 500, 15000, 12, 60}));
}

// Runs in a fresh process (the test binary started again for this test
// alone), where no call has made the settings object yet: the first calls
// really race. They are released together and must all get the one object,
// built once with its defaults.
TEST(RimoSettings, ConcurrentFirstCallsShareOneObject) {
    // The threadsafe style re-runs the test binary for the death statement, which gives the fresh
    // process. The default style forks from the parent, where earlier tests may already have built
    // the factory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto firstCalls = [] {
        constexpr int kThreads = 16;
        std::vector<TixRimoGlobal*> seen(kThreads, nullptr);
        // Every thread increments ready and then spins on go. The main thread flips go only after
        // all 16 have arrived, so the first calls to GetGlobalFactory overlap as much as possible.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go.load()) {
                }
                seen[i] = &TixRimoGlobal::GetGlobalFactory();
            });
        }
        while (ready.load() < kThreads) {
        }
        go = true;
        for (auto& t : threads) t.join();
        // Exit status 0 means every thread got the same non-null object with its defaults. Status
        // 1 means some thread got null or a different address. Status 2 means the object was
        // shared but the storage was not "redis" or the pool size was not 15.
        int status = 0;
        for (auto* p : seen) {
            if (p == nullptr || p != seen[0]) status = 1;
        }
        if (status == 0 && (TixRimoGlobal::GetTargetConfigStorage() != "redis" || !seen[0]->dbConfiguration ||
                            seen[0]->dbConfiguration->connectionPoolSize != 15)) {
            status = 2;
        }
        // _Exit ends the child at once, without destructors or atexit handlers. EXPECT_EXIT then
        // requires code 0 and accepts any output.
        std::_Exit(status);
    };
    EXPECT_EXIT(firstCalls(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RimoTest, LookUpFindsTypedPointAndRefusesOtherType) {
    create<int>(U, 5);
    TixRimo rimo;
    // The bare path resolves to the full URI U, while GetRequestedUri keeps "/t/p" as passed.
    auto p = rimo.GetDataPoint<int>(kor::vux::Uri("/t/p"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uri.string(), U);
    EXPECT_EQ(p->GetRequestedUri().string(), "/t/p");
    logs().clear();
    try {
        // Asking for another value type is refused. The message names the stored type (INT32), the
        // recorded method is GetDataPoint, and the same text is logged at DEBUG.
        rimo.GetDataPoint<double>(kor::vux::Uri("/t/p"));
        FAIL() << "no exception";
    } catch (const TixRimoException& e) {
        const std::string text = "GetDataPoint: Invalid data point type for uri:" + U + ". Actual type: " +
                                 kor::common::basicDataTypeToString(kor::common::BASIC_TYPE_INT32);
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.getTixMethodName(), "GetDataPoint");
        EXPECT_TRUE(logs().has(rimotest::DEBUG, text));
    }
}

TEST_F(RimoTest, LookUpOfMissingPointIsUndefined) {
    TixRimo rimo;
    // Look-up throws for an absent point, while DataPointExists just reports false.
    EXPECT_THROW(rimo.GetDataPoint<int>(kor::vux::Uri(U)), TixRimoDpUndefinedException);
    EXPECT_FALSE(rimo.DataPointExists(kor::vux::Uri(U)));
}

// A fresh handle (empty caches) of an existing point.
static std::shared_ptr<TixRimoDataPoint<int>> freshHandle(const std::string& uri) {
    // A new TixRimo for each call, so every case gets a handle whose caches no earlier case has
    // filled.
    TixRimo rimo;
    return rimo.GetDataPoint<int>(kor::vux::Uri(uri));
}

// When type is empty, no exception is expected. When text ends in '*', only the part before the
// '*' is compared, which leaves the configuration error's own detail unchecked.
struct InfoCase {
    const char* name;
    TixConfigFault fault;
    const char* type;        // expected exception class, empty: no exception
    std::string text;        // expected message, or its prefix when it ends in '*'
};

TEST_F(RimoTest, DescriptionLookUpTranslatesEveryFailure) {
    const std::vector<InfoCase> cases{
        {"missing path", TixConfigFault::PathNotFound, "kor::rimo::TixRimoDpUndefinedException",
         "The data point " + U + " with this name does not exist."},
        {"configuration error", TixConfigFault::ConfigError, "kor::rimo::TixRimoStorageError",
         "TixRimoStorageError:Storage exception occurred: Unexpected config exception occurred: *"},
        {"time-out", TixConfigFault::Timeout, "kor::rimo::TixRimoTimeoutException",
         "Timeout while trying to connect to config server and retrieving data point info for " + U +
             " .Check the config service settings"},
        {"no record", TixConfigFault::Empty, "", ""},
        {"record of another class", TixConfigFault::WrongClass, "", ""},
    };
    create<int>(U, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = freshHandle(U);
        config->injectFault(TixConfigOperation::RetrieveConfig, c.fault);
        // An empty record or one of another class is not an error: GetDataPointInfo returns
        // nullptr, and the handle still reads the description on the next call.
        if (std::string(c.type).empty()) {
            EXPECT_EQ(h->GetDataPointInfo(), nullptr);
            // Nothing was cached: the next call reads again and finds it.
            EXPECT_NE(h->GetDataPointInfo(), nullptr);
            continue;
        }
        try {
            h->GetDataPointInfo();
            ADD_FAILURE() << "no exception";
        } catch (const TixRimoException& e) {
            EXPECT_EQ(e.GetTypeName(), c.type);
            EXPECT_EQ(e.getTixMethodName(), "GetDataPointInfo");
            const std::string what = e.what();
            if (!c.text.empty() && c.text.back() == '*')
                EXPECT_EQ(what.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1));
            else
                EXPECT_EQ(what, c.text);
        }
        // A failed look-up must not cache anything, so a later call on the same handle reads
        // again.
        EXPECT_EQ(h->cachedDataPointInfo, nullptr);
        config->clearFaults();
    }
}

// The metadata look-up reads the description before the metadata, so faults in either read surface
// here. Their time-out text says "retrieving configuration" rather than "data point info".
TEST_F(RimoTest, MetadataLookUpTranslatesEveryFailure) {
    struct Case {
        const char* name;
        TixConfigOperation op;
        TixConfigFault fault;
        const char* type;
        std::string text;
    };
    const std::string storageCast = "TixRimoStorageError:Storage exception occurred: Unknown error occurred ";
    const std::vector<Case> cases{
        {"description missing", TixConfigOperation::RetrieveConfig, TixConfigFault::PathNotFound,
         "kor::rimo::TixRimoDpUndefinedException", "The data point " + U + " with this name does not exist."},
        {"description time-out", TixConfigOperation::RetrieveConfig, TixConfigFault::Timeout,
         "kor::rimo::TixRimoTimeoutException",
         "Timeout while trying to connect to config server and retrieving configuration for " + U +
             " .Check the config service settings"},
        {"no description", TixConfigOperation::RetrieveConfig, TixConfigFault::Empty, "kor::rimo::TixRimoStorageError",
         storageCast},
        {"metadata missing", TixConfigOperation::RetrieveMetadata, TixConfigFault::PathNotFound,
         "kor::rimo::TixRimoDpUndefinedException", "The data point " + U + " with this name does not exist."},
        {"metadata error", TixConfigOperation::RetrieveMetadata, TixConfigFault::ConfigError,
         "kor::rimo::TixRimoStorageError", "TixRimoStorageError:Storage exception occurred: Unexpected config exception occurred: *"},
        {"metadata time-out", TixConfigOperation::RetrieveMetadata, TixConfigFault::Timeout,
         "kor::rimo::TixRimoTimeoutException",
         "Timeout while trying to connect to config server and retrieving configuration for " + U +
             " .Check the config service settings"},
        {"metadata empty", TixConfigOperation::RetrieveMetadata, TixConfigFault::Empty,
         "kor::rimo::TixRimoStorageError", storageCast},
        {"metadata of another class", TixConfigOperation::RetrieveMetadata, TixConfigFault::WrongClass,
         "kor::rimo::TixRimoStorageError", storageCast},
    };
    create<int>(U, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = freshHandle(U);
        logs().clear();
        config->injectFault(c.op, c.fault);
        try {
            h->GetMetadata();
            ADD_FAILURE() << "no exception";
        } catch (const TixRimoException& e) {
            EXPECT_EQ(e.GetTypeName(), c.type);
            EXPECT_EQ(e.getTixMethodName(), "GetMetadata");
            const std::string what = e.what();
            if (!c.text.empty() && c.text.back() == '*')
                EXPECT_EQ(what.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1));
            else
                EXPECT_EQ(what, c.text);
        }
        // Only the cast failures also log an ERROR naming the point and a DEBUG with the
        // underlying text.
        if (c.text == storageCast) {
            EXPECT_TRUE(logs().has(rimotest::ERROR, "Casting meta data to the correct type failed for data point: " + U));
            EXPECT_TRUE(logs().has(rimotest::DEBUG, "Unknown error occurred "));
        }
        EXPECT_EQ(h->cachedMetadata, nullptr);
        config->clearFaults();
    }
}

TEST_F(RimoTest, MetadataOfAnotherValueTypeIsAStorageError) {
    create<int>(U, 1);
    saveMetadata<double>("DoubleOnly");
    // The int point's description is pointed at metadata saved for double. Casting it to the int
    // point's metadata fails with the same storage error as an empty record.
    editDescription("/t/p", [](auto& info) { info.set_metaDataInstanceName("DoubleOnly"); });
    auto h = freshHandle(U);
    try {
        h->GetMetadata();
        FAIL();
    } catch (const TixRimoStorageError& e) {
        EXPECT_EQ(std::string(e.what()), "TixRimoStorageError:Storage exception occurred: Unknown error occurred ");
    }
}

TEST_F(RimoTest, MetadataIsReadOnceAndCached) {
    create<int>(U, 1);
    auto h = freshHandle(U);
    auto first = h->GetMetadata();
    // Call counts are reset after the first read, so the zero counts show that the second call
    // served its shared object from the handle's cache.
    config->resetCallCounts();
    auto second = h->GetMetadata();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(config->callCount(TixConfigOperation::RetrieveConfig), 0u);
    EXPECT_EQ(config->callCount(TixConfigOperation::RetrieveMetadata), 0u);
}

TEST_F(RimoTest, ConcurrentFirstMetadataLookUpsReadOnce) {
    create<int>(U, 1);
    auto h = freshHandle(U);
    config->resetCallCounts();
    std::vector<std::thread> threads;
    std::vector<const void*> seen(16);
    // Sixteen threads make the first metadata call on one fresh handle. All must see the same
    // object, and RetrieveMetadata must run exactly once.
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = h->GetMetadata().get(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(config->callCount(TixConfigOperation::RetrieveMetadata), 1u);
}

TEST_F(RimoTest, CreateMetaDataKeepsArrayClassAndFlattensBoolean) {
    kor::config::classes::meta::MdRimoBoolean b;
    b.setInstanceName("B");
    // CreateMetaData returns a separate object: bool metadata comes back as class "MdRimo", and
    // renaming the copy leaves the source named "B".
    auto copy = MdRimoUtil::CreateMetaData<bool>(b);
    EXPECT_EQ(copy->getClassName(), "MdRimo");
    copy->setInstanceName("changed");
    EXPECT_EQ(b.getInstanceName(), "B");

    kor::config::classes::meta::MdRimoArray<double> a;
    // Array metadata keeps its own class name in the copy.
    auto arrayCopy = MdRimoUtil::CreateMetaData<std::vector<double>>(a);
    EXPECT_EQ(arrayCopy->getClassName(), "MdRimoArray");
}

}  // namespace rimotest::lookup
