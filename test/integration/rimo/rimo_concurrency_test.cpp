// Many threads writing shared and private points on a real Redis server,
// with racing first look-ups. Built with ThreadSanitizer when
// QE_RIMO_TSAN is on.

#include <atomic>

#include "redisTestSupport.hpp"

using namespace kor::rimo;
using rimoit::RedisTest;
namespace rr = kor::rimo::redis;

// Eight threads each make 300 writes to one shared int point and 300 to a private double point.
// The shared values encode the writer, so every announcement can be traced back to its thread and
// write.
TEST_F(RedisTest, ThreadsWriteSharedAndPrivatePoints) {
    constexpr int kThreads = 8;
    constexpr int kWrites = 300;
    const std::string shared = prefix + "/shared";
    TixRimo rimo;
    rimo.CreateDataPointByValue<int>(kor::vux::Uri(shared), 0, TixRimoDpQuality(0));

    // Subscribed before any thread is started, so the announcements of the threads' writes are
    // published after the subscription exists.
    rr::Subscriber sub(rr::ParseAddress(server), {"rimo:ann:" + shared});
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread spins until go is set, so the first look-ups of the shared point really
        // overlap.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            try {
                TixRimo local;
                // Racing first look-ups of the shared point and first
                // metadata reads of one handle.
                auto s = local.GetDataPoint<int>(kor::vux::Uri(shared));
                s->GetMetadata();
                const std::string mine = prefix + "/private/" + std::to_string(t);
                auto p = local.CreateDataPointByValue<double>(kor::vux::Uri(mine), 0.0, TixRimoDpQuality(0));
                for (int i = 0; i < kWrites; ++i) {
                    // The value is t*100000+i. For example, writer 3's write i=9 sends 300009,
                    // which is decoded below as 300009/100000=3 and 300009%100000=9. i stays below
                    // 100000 because kWrites is 300.
                    s->WriteValue(t * 100000 + i, i, TixRimoDpQuality(0), false);
                    p->WriteValue(i, i, TixRimoDpQuality(0), false);
                }
            } catch (const std::exception& e) {
                // A failed assertion inside a worker could only end that lambda. The failure is
                // recorded here and counted, so the main thread stops before reading the store.
                ADD_FAILURE() << "thread " << t << ": " << e.what();
                ++failures;
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);

    for (int t = 0; t < kThreads; ++t) {
        // Each private point must hold its last write as text: i = kWrites - 1 = 299.
        EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/private/" + std::to_string(t), "text"}).str(),
                  std::to_string(kWrites - 1));
    }
    // Every write of the shared point was announced, and each writer's
    // announcements arrive in its own order.
    std::vector<int> last(kThreads, -1);
    int seen = 0;
    while (seen < kThreads * kWrites) {
        // A 3 s gap with no message ends the loop. The count check after the loop then reports how
        // many announcements were missing.
        auto m = sub.Next(std::chrono::milliseconds(3000));
        if (!m) break;
        auto d = DecodePublishedPoint(m->payload);
        ASSERT_TRUE(d);
        int v = 0;
        ASSERT_EQ(d->value.size(), sizeof v);
        std::memcpy(&v, d->value.data(), sizeof v);
        const int writer = v / 100000, i = v % 100000;
        ASSERT_LT(writer, kThreads);
        // Each writer's i must strictly rise, so one thread's announcements arrive in the order it
        // wrote them. last starts at -1 so that i=0 passes.
        EXPECT_GT(i, last[writer]);
        last[writer] = i;
        ++seen;
    }
    EXPECT_EQ(seen, kThreads * kWrites);
}

// Five rounds, each with a fresh handle whose metadata sixteen threads fetch at the same moment.
// All of them must get the same metadata object.
TEST_F(RedisTest, RacingFirstMetadataLookUpsOfOneHandle) {
    const std::string path = prefix + "/race";
    TixRimo rimo;
    rimo.CreateDataPointByValue<std::string>(kor::vux::Uri(path), std::string("x"), TixRimoDpQuality(0));
    for (int round = 0; round < 5; ++round) {
        auto h = rimo.GetDataPoint<std::string>(kor::vux::Uri(path));
        std::vector<std::thread> threads;
        std::vector<const void*> seen(16);
        std::atomic<bool> go{false};
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                // Only the object's address is kept, for the comparison below. Each thread writes
                // its own slot, so seen needs no lock.
                seen[i] = h->GetMetadata().get();
            });
        go = true;
        for (auto& t : threads) t.join();
        for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    }
}
