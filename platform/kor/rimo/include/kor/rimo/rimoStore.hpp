// The storage behind the data point providers: one interface, two back ends
// (Redis for the daemons, memory for unit tests). Paths are point paths
// ("/kor/gan/trackest/mon/state"); the store adds its own key prefixes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kor::rimo {

// One stored value of a point: what a write leaves in the default data
// source (a value, or the location of a value held in an external target).
struct StoredValue {
    std::int32_t dataType = 0;        // basic data type code
    std::int64_t timestamp = 0;       // as given by the writer
    std::uint8_t quality = 0;         // TixRimoDpQuality code
    std::uint8_t dataLocation = 0;    // 0 default data source, 1 external target
    std::string tracingContext;
    std::int64_t numOfSlices = 0;
    std::uint64_t elementSize = 0;
    std::uint64_t elementCount = 0;
    std::string bytes;                // the value's bytes, host order (location 0)
    std::string dataLocationKey;      // where the value lies (location 1)
    std::string text;                 // the value as text, for people and tools
};

// Expiry of raw values in an external target: enabled, and a time to live
// in seconds (0: the store's default for superseded raw values).
struct StoreExpiry {
    bool enabled = false;
    std::int64_t setting = 0;
};

// The slices a raw value is stored in: pieces of sliceSetting bytes (the
// last one shorter), or one piece when sliceSetting is not positive or the
// value is empty. Both stores slice alike, so a write reports the same
// slice count on either.
inline std::vector<std::string> SliceRawValue(std::string_view bytes, std::int64_t sliceSetting) {
    std::vector<std::string> slices;
    const std::size_t slice = sliceSetting > 0 ? static_cast<std::size_t>(sliceSetting) : bytes.size();
    if (bytes.empty() || slice == 0) {
        slices.emplace_back(bytes);
    } else {
        for (std::size_t off = 0; off < bytes.size(); off += slice) slices.emplace_back(bytes.substr(off, slice));
    }
    return slices;
}

class RimoStore {
public:
    virtual ~RimoStore() = default;

    // "memory" or "redis host:port", for messages.
    virtual std::string Describe() const = 0;

    // Point records. CreatePoint stores the point's type only if the point is
    // absent and says whether this call created it.
    virtual bool PointExists(const std::string& path) = 0;
    virtual bool CreatePoint(const std::string& path, std::int32_t dataType) = 0;
    virtual std::optional<std::int32_t> PointType(const std::string& path) = 0;
    virtual void RemovePoint(const std::string& path) = 0;

    // Values in the default data source.
    virtual void WriteValue(const std::string& path, const StoredValue& value, const StoreExpiry& policy) = 0;
    virtual void WriteDataLocation(const std::string& path, const StoredValue& value) = 0;
    virtual std::optional<StoredValue> ReadValue(const std::string& path) = 0;

    // Raw values in the external target named by alias. Returns the number
    // of slices used.
    virtual std::int32_t WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                                  std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry& policy) = 0;
    virtual void ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) = 0;
    // The raw value under key, slices joined; nullopt when absent.
    virtual std::optional<std::string> ReadRaw(const std::string& alias, const std::string& path,
                                               const std::string& key) = 0;

    // A lock on a point. Waits up to acquireTimeout; the lock lapses by
    // itself after lease. Throws kor::vux::TimeoutException when the lock
    // cannot be taken in time: it never returns an id without holding it.
    virtual std::string Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                             std::chrono::milliseconds lease) = 0;
    // Releases the lock if id still holds it; false otherwise.
    virtual bool Unlock(const std::string& path, const std::string& id) = 0;

    // Announcements.
    virtual void Publish(const std::string& channel, std::string_view bytes) = 0;

    // Liveness check (a round trip for Redis).
    virtual void Ping() = 0;

    // ---- what a daemon keeps in the store (the keeper of its records)

    // Whether the store answers now, as far as this process knows (no round
    // trip). False after a write-behind exchange failed or a command timed
    // out, until the store answers again.
    virtual bool Answering() const { return true; }
    // Whether round trips are slow now (see redisClient.hpp): a caller
    // should not wait for more of them than it must.
    virtual bool Slow() const { return false; }
    // The time-out of one round trip.
    virtual std::chrono::milliseconds Timeout() const { return std::chrono::milliseconds(2000); }
    // How many of the points are in the store (one round trip for Redis).
    virtual std::size_t CountPresent(const std::vector<std::string>& paths) {
        std::size_t n = 0;
        for (const auto& p : paths) n += PointExists(p) ? 1 : 0;
        return n;
    }
    // Writes the last value of every point that this process wrote again
    // (a store that lost them). Nothing for a store that cannot lose data.
    virtual void WriteBackValues() {}
    // Waits until every write made before the call has reached the store,
    // at most until `deadline`; true when it has.
    virtual bool Flush(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
    // Writes that wait for the end of a batch (WriteBatch) may go now.
    virtual void Kick() {}
    // Ends the store's own threads, after writing what is pending until
    // `deadline`. Later writes are made at once (no write-behind).
    virtual void Shutdown(std::chrono::steady_clock::time_point /*deadline*/) {}
};

// Channel and key names shared by both back ends and by tools.
std::string AnnouncementChannelForPath(const std::string& path);   // "rimo:ann:<path>"
std::string ChannelForType(int channelType);                       // "rimo:ch:<type>"

}  // namespace kor::rimo
