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
//
// Write-behind (a daemon's store): values and announcements are not sent by
// the writer. The writer leaves them in a table (one entry per point: its
// latest value and announcement; an older value of the same point not sent
// yet is skipped) and returns at once; a thread of the store sends what is
// in the table in one pipeline per round trip over a connection of its own,
// waiting for the replies as long as they take (PatientLink). The table is
// bounded by the number of points written; announcements on other channels
// (creations, metadata switches) keep their order behind the values written
// before them, at most MAX_PENDING_MESSAGES of them. A writer is told that
// its write failed when the store does not answer (the last exchange failed,
// or a round trip timed out): the value stays in the table and is sent when
// the store answers again. A write that the server refused is reported to
// the next writer of that point. The store remembers the last value of
// every point it wrote, so that a store that lost them gets them back
// (WriteBackValues).
#pragma once

#include <memory>

#include "kor/rimo/redisClient.hpp"
#include "kor/rimo/rimoStore.hpp"

namespace kor::rimo {

class RedisStore : public RimoStore {
public:
    // Announcements on other channels than the points' own that may wait.
    static constexpr std::size_t MAX_PENDING_MESSAGES = 10000;

    explicit RedisStore(std::shared_ptr<redis::RedisClient> client, bool writeBehind = false);
    ~RedisStore() override;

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

    bool Answering() const override;
    bool Slow() const override;
    std::chrono::milliseconds Timeout() const override;
    std::size_t CountPresent(const std::vector<std::string>& paths) override;
    void WriteBackValues() override;
    bool Flush(std::chrono::steady_clock::time_point deadline) override;
    void Kick() override;
    void Shutdown(std::chrono::steady_clock::time_point deadline) override;

    bool writesBehind() const { return behind_ != nullptr; }
    // Exchanges of the write-behind thread that reached the store.
    std::uint64_t exchanges() const;

    redis::RedisClient& client() { return *client_; }

    // Superseded raw values live this long when the policy gives no time (s).
    static constexpr std::int64_t kDefaultRawTtlSeconds = 300;

private:
    template <class F>
    auto guarded(const char* what, const std::string& path, F&& f) -> decltype(f());

    std::shared_ptr<redis::RedisClient> client_;
    struct Behind;
    std::unique_ptr<Behind> behind_;
};

}  // namespace kor::rimo
