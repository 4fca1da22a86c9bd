// A Redis server that stops and comes back: the client reconnects, a write
// during the outage fails cleanly, and the data survives the restart
// (append-only persistence). Runs its own server so the shared one is not
// disturbed.

#include <sys/wait.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "redisTestSupport.hpp"

using namespace kor::rimo;
namespace rr = kor::rimo::redis;

namespace {

std::string run(const std::string& command) {
    std::array<char, 256> buf{};
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return out;
    while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
    const int status = ::pclose(f);
    if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class RestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctl = rimoit::envOr("QE_RIMO_REDIS_CTL", rimoit::envOr("QE_REDIS_CTL", ""));
        ASSERT_FALSE(ctl.empty()) << "QE_RIMO_REDIS_CTL must name scripts/redis-ctl.sh";
        dir = std::filesystem::temp_directory_path() / ("qe-rimo-restart-" + rimoit::uniqueTag());
        std::filesystem::create_directories(dir);
        port = run(ctl + " start " + dir.string());
        server = "127.0.0.1:" + port;
        UseRedisServer(server);
        kor::config::redis::UseRedisConfigService(server);
        TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
        TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
    }
    void TearDown() override {
        try {
            run(ctl + " stop " + dir.string());
        } catch (...) {
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void stop() { run(ctl + " stop " + dir.string()); }
    void start() { ASSERT_EQ(run(ctl + " start " + dir.string() + " " + port), port); }

    // Retries the write until the client has reconnected (bounded).
    template <typename F>
    bool eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(15)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            try {
                f();
                return true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return false;
    }

    std::string ctl;
    std::filesystem::path dir;
    std::string port;
    std::string server;
};

}  // namespace

TEST_F(RestartTest, ReconnectsAfterOutageAndKeepsData) {
    const std::string path = "/it/restart/mon/x";
    TixRimo rimo;
    auto p = rimo.CreateDataPointByValue<double>(kor::vux::Uri(path), 1.0, TixRimoDpQuality(0));
    p->WriteValue(2.0, 10, TixRimoDpQuality(0), false);

    stop();
    // A write during the outage fails with an exception, promptly.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(p->WriteValue(3.0, 11, TixRimoDpQuality(0), false), std::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // And again (now within the back-off): still a clean failure.
    EXPECT_THROW(p->WriteValue(3.0, 11, TixRimoDpQuality(0), false), std::exception);

    start();
    ASSERT_TRUE(eventually([&] { p->WriteValue(4.0, 12, TixRimoDpQuality(0), false); }));

    // Description, metadata and value survived; a fresh handle reads them.
    rr::RedisClient check(rr::ParseAddress(server));
    EXPECT_EQ(check.Checked({"HGET", "rimo:val:" + path, "text"}).str(), "4");
    EXPECT_TRUE(rimo.DataPointExists(kor::vux::Uri(path)));
    p.reset();
    auto again = rimo.GetDataPoint<double>(kor::vux::Uri(path));
    EXPECT_EQ(again->GetMetadata()->getInstanceName(), "ConfDoubleStd");

    // The server comes back empty (its data lost): the defaults are seeded
    // again after the reconnect, so new points can still be created.
    stop();
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() != "port") std::filesystem::remove_all(entry.path());
    }
    start();
    ASSERT_TRUE(eventually([&] {
        rimo.CreateDataPointByValue<int>(kor::vux::Uri("/it/restart/mon/fresh"), 3, TixRimoDpQuality(0));
    }));
    EXPECT_EQ(check.Checked({"HGET", "rimo:val:/it/restart/mon/fresh", "text"}).str(), "3");
}

// The plain client (a tool, a test) on a store whose user may run no
// scripts: every write is stored and then announced, as on any store, and a
// refusal still reaches its writer with the store's own text.
TEST_F(RestartTest, ThePlainClientNeedsNoScripting) {
    rr::RedisClient check(rr::ParseAddress(server));
    check.Checked({"ACL", "SETUSER", "default", "-@scripting"});
    const std::string path = "/it/noscript/mon/x";
    TixRimo rimo;
    auto p = rimo.CreateDataPointByValue<double>(kor::vux::Uri(path), 1.0, TixRimoDpQuality(0));
    rr::Subscriber subscriber(rr::ParseAddress(server), {AnnouncementChannelForPath(path)});
    for (int i = 2; i <= 4; ++i) p->WriteValue(i, 10 + i, TixRimoDpQuality(0), false);
    EXPECT_EQ(check.Checked({"HGET", "rimo:val:" + path, "text"}).str(), "4");
    std::vector<double> announced;
    while (auto m = subscriber.Next(std::chrono::milliseconds(500))) {
        const auto point = DecodePublishedPoint(m->payload);
        double v = 0;
        if (point && point->value.size() == sizeof v) std::memcpy(&v, point->value.data(), sizeof v);
        announced.push_back(v);
    }
    EXPECT_EQ(announced, (std::vector<double>{2, 3, 4}));

    check.Checked({"DEL", "rimo:val:" + path});
    check.Checked({"SET", "rimo:val:" + path, "a text"});
    try {
        p->WriteValue(5.0, 15, TixRimoDpQuality(0), false);
        ADD_FAILURE() << "the refusal was not reported to its writer";
    } catch (const TixRimoStorageError& e) {
        EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(subscriber.Next(std::chrono::milliseconds(300))) << "a refused value was announced";
    check.Checked({"ACL", "SETUSER", "default", "+@all"});
}

// A point's lock (the external target's write) on a store whose user may run
// no scripts: taken, released by its holder only, and taken again.
TEST_F(RestartTest, ALockIsReleasedWithoutScripting) {
    rr::RedisClient check(rr::ParseAddress(server));
    check.Checked({"ACL", "SETUSER", "default", "-@scripting"});
    auto store = CurrentStore();
    const std::string path = "/it/noscript/lock";
    const std::string id = store->Lock(path, std::chrono::milliseconds(500), std::chrono::milliseconds(5000));
    EXPECT_THROW(store->Lock(path, std::chrono::milliseconds(100), std::chrono::milliseconds(5000)), std::exception);
    EXPECT_FALSE(store->Unlock(path, "another holder"));
    EXPECT_TRUE(store->Unlock(path, id));
    EXPECT_FALSE(store->Unlock(path, id)) << "released twice";
    const std::string again = store->Lock(path, std::chrono::milliseconds(500), std::chrono::milliseconds(5000));
    EXPECT_TRUE(store->Unlock(path, again));
    check.Checked({"ACL", "SETUSER", "default", "+@all"});
}
