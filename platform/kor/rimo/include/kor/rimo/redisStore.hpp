// The store on Redis.
//
// Keys (all binary-safe, sent as separate arguments):
//   rimo:val:<path>                 hash: type, ts, quality, loc, trace, slices,
//                                   esize, ecount, bin (value bytes), text
//                                   (the value as text, for people), key
//   rimo:lock:<path>                the point's lock: a random id, with a lease
//   rimo:ext:<alias>:<path>:<key>:<i>  raw value slices, with a time to live
//   rimo:extidx:<alias>:<path>      sorted set of the raw keys of a point
// Channels: rimo:ann:<path> (writes of a point), rimo:ch:<type> (creation 1,
// metadata switch 2).
#pragma once

#include <memory>

#include "kor/rimo/redisClient.hpp"
#include "kor/rimo/rimoStore.hpp"

namespace kor::rimo {

class RedisStore : public RimoStore {
public:
    explicit RedisStore(std::shared_ptr<redis::RedisClient> client);

    std::string Describe() const override;

    bool PointExists(const std::string& path) override;
    bool CreatePoint(const std::string& path, std::int32_t dataType) override;
    std::optional<std::int32_t> PointType(const std::string& path) override;
    void RemovePoint(const std::string& path) override;
    void WriteValue(const std::string& path, const StoredValue& value, const StoreExpiry& policy) override;
    void WriteDataLocation(const std::string& path, const StoredValue& value) override;
    std::optional<StoredValue> ReadValue(const std::string& path) override;
    std::int32_t WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                          std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry& policy) override;
    void ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) override;
    std::optional<std::string> ReadRaw(const std::string& alias, const std::string& path,
                                       const std::string& key) override;
    std::string Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                     std::chrono::milliseconds lease) override;
    bool Unlock(const std::string& path, const std::string& id) override;
    void Publish(const std::string& channel, std::string_view bytes) override;
    void Ping() override;

    redis::RedisClient& client() { return *client_; }

    // Superseded raw values live this long when the policy gives no time (s).
    static constexpr std::int64_t kDefaultRawTtlSeconds = 300;

private:
    template <class F>
    auto guarded(const char* what, const std::string& path, F&& f) -> decltype(f());

    std::shared_ptr<redis::RedisClient> client_;
};

}  // namespace kor::rimo
