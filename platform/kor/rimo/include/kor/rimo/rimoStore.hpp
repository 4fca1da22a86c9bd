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

// The announcement of a write: published on `channel` once the value is
// stored, never when the store refused it.
struct Announcement {
    std::string channel;
    std::string bytes;
};

// One write of a batch: a point's value with its announcement, or, with an
// empty path, only a message on a channel of its own (a creation, a
// metadata switch).
struct StoreWrite {
    std::string path;
    StoredValue value;
    std::optional<Announcement> announcement;
};

// What became of one write of a batch.
struct WriteResult {
    enum class Outcome {
        Stored,              // stored, and announced when it had an announcement
        Refused,             // the store refused the value: nothing was announced
        AnnouncementRefused, // stored, but the store refused the announcement
        Superseded           // not sent: a later write of the point in the batch was stored before it could be
    };
    Outcome outcome = Outcome::Stored;
    std::string text;   // the store's own text, for the two refusals
};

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

    // Values in the default data source. WriteValue stores the value and then,
    // when one is given, publishes its announcement; a value the store
    // refuses throws and is not announced.
    virtual void WriteValue(const std::string& path, StoredValue value, const StoreExpiry& policy,
                            std::optional<Announcement> announcement) = 0;
    virtual void WriteDataLocation(const std::string& path, const StoredValue& value) = 0;
    virtual std::optional<StoredValue> ReadValue(const std::string& path) = 0;

    // Several writes, in order, each with its own result; a refused one does
    // not stop the others. Values, announcements and messages only (no
    // expiry policy: the default data source keeps what it is given).
    virtual std::vector<WriteResult> Write(const std::vector<StoreWrite>& writes);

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

    // A message on a channel (announcements that are not a value's own).
    virtual void Publish(const std::string& channel, std::string_view bytes) = 0;

    // Whether the store answers: throws when it does not.
    virtual void Ping() = 0;

    // How many of the points are in the store.
    virtual std::size_t CountPresent(const std::vector<std::string>& paths) {
        std::size_t n = 0;
        for (const auto& p : paths) n += PointExists(p) ? 1 : 0;
        return n;
    }
};

// Channel and key names shared by both back ends and by tools.
std::string AnnouncementChannelForPath(const std::string& path);   // "rimo:ann:<path>"
std::string ChannelForType(int channelType);                       // "rimo:ch:<type>"

}  // namespace kor::rimo
