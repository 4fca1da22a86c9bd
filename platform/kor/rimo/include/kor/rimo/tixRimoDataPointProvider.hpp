#pragma once

// A data source of live-value database points. The regular provider stands
// for the default data source; an external provider for the target named
// by a server alias. The order of the operations is the client library's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kor/vux/Uri.hpp>
#include <kor/rimo/tixRimoTypes.hpp>

namespace kor::config {
class TixDataPointMetadataBase;
}

namespace kor::rimo {

struct SerializeContext;
struct ExpirePolicy;
class TixRimoTypedDataBase;

class TixRimoDataPointProvider {
public:
    virtual ~TixRimoDataPointProvider() = default;

    // Makes the point (with the metadata's type) if absent and returns its
    // handle; a point that exists already is returned as it is.
    virtual std::shared_ptr<TixRimoTypedDataBase> CreateDataPoint(
        const kor::vux::Uri& uri, std::shared_ptr<kor::config::TixDataPointMetadataBase> metadata,
        const TixRimoDpCreateContext& context) = 0;

    // Stores a value, its time stamp, quality and tracing context, then
    // publishes the write's announcement (`message` on `channel`) once the
    // value is stored: the value and its announcement leave by this one
    // route, and a value the store refuses is not announced.
    virtual void WriteValue(const kor::vux::Uri& uri, SerializeContext& context, const ExpirePolicy& policy,
                            const std::string& channel, std::string_view message) = 0;

    // Records where a point's value lies in an external target.
    virtual void WriteDataLocation(const kor::vux::Uri& uri, SerializeContext& context) = 0;

    // Stores raw bytes under key in the external target; returns the number
    // of slices used.
    virtual std::int32_t WriteRawValue(const kor::vux::Uri& uri, const std::string& key, const char* bytes,
                                       std::size_t size, std::int64_t sliceSetting, const ExpirePolicy& policy) = 0;

    // The handle of an existing point; throws TixRimoDpUndefinedException
    // for a point that does not exist. Never returns an empty handle.
    virtual std::shared_ptr<TixRimoTypedDataBase> GetTypedDataPoint(const kor::vux::Uri& uri,
                                                                    std::optional<std::int32_t> version,
                                                                    bool useCache) = 0;

    // Lets the superseded raw values of a point expire.
    virtual void ExpireOldRawValues(const kor::vux::Uri& uri, const ExpirePolicy& policy,
                                    std::shared_ptr<void> handle) = 0;

    // Locks a point: waits up to acquireTimeoutS seconds; the lock lapses by
    // itself after leaseS seconds. Throws kor::vux::TimeoutException when the
    // lock cannot be taken; never returns an id without holding the lock.
    virtual std::string Lock(const kor::vux::Uri& uri, int acquireTimeoutS, int leaseS) = 0;

    // Releases the lock; false when the id no longer held it.
    virtual bool Unlock(const kor::vux::Uri& uri, const std::string& lockId) = 0;

    // Publishes an announcement of the point (`message` on `channel`) after
    // everything stored for it before, on the same route as its values.
    virtual void Announce(const kor::vux::Uri& uri, const std::string& channel, std::string_view message) = 0;
};

}  // namespace kor::rimo
