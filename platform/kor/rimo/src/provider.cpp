/*
 * StoreProvider puts the provider operations onto a shared store, one provider per server alias,
 * where an empty alias means the default data source. Writes turn a serialize context into a
 * stored record that also carries a readable text of the value. Point handles are kept as weak
 * references per path, so repeated look-ups share one typed data point while anyone holds it, and
 * each new handle is wired back to this provider and its announcement channel. A provider with an
 * alias throws on point creation, value writes, data locations and look-ups, but passes raw
 * values, locks and announcements on to the store. Thread-local creation records let a creation
 * started on a thread learn whether the store actually made the point.
 */
#include "provider.hpp"

#include <charconv>
#include <cstring>

#include <log4cplus/logger.h>

#include <tixRimoDataPoint.hpp>

namespace kor::rimo {

namespace {

using kor::common::TixBasicDataType;

template <typename T>
std::string numberText(const std::string& bytes) {
    // A byte count that does not match the type gives empty text instead of a read past the data.
    if (bytes.size() != sizeof(T)) return std::string();
    T v;
    std::memcpy(&v, bytes.data(), sizeof v);
    // Shortest text that reads back as the same value, whatever the locale.
    char buf[64];
    // to_chars without a format writes the shortest text that reads back exactly, and it ignores
    // the locale. A double 0.1 gives "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return std::string();
    return std::string(buf, end);
}

// The value as people read it, stored next to the bytes.
std::string valueText(std::int32_t type, const std::string& bytes) {
    switch (type) {
        case kor::common::BASIC_TYPE_BOOLEAN:
            // A boolean must be one byte, and any nonzero byte reads as "true".
            return bytes.size() == 1 ? (bytes[0] ? "true" : "false") : std::string();
        case kor::common::BASIC_TYPE_INT32: return numberText<std::int32_t>(bytes);
        case kor::common::BASIC_TYPE_INT64: return numberText<std::int64_t>(bytes);
        case kor::common::BASIC_TYPE_FLOAT: return numberText<float>(bytes);
        case kor::common::BASIC_TYPE_DOUBLE: return numberText<double>(bytes);
        // Strings are their own text. Any other type gets empty text.
        case kor::common::BASIC_TYPE_STRING: return bytes;
        default: return std::string();
    }
}

StoredValue fromContext(const SerializeContext& c) {
    // Only the metadata fields are copied here, and each caller fills in the bytes and text
    // afterwards.
    StoredValue v;
    v.dataType = static_cast<std::int32_t>(c.dataType);
    v.timestamp = c.timestamp;
    v.quality = static_cast<std::uint8_t>(c.quality);
    v.dataLocation = static_cast<std::uint8_t>(c.dataLocation);
    v.tracingContext = c.tracingContext;
    v.numOfSlices = c.numOfSlices;
    v.elementSize = c.elementSize;
    v.elementCount = c.elementCount;
    v.dataLocationKey = c.dataLocationKey;
    return v;
}

template <typename T>
std::shared_ptr<TixRimoTypedDataBase> makeHandle(TixBasicDataType type) {
    return std::make_shared<TixRimoDataPoint<T>>(type);
}

// Thread-local, so each thread sees only the creation records it started itself.
thread_local std::map<std::string, CreationRecord> creations;

}  // namespace

CreationRecord* CreationRecordFor(const std::string& path, bool create) {
    // create=true drops every record of this thread and starts an empty one for path. The returned
    // pointer stays valid until the next create or forget on the same thread. create=false only
    // looks the record up and gives null when there is none.
    if (create) {
        // A thread runs one creation at a time: the record of an earlier,
        // finished creation is no longer needed.
        creations.clear();
        creations[path] = CreationRecord{};
        return &creations[path];
    }
    auto it = creations.find(path);
    return it == creations.end() ? nullptr : &it->second;
}

void ForgetCreationRecord(const std::string& path) { creations.erase(path); }

StoreProvider::StoreProvider(std::shared_ptr<RimoStore> store, std::string alias)
    : store_(std::move(store)), alias_(std::move(alias)) {}

void StoreProvider::requireRegular(const char* operation) const {
    // An empty alias marks the regular provider, and any other alias is an external target.
    if (!alias_.empty()) {
        TIX_THROW(TixRimoException, std::string("the external target ") + alias_ + " does not support " + operation);
    }
}

void StoreProvider::Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    handles_.erase(path);
}

std::shared_ptr<TixRimoTypedDataBase> StoreProvider::handleFor(const std::string& path, std::int32_t type) {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    auto it = handles_.find(path);
    // handles_ holds weak pointers, so a handle is reused only while someone still owns it and its
    // type matches. An expired handle or one of another type is replaced by a new one.
    if (it != handles_.end()) {
        if (auto h = it->second.lock()) {
            if (static_cast<std::int32_t>(h->GetDataPointType()) == type) return h;
        }
    }
    std::shared_ptr<TixRimoTypedDataBase> h;
    const auto t = static_cast<TixBasicDataType>(type);
    switch (type) {
        case kor::common::BASIC_TYPE_INT32: h = makeHandle<int>(t); break;
        case kor::common::BASIC_TYPE_STRING: h = makeHandle<std::string>(t); break;
        case kor::common::BASIC_TYPE_BOOLEAN: h = makeHandle<bool>(t); break;
        case kor::common::BASIC_TYPE_DOUBLE: h = makeHandle<double>(t); break;
        case kor::common::BASIC_TYPE_FLOAT: h = makeHandle<float>(t); break;
        // Only these five types get a handle. Any other type throws before anything is cached.
        default:
            TIX_THROW(TixRimoStorageError, "data point " + path + " has a type this client does not handle: " +
                                               kor::common::basicDataTypeToString(t));
    }
    h->uri = kor::vux::Uri("tix.rimo:" + path);
    auto setup = [&](auto& typed) {
        // shared_from_this needs this provider to be owned by a shared_ptr, which is how the
        // factory makes it.
        typed.defaultProvider = shared_from_this();
        typed.logger = log4cplus::Logger::getInstance("kor.rimo.datapoint");
        typed.announcementChannel = AnnouncementChannelForPath(path);
    };
    // This switch has the same five cases as the one above, so each cast is to the type just made.
    switch (type) {
        case kor::common::BASIC_TYPE_INT32: setup(static_cast<TixRimoDataPoint<int>&>(*h)); break;
        case kor::common::BASIC_TYPE_STRING: setup(static_cast<TixRimoDataPoint<std::string>&>(*h)); break;
        case kor::common::BASIC_TYPE_BOOLEAN: setup(static_cast<TixRimoDataPoint<bool>&>(*h)); break;
        case kor::common::BASIC_TYPE_DOUBLE: setup(static_cast<TixRimoDataPoint<double>&>(*h)); break;
        case kor::common::BASIC_TYPE_FLOAT: setup(static_cast<TixRimoDataPoint<float>&>(*h)); break;
        default: break;
    }
    // The whole call runs under handlesMutex_, so the handle is set up completely before another
    // look-up can find it.
    handles_[path] = h;
    return h;
}

std::shared_ptr<TixRimoTypedDataBase> StoreProvider::CreateDataPoint(
    const kor::vux::Uri& uri, std::shared_ptr<kor::config::TixDataPointMetadataBase> metadata,
    const TixRimoDpCreateContext&) {
    // An external provider throws here, before the store is touched.
    requireRegular("point creation");
    if (!metadata) {
        TIX_THROW(TixRimoStorageError, "no metadata to create data point " + uri.string());
    }
    const std::string path(uri.path());
    const auto type = static_cast<std::int32_t>(metadata->getType());
    const bool created = store_->CreatePoint(path, type);
    // CreatePoint returns false for an existing point. The record is marked only when this call
    // really made the point and this thread has started a creation record.
    if (created) {
        if (auto* record = CreationRecordFor(path, false)) record->pointCreated = true;
    }
    auto stored = store_->PointType(path);
    // The handle takes the stored type, so an existing point keeps its own type even if the
    // metadata says otherwise. The metadata's type is used only when the store reports none.
    auto handle = handleFor(path, stored ? *stored : type);
    // The new handle starts with the creator's (checked) metadata, so that
    // the point's first writes are checked against it.
    auto seed = [&](auto* typed) {
        using H = std::remove_pointer_t<decltype(typed)>;
        using M = typename H::Metadata;
        if (!typed) return;
        auto md = std::dynamic_pointer_cast<M>(metadata);
        std::lock_guard<std::mutex> lock(typed->cacheMutex);
        if (md && !typed->cachedMetadata) typed->cachedMetadata = md;
    };
    // Only the cast matching the handle's type is non-null. Metadata is stored only when it is of
    // that type's Metadata class and the handle has no metadata yet, so an existing handle keeps
    // what it has.
    seed(dynamic_cast<TixRimoDataPoint<int>*>(handle.get()));
    seed(dynamic_cast<TixRimoDataPoint<std::string>*>(handle.get()));
    seed(dynamic_cast<TixRimoDataPoint<bool>*>(handle.get()));
    seed(dynamic_cast<TixRimoDataPoint<double>*>(handle.get()));
    seed(dynamic_cast<TixRimoDataPoint<float>*>(handle.get()));
    return handle;
}

void StoreProvider::WriteValue(const kor::vux::Uri& uri, SerializeContext& context, const ExpirePolicy& policy,
                               const std::string& channel, std::string_view message) {
    requireRegular("value writes");
    StoredValue v = fromContext(context);
    // A null value buffer leaves the bytes empty, and the text is derived from the type and the
    // bytes.
    if (context.valueBuffer) v.bytes.assign(context.valueBuffer->getBuffer(), context.valueBuffer->getSize());
    v.text = valueText(v.dataType, v.bytes);
    // The value and its announcement go to the store in one call, so the store publishes only
    // after the value has been stored.
    store_->WriteValue(std::string(uri.path()), std::move(v), StoreExpiry{policy.enabled, policy.setting},
                       Announcement{channel, std::string(message)});
}

void StoreProvider::WriteDataLocation(const kor::vux::Uri& uri, SerializeContext& context) {
    requireRegular("data locations");
    StoredValue v = fromContext(context);
    // A data location record carries its key as its text.
    v.text = context.dataLocationKey;
    store_->WriteDataLocation(std::string(uri.path()), v);
}

std::int32_t StoreProvider::WriteRawValue(const kor::vux::Uri& uri, const std::string& key, const char* bytes,
                                          std::size_t size, std::int64_t sliceSetting, const ExpirePolicy& policy) {
    // The regular provider files raw values under the target name "default".
    const std::string target = alias_.empty() ? std::string("default") : alias_;
    return store_->WriteRaw(target, std::string(uri.path()), key,
                            std::string_view(bytes ? bytes : "", bytes ? size : 0), sliceSetting,
                            StoreExpiry{policy.enabled, policy.setting});
}

std::shared_ptr<TixRimoTypedDataBase> StoreProvider::GetTypedDataPoint(const kor::vux::Uri& uri,
                                                                       std::optional<std::int32_t>, bool useCache) {
    requireRegular("point look-ups");
    const std::string path(uri.path());
    // With useCache, a live handle is returned without asking the store, and the version argument
    // is never used.
    if (useCache) {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        auto it = handles_.find(path);
        if (it != handles_.end()) {
            if (auto h = it->second.lock()) return h;
        }
    }
    // Otherwise the store's type decides, and a point unknown to the store throws. handleFor may
    // still hand back an existing handle of that type.
    auto type = store_->PointType(path);
    if (!type) {
        TIX_THROW(TixRimoDpUndefinedException, uri.string());
    }
    return handleFor(path, *type);
}

void StoreProvider::ExpireOldRawValues(const kor::vux::Uri& uri, const ExpirePolicy& policy, std::shared_ptr<void>) {
    const std::string target = alias_.empty() ? std::string("default") : alias_;
    // The handle argument is not used, and the policy is only copied into the store's expiry form.
    store_->ExpireOldRaw(target, std::string(uri.path()), StoreExpiry{policy.enabled, policy.setting});
}

std::string StoreProvider::Lock(const kor::vux::Uri& uri, int acquireTimeoutS, int leaseS) {
    // Whole seconds are converted to the store's chrono durations.
    return store_->Lock(std::string(uri.path()), std::chrono::seconds(acquireTimeoutS), std::chrono::seconds(leaseS));
}

bool StoreProvider::Unlock(const kor::vux::Uri& uri, const std::string& lockId) {
    return store_->Unlock(std::string(uri.path()), lockId);
}

void StoreProvider::Announce(const kor::vux::Uri&, const std::string& channel, std::string_view message) {
    // The uri is not used, and the message is published on the store this provider shares with
    // every other provider made with the same store.
    store_->Publish(channel, message);
}

}  // namespace kor::rimo
