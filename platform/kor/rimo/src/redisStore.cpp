#include "kor/rimo/redisStore.hpp"

#include <kor/vux/VuxException.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "storeErrors.hpp"

namespace kor::rimo {

namespace {

std::string valKey(const std::string& path) { return "rimo:val:" + path; }
std::string lockKey(const std::string& path) { return "rimo:lock:" + path; }
std::string rawKey(const std::string& alias, const std::string& path, const std::string& key) {
    return "rimo:ext:" + alias + ":" + path + ":" + key;
}
std::string rawIndex(const std::string& alias, const std::string& path) {
    return "rimo:extidx:" + alias + ":" + path;
}

std::string randomId() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 2; ++i) {
        auto v = rng();
        for (int j = 0; j < 16; ++j) s[i * 16 + j] = hex[(v >> (4 * j)) & 0xf];
    }
    return s;
}

long long toLL(const std::string& s) {
    try {
        return std::stoll(s);
    } catch (...) {
        return 0;
    }
}

// The HSET of a point's value record. The numbers are held here as text, so
// the command's views stay valid while it is sent.
struct ValueHash {
    explicit ValueHash(const StoredValue& v)
        : type(std::to_string(v.dataType)), ts(std::to_string(v.timestamp)), quality(std::to_string(v.quality)),
          loc(std::to_string(v.dataLocation)), slices(std::to_string(v.numOfSlices)),
          esize(std::to_string(v.elementSize)), ecount(std::to_string(v.elementCount)) {}

    redis::Argv Hset(const std::string& key, const StoredValue& v, std::string_view bin) const {
        return {"HSET", key, "type", type, "ts", ts, "quality", quality, "loc", loc, "trace", v.tracingContext,
                "slices", slices, "esize", esize, "ecount", ecount, "bin", bin, "text", v.text,
                "key", v.dataLocationKey};
    }

    std::string type, ts, quality, loc, slices, esize, ecount;
};

const char* kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

RedisStore::RedisStore(std::shared_ptr<redis::RedisClient> client) : client_(std::move(client)) {}

std::string RedisStore::Describe() const { return "redis " + client_->endpoint(); }

template <class F>
auto RedisStore::guarded(const char* what, const std::string& path, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const redis::RedisError& e) {
        ThrowStoreError(e, what, path);
    }
}

bool RedisStore::PointExists(const std::string& path) {
    return guarded("check", path, [&] { return client_->Checked({"EXISTS", valKey(path)}).integer() == 1; });
}

bool RedisStore::CreatePoint(const std::string& path, std::int32_t dataType) {
    return guarded("create", path, [&] {
        auto t = std::to_string(dataType);
        return client_->Checked({"HSETNX", valKey(path), "type", t}).integer() == 1;
    });
}

std::optional<std::int32_t> RedisStore::PointType(const std::string& path) {
    return guarded("read the type of", path, [&]() -> std::optional<std::int32_t> {
        auto r = client_->Checked({"HGET", valKey(path), "type"});
        if (r.isNil()) return std::nullopt;
        return static_cast<std::int32_t>(toLL(r.str()));
    });
}

void RedisStore::RemovePoint(const std::string& path) {
    guarded("remove", path, [&] { client_->Checked({"DEL", valKey(path)}); });
}

void RedisStore::WriteValue(const std::string& path, const StoredValue& v, const StoreExpiry&) {
    guarded("write", path, [&] {
        const ValueHash hash(v);
        // The reply is read with the next command of this thread (normally the
        // announcement), so store and announcement share one round trip.
        client_->Send(hash.Hset(valKey(path), v, v.bytes));
    });
}

void RedisStore::WriteDataLocation(const std::string& path, const StoredValue& v) {
    guarded("write the data location of", path, [&] {
        const ValueHash hash(v);
        client_->Checked(hash.Hset(valKey(path), v, ""));
    });
}

std::optional<StoredValue> RedisStore::ReadValue(const std::string& path) {
    return guarded("read", path, [&]() -> std::optional<StoredValue> {
        auto r = client_->Checked({"HGETALL", valKey(path)});
        if (!r.isArray() || r.size() == 0) return std::nullopt;
        StoredValue v;
        for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
            const auto k = redis::Reply::str(r.element(i));
            const auto val = redis::Reply::str(r.element(i + 1));
            if (k == "type") v.dataType = static_cast<std::int32_t>(toLL(val));
            else if (k == "ts") v.timestamp = toLL(val);
            else if (k == "quality") v.quality = static_cast<std::uint8_t>(toLL(val));
            else if (k == "loc") v.dataLocation = static_cast<std::uint8_t>(toLL(val));
            else if (k == "trace") v.tracingContext = val;
            else if (k == "slices") v.numOfSlices = toLL(val);
            else if (k == "esize") v.elementSize = static_cast<std::uint64_t>(toLL(val));
            else if (k == "ecount") v.elementCount = static_cast<std::uint64_t>(toLL(val));
            else if (k == "bin") v.bytes = val;
            else if (k == "text") v.text = val;
            else if (k == "key") v.dataLocationKey = val;
        }
        return v;
    });
}

std::int32_t RedisStore::WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                                  std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry&) {
    return guarded("write the raw value of", path, [&] {
        const std::vector<std::string> parts = SliceRawValue(bytes, sliceSetting);
        if (parts.size() > 100000) throw redis::RedisError(redis::ErrorKind::Protocol, "too many slices");
        std::vector<std::string> idx(parts.size());
        redis::Argv hset{"HSET"};
        const std::string rk = rawKey(alias, path, key);
        hset.push_back(rk);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            idx[i] = std::to_string(i);
            hset.push_back(idx[i]);
            hset.push_back(parts[i]);
        }
        const auto score = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        auto replies = client_->Pipeline({hset, {"ZADD", rawIndex(alias, path), score, key}});
        for (auto& r : replies)
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
        return static_cast<std::int32_t>(parts.size());
    });
}

void RedisStore::ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) {
    if (!policy.enabled) return;
    guarded("expire the raw values of", path, [&] {
        const std::string index = rawIndex(alias, path);
        auto old = client_->Checked({"ZRANGE", index, "0", "-2"});
        if (old.size() == 0) return;
        const auto ttl = std::to_string(policy.setting > 0 ? policy.setting : kDefaultRawTtlSeconds);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < old.size(); ++i) keys.push_back(redis::Reply::str(old.element(i)));
        std::vector<std::string> rawKeys;
        rawKeys.reserve(keys.size());
        std::vector<redis::Argv> cmds;
        for (const auto& k : keys) rawKeys.push_back(rawKey(alias, path, k));
        for (const auto& rk : rawKeys) cmds.push_back({"EXPIRE", rk, ttl});
        redis::Argv zrem{"ZREM", index};
        for (const auto& k : keys) zrem.push_back(k);
        cmds.push_back(zrem);
        for (auto& r : client_->Pipeline(cmds))
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
    });
}

std::optional<std::string> RedisStore::ReadRaw(const std::string& alias, const std::string& path,
                                               const std::string& key) {
    return guarded("read the raw value of", path, [&]() -> std::optional<std::string> {
        auto r = client_->Checked({"HGETALL", rawKey(alias, path, key)});
        if (r.size() == 0) return std::nullopt;
        std::vector<std::pair<long long, std::string>> parts;
        for (std::size_t i = 0; i + 1 < r.size(); i += 2)
            parts.emplace_back(toLL(redis::Reply::str(r.element(i))), redis::Reply::str(r.element(i + 1)));
        std::sort(parts.begin(), parts.end());
        std::string out;
        for (auto& p : parts) out += p.second;
        return out;
    });
}

std::string RedisStore::Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                             std::chrono::milliseconds lease) {
    return guarded("lock", path, [&] {
        const std::string id = randomId();
        const std::string k = lockKey(path);
        const auto px = std::to_string(std::max<long long>(1, lease.count()));
        const auto deadline = std::chrono::steady_clock::now() + acquireTimeout;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            auto r = client_->Checked({"SET", k, id, "NX", "PX", px});
            if (!r.isNil()) return id;
            if (std::chrono::steady_clock::now() + pause > deadline)
                throw kor::vux::TimeoutException("Timeout while waiting for the lock of data point " + path);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    });
}

bool RedisStore::Unlock(const std::string& path, const std::string& id) {
    return guarded("unlock", path,
                   [&] { return client_->Checked({"EVAL", kUnlockScript, "1", lockKey(path), id}).integer() == 1; });
}

void RedisStore::Publish(const std::string& channel, std::string_view bytes) {
    guarded("announce", channel, [&] { client_->Checked({"PUBLISH", channel, bytes}); });
}

void RedisStore::Ping() {
    guarded("reach", "", [&] { client_->Checked({"PING"}); });
}

}  // namespace kor::rimo
