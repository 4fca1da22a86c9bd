// A daemon's store writes behind: the writer hands values over and returns,
// the store sends them in one pipeline per round trip, the latest value of
// each point wins, and what the store lost is written back. Against the
// test run's Redis server, through a delaying proxy where the round trip
// matters.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kor/rimo/storeWork.hpp>
#include <qe/testsupport/delayProxy.hpp>

#include "redisTestSupport.hpp"

namespace rimoit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

kor::rimo::StoredValue Value(double v, std::int64_t ts) {
    kor::rimo::StoredValue s;
    s.dataType = kor::common::BASIC_TYPE_DOUBLE;
    s.timestamp = ts;
    s.elementSize = sizeof v;
    s.elementCount = 1;
    s.bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
    s.text = std::to_string(v);
    return s;
}

class WriteBehind : public RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        const auto colon = server.rfind(':');
        proxy = std::make_unique<qe::testsupport::DelayProxy>(server.substr(0, colon), std::stoi(server.substr(colon + 1)));
        kor::rimo::redis::ServerAddress a = kor::rimo::redis::ParseAddress(proxy->address());
        store = std::make_shared<kor::rimo::RedisStore>(std::make_shared<kor::rimo::redis::RedisClient>(a), true);
    }
    void TearDown() override {
        if (store) store->Shutdown(Clock::now());
        store.reset();
        proxy.reset();
        RedisTest::TearDown();
    }
    std::string Text(const std::string& path) {
        auto r = client->Command({"HGET", "rimo:val:" + path, "text"});
        return r.isNil() ? std::string("(none)") : r.str();
    }

    std::unique_ptr<qe::testsupport::DelayProxy> proxy;
    std::shared_ptr<kor::rimo::RedisStore> store;
};

// With every reply 200 ms late, a writer of 10 points x 50 values never
// waits, and the values travel in a few pipelined round trips: the last
// value of every point is stored, older ones may be skipped.
TEST_F(WriteBehind, WritersNeverWaitAndTheLatestValueOfEachPointWins) {
    proxy->setDelay(200ms);
    const auto t0 = Clock::now();
    for (int round = 0; round < 50; ++round) {
        kor::rimo::WriteBatch batch;
        for (int p = 0; p < 10; ++p) {
            const std::string path = prefix + "/p" + std::to_string(p);
            store->WriteValue(path, Value(round, round), {});
            store->Publish(kor::rimo::AnnouncementChannelForPath(path), "ann " + std::to_string(round));
        }
    }
    EXPECT_LT(Clock::now() - t0, 2s) << "500 writes waited on the store (100 s if each waited its reply)";
    ASSERT_TRUE(store->Flush(Clock::now() + 10s));
    for (int p = 0; p < 10; ++p) EXPECT_EQ(Text(prefix + "/p" + std::to_string(p)), std::to_string(49.0)) << p;
    // One round trip per batch taken, not one per write.
    EXPECT_LE(store->exchanges(), 5u);
    // Read back through the store: the value this process wrote.
    store->WriteValue(prefix + "/p0", Value(77, 77), {});
    EXPECT_EQ(store->ReadValue(prefix + "/p0")->timestamp, 77);
}

// A store that lost the points (emptied) gets the last value of each back.
TEST_F(WriteBehind, WrittenBackAfterTheStoreLostThem) {
    for (int p = 0; p < 5; ++p) store->WriteValue(prefix + "/q" + std::to_string(p), Value(p + 0.5, p), {});
    ASSERT_TRUE(store->Flush(Clock::now() + 5s));
    EXPECT_EQ(store->CountPresent({prefix + "/q0", prefix + "/q4", prefix + "/none"}), 2u);
    for (int p = 0; p < 5; ++p) client->Checked({"DEL", "rimo:val:" + prefix + "/q" + std::to_string(p)});
    EXPECT_EQ(store->CountPresent({prefix + "/q0", prefix + "/q4"}), 0u);
    store->WriteBackValues();
    ASSERT_TRUE(store->Flush(Clock::now() + 5s));
    for (int p = 0; p < 5; ++p) EXPECT_EQ(Text(prefix + "/q" + std::to_string(p)), std::to_string(p + 0.5)) << p;
}

// A write the server refuses is reported to the next writer of the point.
TEST_F(WriteBehind, ARefusedWriteIsReportedToTheNextWriter) {
    const std::string path = prefix + "/wrongtype";
    client->Checked({"SET", "rimo:val:" + path, "not a hash"});
    store->WriteValue(path, Value(1, 1), {});
    ASSERT_TRUE(store->Flush(Clock::now() + 5s));
    EXPECT_THROW(store->WriteValue(path, Value(2, 2), {}), kor::rimo::TixRimoStorageError);
    EXPECT_NO_THROW(store->WriteValue(prefix + "/fine", Value(3, 3), {}));
}

// A store that cannot be reached: the write is reported as failed, and the
// value is kept for when it can.
TEST_F(WriteBehind, AWriteToAStoreThatCannotBeReachedFailsAndIsKept) {
    kor::rimo::redis::ServerAddress a = kor::rimo::redis::ParseAddress("127.0.0.1:1");
    kor::rimo::RedisStore down(std::make_shared<kor::rimo::redis::RedisClient>(a), true);
    EXPECT_NO_THROW(down.WriteValue(prefix + "/k", Value(1, 1), {}));   // not known yet
    EXPECT_FALSE(down.Flush(Clock::now() + 300ms));
    EXPECT_FALSE(down.Answering());
    EXPECT_THROW(down.WriteValue(prefix + "/k", Value(2, 2), {}), kor::rimo::TixRimoStorageError);
    EXPECT_EQ(down.ReadValue(prefix + "/k")->timestamp, 2);
    down.Shutdown(Clock::now());
}

}  // namespace
}  // namespace rimoit
