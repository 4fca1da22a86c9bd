// The live-value database client on a real Redis server: values, the
// announcements a subscriber sees, the external target and its lock, and
// the configuration service on Redis.

#include "redisTestSupport.hpp"

using namespace kor::rimo;
using rimoit::RedisTest;
namespace rr = kor::rimo::redis;

namespace {

// Collects up to count messages. The creation channel is shared by every
// point of the server, so creations of other points (other tests running
// against the same server) are skipped when `only` names this test's point.
std::vector<rr::Subscriber::Message> drain(rr::Subscriber& sub, std::size_t count,
                                           const std::string& only = std::string()) {
    std::vector<rr::Subscriber::Message> out;
    // Stops at count messages or at the first 2 s gap. A short result then means an announcement
    // was missing, instead of the test hanging.
    while (out.size() < count) {
        auto m = sub.Next(std::chrono::milliseconds(2000));
        if (!m) break;
        // For a creation, the text after the first space must equal only. If there is no space,
        // find returns npos, npos+1 wraps to 0, and the whole payload is compared.
        if (!only.empty() && m->channel == "rimo:ch:1" &&
            m->payload.substr(m->payload.find(' ') + 1) != only)
            continue;
        out.push_back(*m);
    }
    return out;
}

}  // namespace

// Creates a double point and writes it, then checks the raw hash fields any Redis client would
// read, typed look-ups, and how each other value type is stored.
TEST_F(RedisTest, CreateWriteAndReadBack) {
    const std::string path = prefix + "/mon/value";
    TixRimo rimo;
    EXPECT_FALSE(rimo.DataPointExists(kor::vux::Uri(path)));
    auto p = rimo.CreateDataPointByValue<double>(kor::vux::Uri(path), 1.25, TixRimoDpQuality(0));
    EXPECT_TRUE(rimo.DataPointExists(kor::vux::Uri(path)));
    // The timestamp 1700000000123456789 needs more digits than a double holds. The ts field
    // checked below must still match it digit for digit.
    p->WriteValue(42.5, 1700000000123456789LL, TixRimoDpQuality(0), false);

    // What any Redis client sees.
    auto h = client->Checked({"HGETALL", "rimo:val:" + path});
    std::map<std::string, std::string> fields;
    // HGETALL answers field, value, field, value and so on. Stepping by two with i + 1 < size
    // pairs them and ignores a trailing odd element.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        fields[rr::Reply::str(h.element(i))] = rr::Reply::str(h.element(i + 1));
    EXPECT_EQ(fields["text"], "42.5");
    EXPECT_EQ(fields["ts"], "1700000000123456789");
    EXPECT_EQ(fields["quality"], "0");
    EXPECT_EQ(fields["type"], std::to_string(kor::common::BASIC_TYPE_DOUBLE));

    // A second process-like look-up finds it with its type.
    auto again = rimo.GetDataPoint<double>(kor::vux::Uri("tix.rimo:" + path));
    // The look-up uses the tix.rimo: form, and the handle must report that same URI back.
    EXPECT_EQ(again->uri.string(), "tix.rimo:" + path);
    // The point was created as double, so looking it up as int must throw.
    EXPECT_THROW(rimo.GetDataPoint<int>(kor::vux::Uri(path)), TixRimoException);

    // Every point type.
    rimo.CreateDataPointByValue<int>(kor::vux::Uri(prefix + "/i"), -7, TixRimoDpQuality(0));
    rimo.CreateDataPointByValue<bool>(kor::vux::Uri(prefix + "/b"), true, TixRimoDpQuality(0));
    rimo.CreateDataPointByValue<float>(kor::vux::Uri(prefix + "/f"), 0.5f, TixRimoDpQuality(0));
    rimo.CreateDataPointByValue<std::string>(kor::vux::Uri(prefix + "/s"), std::string("text with\0nul", 13),
                                             TixRimoDpQuality(0));
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/i", "text"}).str(), "-7");
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/b", "text"}).str(), "true");
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/f", "text"}).str(), "0.5");
    // The length 13 keeps the embedded NUL. The bin field must hold all 13 bytes, not stop at the
    // NUL.
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/s", "bin"}).str(), std::string("text with\0nul", 13));
}

TEST_F(RedisTest, SubscriberSeesCreationThenWrites) {
    const std::string path = prefix + "/mon/seq";
    // Subscribes to the point's announcement channel and to the creation channel shared by all
    // points, before the point exists. This way the metadata default, the creation, the first
    // value and both writes are all seen in order.
    rr::Subscriber sub(rr::ParseAddress(server), {"rimo:ann:" + path, "rimo:ch:1"});
    TixRimo rimo;
    auto p = rimo.CreateDataPointByValue<int>(kor::vux::Uri(path), 5, TixRimoDpQuality(0));
    p->WriteValue(6, 100, TixRimoDpQuality(0), false);
    p->WriteValue(7, 101, TixRimoDpQuality(0), false);

    auto msgs = drain(sub, 5, "tix.rimo:" + path);
    ASSERT_EQ(msgs.size(), 5u);
    // 1: the metadata default, as a notification with quality 2.
    EXPECT_EQ(msgs[0].channel, "rimo:ann:" + path);
    auto m0 = DecodePublishedPoint(msgs[0].payload);
    ASSERT_TRUE(m0);
    EXPECT_EQ(m0->messageType, 4);
    EXPECT_EQ(m0->quality, 2);
    // 2: the creation, on channel type 1, naming the point.
    EXPECT_EQ(msgs[1].channel, "rimo:ch:1");
    EXPECT_EQ(msgs[1].payload.substr(msgs[1].payload.find(' ') + 1), "tix.rimo:" + path);
    // 3: the first value, as a notification with quality 0.
    auto m2 = DecodePublishedPoint(msgs[2].payload);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->messageType, 4);
    EXPECT_EQ(m2->quality, 0);
    // 4, 5: the later writes, as values.
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(msgs[i].channel, "rimo:ann:" + path);
        auto m = DecodePublishedPoint(msgs[i].payload);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->messageType, 0);
        // The writes used timestamps 100 and 101 and values 6 and 7. So message i carries
        // 100+(i-3) and 6+(i-3); for example, i=4 gives 101 and 7.
        EXPECT_EQ(m->timestamp, 100 + (i - 3));
        int v = 0;
        // The value field holds the int's raw bytes, so its size is checked before the memcpy
        // reads them.
        ASSERT_EQ(m->value.size(), sizeof v);
        std::memcpy(&v, m->value.data(), sizeof v);
        EXPECT_EQ(v, 6 + (i - 3));
    }
}

// Sets serverAlias ext1 in the point's configuration. Writes through a handle taken afterwards
// then wait for the point's lock, store a reference in the value hash, and put the raw bytes under
// rimo:ext.
TEST_F(RedisTest, ExternalTargetWriteUnderTheLock) {
    const std::string path = prefix + "/ext/p";
    TixRimo rimo;
    rimo.CreateDataPointByValue<double>(kor::vux::Uri(path), 0.0, TixRimoDpQuality(0));
    {
        kor::vux::Uri u("tix.config://redis/rimo/datapoints" + path);
        auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(u, -1);
        ASSERT_TRUE(info);
        info->set_serverAlias("ext1");
        kor::config::TixConfigClient::UpdateConfig(u, -1, info);
    }
    auto p = rimo.GetDataPoint<double>(kor::vux::Uri(path));
    rr::Subscriber sub(rr::ParseAddress(server), {"rimo:ann:" + path});

    // Someone else holds the lock for a while: the write waits for it.
    client->Checked({"SET", "rimo:lock:" + path, "other", "PX", "800"});
    const auto start = std::chrono::steady_clock::now();
    p->WriteValue(9.75, 55, TixRimoDpQuality(0), false);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    // No lock key is left after the write: the other owner's lock expired, and the writer removed
    // its own.
    EXPECT_TRUE(client->Checked({"EXISTS", "rimo:lock:" + path}).integer() == 0);
    const std::string key = client->Checked({"HGET", "rimo:val:" + path, "key"}).str();
    // The value hash holds ext1:<id> instead of the value. The id after those five characters
    // names the raw hash rimo:ext:ext1:<path>:<id>, whose field 0 holds the double's 8 bytes.
    ASSERT_EQ(key.substr(0, 5), "ext1:");
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + path, "loc"}).str(), "1");
    auto raw = client->Checked({"HGET", "rimo:ext:ext1:" + path + ":" + key.substr(5), "0"});
    double v = 0;
    ASSERT_EQ(raw.str().size(), sizeof v);
    std::memcpy(&v, raw.str().data(), sizeof v);
    EXPECT_EQ(v, 9.75);

    auto m = sub.Next(std::chrono::milliseconds(2000));
    ASSERT_TRUE(m);
    auto d = DecodePublishedPoint(m->payload);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->messageType, 0);
    EXPECT_EQ(d->dataLocation, 1);
    // The announcement carries the reference key, not the value, and dataLocation 1, the same as
    // the loc field.
    EXPECT_EQ(d->value, key);

    // A second write supersedes the first raw value, which then expires.
    p->WriteValue(1.0, 56, TixRimoDpQuality(0), false);
    // A positive TTL means the superseded raw key was given an expiry. The Redis TTL answers -1
    // (no expiry) and -2 (key gone) would both fail this check.
    const long long ttl = client->Checked({"TTL", "rimo:ext:ext1:" + path + ":" + key.substr(5)}).integer();
    EXPECT_GT(ttl, 0);
}

// While the lock is held, a second Lock throws TimeoutException. Unlock succeeds only with the id
// that Lock returned, and only once.
TEST_F(RedisTest, LockThatCannotBeTakenTimesOut) {
    RedisStore store(client);
    const std::string path = prefix + "/lock";
    auto id = store.Lock(path, std::chrono::milliseconds(200), std::chrono::seconds(30));
    EXPECT_THROW(store.Lock(path, std::chrono::milliseconds(200), std::chrono::seconds(30)),
                 kor::vux::TimeoutException);
    EXPECT_FALSE(store.Unlock(path, "not the holder"));
    EXPECT_TRUE(store.Unlock(path, id));
    EXPECT_FALSE(store.Unlock(path, id));
}

TEST_F(RedisTest, RelativeKeysOfTwoDaemonsDoNotCollide) {
    TixRimo rimo;
    // The relative base is process-wide state, and SetUp sets it back to tix.rimo:/ before each
    // test.
    TixRimoUtil::SetRelativeUriBase("tix.rimo:" + prefix + "/trackest/");
    rimo.CreateDataPointByValue<std::string>(kor::vux::Uri("cfg/version"), std::string("a"), TixRimoDpQuality(0));
    TixRimoUtil::SetRelativeUriBase("tix.rimo:" + prefix + "/trackctr/");
    // The same relative URI cfg/version lands under the base that was set when the point was
    // created. So the two daemons' points get separate keys.
    rimo.CreateDataPointByValue<std::string>(kor::vux::Uri("cfg/version"), std::string("b"), TixRimoDpQuality(0));
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/trackest/cfg/version", "text"}).str(), "a");
    EXPECT_EQ(client->Checked({"HGET", "rimo:val:" + prefix + "/trackctr/cfg/version", "text"}).str(), "b");
}

TEST_F(RedisTest, ConfigurationServiceRoundTripAndDefaults) {
    using kor::config::TixConfigClient;
    // Every default metadata instance must be retrievable by its name from the redis configuration
    // service.
    for (const auto& name : kor::config::DefaultMetadataInstanceNames()) {
        auto md = TixConfigClient::RetrieveMetadata("redis", name, -1);
        ASSERT_TRUE(md) << name;
        EXPECT_EQ(md->getInstanceName(), name);
    }
    kor::vux::Uri u("tix.config://redis/rimo/datapoints" + prefix + "/cfg");
    EXPECT_THROW(TixConfigClient::RetrieveConfig(u, -1), kor::config::TixPathNotFound);
    auto info = std::make_shared<kor::config::classes::TixRimoDataPointInfo>();
    info->set_metaDataInstanceName("ConfIntStd");
    // The save stores the entry only when none exists, so the second call returns false. Likewise,
    // the second RemoveConfig returns false because the entry is already gone.
    EXPECT_TRUE(TixConfigClient::SaveTargetConfigIfAbsent(u, info));
    EXPECT_FALSE(TixConfigClient::SaveTargetConfigIfAbsent(u, info));
    auto back = TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(u, -1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_metaDataInstanceName(), "ConfIntStd");
    EXPECT_TRUE(TixConfigClient::RemoveConfig(u));
    EXPECT_FALSE(TixConfigClient::RemoveConfig(u));
}
