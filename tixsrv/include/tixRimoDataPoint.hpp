/*
 * Declares a polymorphic base for point handles and a class template of handles, one instantiation
 * per value type T. Each handle lazily loads its configuration description and typed metadata from
 * the config service and caches both under cacheMutex. RunConfigLookUp maps look-up failures to
 * this library's exceptions. WriteValue holds writeMutex while it checks the value, serializes it
 * into a SerializeContext and routes it: a non-empty server alias sends it to WriteValueToExt, an
 * empty one to StoreAndAnnounce on the default provider. SetMetadata validates a new metadata
 * instance, rewrites the stored description and swaps it into the cache.
 */
#pragma once

// The typed handle of a live-value database point and its operations: the
// cached metadata and description look-ups, the value write, the write to
// an external target and the metadata switch.
//
// Handles are made only by the client library's providers; this code holds
// them through shared references. Lock order inside a handle: writeMutex,
// then cacheMutex or the settings' mutex; never the reverse.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixConfigException.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <kor/rimo/tixRimoDataPointProvider.hpp>
#include <kor/rimo/tixRimoSerializationUtil.hpp>
#include <kor/rimo/tixRimoTypes.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/VuxException.hpp>

#include <mdRimoUtil.hpp>
#include <serializeContext.hpp>
#include <tixRimoException.hpp>
#include <tixRimoGlobal.hpp>
#include <tixRimoUtil.hpp>

namespace kor::rimo {

// Polymorphic base of every handle.
class TixRimoTypedDataBase {
public:
    // Derived handles return the type given to their constructor.
    virtual kor::common::TixBasicDataType GetDataPointType() const = 0;
    // Virtual so a handle can be deleted through a base pointer.
    virtual ~TixRimoTypedDataBase() = default;

    // The point's address. It names the point to the providers for store, lock, unlock and
    // announce, and its path forms the configuration URI.
    kor::vux::Uri uri;
    kor::vux::Uri requestedUri;

    // requestedUri is written by every look-up that finds the point; the
    // provider hands one handle to every caller, so two threads may look the
    // same point up at once.
    void SetRequestedUri(const kor::vux::Uri& requested) {
        std::lock_guard<std::mutex> lock(requestedUriMutex_);
        requestedUri = requested;
    }
    // Returns a copy taken under the mutex, so the caller never sees a half-assigned URI.
    kor::vux::Uri GetRequestedUri() const {
        std::lock_guard<std::mutex> lock(requestedUriMutex_);
        return requestedUri;
    }

private:
    // Mutable so that the const GetRequestedUri can lock it.
    mutable std::mutex requestedUriMutex_;
};

// A handle for a point whose values have C++ type T. Metadata is the MdRimo<T> class, and a
// metadata object of any other class is rejected on look-up and on switch.
template <typename T>
class TixRimoDataPoint : public TixRimoTypedDataBase, public std::enable_shared_from_this<TixRimoDataPoint<T>> {
public:
    using Metadata = kor::config::classes::meta::MdRimo<T>;
    using Info = kor::config::classes::TixRimoDataPointInfo;

    // Must be set before any write, since every write path dereferences it without a check.
    std::shared_ptr<TixRimoDataPointProvider> defaultProvider;
    // Mutable because the const GetMetadata fills it. Guarded by cacheMutex. SetMetadata replaces
    // it with a checked copy.
    mutable std::shared_ptr<Metadata> cachedMetadata;
    log4cplus::Logger logger;
    // Filled on the first successful GetDataPointInfo and returned on later calls. Guarded by
    // cacheMutex.
    std::shared_ptr<Info> cachedDataPointInfo;
    // When true, WriteValue skips the permission and constraint checks and takes the path without
    // quality evaluation. It is cleared when a write completes and when a write finds no value;
    // other failures leave it as it was.
    std::atomic<bool> skipChecksOnce{false};
    // Makes writes on one handle run one at a time, remote calls included, and guards the derived
    // fields below.
    std::mutex writeMutex;
    // Held across the config look-up, so threads that ask at the same moment for an empty cache
    // wait for one fetch instead of each fetching.
    mutable std::mutex cacheMutex;
    // Passed to the provider with each announcement, in StoreAndAnnounce and in WriteValueToExt.
    std::string announcementChannel;

    // Made by the client library, which then sets uri, defaultProvider,
    // logger and announcementChannel.
    explicit TixRimoDataPoint(kor::common::TixBasicDataType type) : type_(type) {}
    // A handle holds mutexes and an atomic, and it is shared through shared_ptr instead of being
    // copied.
    TixRimoDataPoint(const TixRimoDataPoint&) = delete;
    TixRimoDataPoint& operator=(const TixRimoDataPoint&) = delete;
    ~TixRimoDataPoint() override = default;

    kor::common::TixBasicDataType GetDataPointType() const override { return type_; }

    // A non-null serverAliasOverride replaces the alias from the description, even when it points
    // to an empty string. An empty override routes the write to the default data source.
    void WriteValue(const T& value, std::int64_t timestamp, TixRimoDpQuality quality, bool notificationOnly,
                    const std::string* serverAliasOverride = nullptr);

    // key names the raw value at the external target and is combined with serverAlias into the
    // location key that the default data source records.
    void WriteValueToExt(const std::string& serverAlias, const std::string& key, SerializeContext& context,
                         bool notificationOnly, const ExpirePolicy& policy);

    // Returns the cached description, or fetches it and caches it when it is not null.
    std::shared_ptr<Info> GetDataPointInfo();
    std::shared_ptr<Metadata> GetMetadata() const;

    // Throws if the named metadata has another class or value type than the current one, or if its
    // formula fails the cycle checks.
    void SetMetadata(const std::string& metadataInstanceName);

private:
    // Throws when writes are disabled or when formula checks are on and the metadata carries a
    // formula.
    void CheckWritePermission(TixRimoDpQuality quality);
    // Maps a bounds failure from metadata validation to TixRimoDpConstraintsException.
    void CheckConstraints(const T& value);
    // Returns an empty string when the metadata has no quality expression. An empty result selects
    // the write path without quality evaluation.
    std::string GetQualityExpression();
    void WriteValueWithoutCalcNodeEvaluation(const std::string& serverAlias, SerializeContext& context,
                                             bool notificationOnly);
    void WriteValueWithCalcNodeEvaluation(const std::string& serverAlias, SerializeContext& context,
                                          bool notificationOnly);
    // Stores the value and announces it, through the default data source.
    void StoreAndAnnounce(SerializeContext& context, const ExpirePolicy& policy, bool notificationOnly,
                          TixRimoPublishMessageType valueType);
    // The serialized announcement of a write: the value, or a notification.
    std::unique_ptr<epics::pvData::ByteBuffer> SerializeAnnouncement(const SerializeContext& context,
                                                                     bool notificationOnly,
                                                                     TixRimoPublishMessageType valueType);
    // The configuration prefix and the point path are joined with no separator added. For example,
    // prefix P and path "/a/b" give P followed by "/a/b".
    std::string ConfigUriText() const {
        return TixRimoGlobal::GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal() +
               std::string(uri.path());
    }
    // Reads the point's description from the configuration service, uncached.
    std::shared_ptr<Info> FetchDataPointInfo() const;
    // Runs lookUp, a configuration-service look-up for this point, and turns
    // its failures into this library's exceptions, stamped with `function`;
    // `item` names what was looked up in the time-out text.
    template <typename F>
    auto RunConfigLookUp(const char* function, const char* item, F&& lookUp) const -> decltype(lookUp());

    // What the write path derives from the cached description and metadata,
    // kept with the object it came from (guarded by writeMutex): the fields
    // are read once per cached object instead of once per write.
    bool NotificationOnlyFromDescription();
    // Throws TixRimoDpUndefinedException when the point has no description. A description without
    // an alias yields an empty string.
    std::string ServerAliasFromDescription();
    // The description object that derivedAlias_ and derivedNotificationOnly_ were read from. It is
    // compared by pointer with the cached one.
    std::shared_ptr<Info> derivedInfo_;
    std::string derivedAlias_;
    bool derivedNotificationOnly_ = false;
    // The metadata object that the two quality fields below were read from. A new cached object,
    // for example after SetMetadata, makes them be read again.
    std::shared_ptr<Metadata> derivedMetadata_;
    bool derivedQualityMissing_ = false;
    std::string derivedQualityExpression_;

    // Const, so the type reported by GetDataPointType cannot change after construction.
    const kor::common::TixBasicDataType type_;
};

// ------------------------------------------------------------------ look-ups

template <typename T>
std::shared_ptr<typename TixRimoDataPoint<T>::Info> TixRimoDataPoint<T>::FetchDataPointInfo() const {
    // Built on every call. Nothing here consults the caches.
    const kor::vux::Uri configUri(ConfigUriText());
    LOG4CPLUS_TRACE(logger, "Retrieving configuration data  " << configUri.string()
                                                               << " for data point uri: " << uri.string());
    return kor::config::TixConfigClient::GetConfigData<Info>(configUri, -1);
}

template <typename T>
template <typename F>
auto TixRimoDataPoint<T>::RunConfigLookUp(const char* function, const char* item, F&& lookUp) const
    -> decltype(lookUp()) {
    int ignored = 0;
    // The handlers are tried top to bottom, so a specific exception must stay above any base it
    // derives from. std::exception comes last and catches what the others miss; anything not
    // derived from it passes through unchanged.
    try {
        return lookUp();
    } catch (const kor::config::TixPathNotFound& e) {
        LOG4CPLUS_DEBUG(logger, "Configuration not found: " << e.what());
        throw ::error::kor::details::CreateExceptionObject<TixRimoDpUndefinedException, int>(
            ignored, __FILE__, __LINE__, function, uri.string());
    } catch (const kor::config::TixConfigException& e) {
        const std::string text = std::string("Unexpected config exception occurred: ") + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        throw ::error::kor::details::CreateExceptionObject<TixRimoStorageError, int>(ignored, __FILE__, __LINE__,
                                                                                     function, text);
    } catch (const kor::vux::TimeoutException&) {
        const std::string text = std::string("Timeout while trying to connect to config server and retrieving ") +
                                 item + " for " + uri.string() + " .Check the config service settings";
        LOG4CPLUS_DEBUG(logger, text);
        throw ::error::kor::details::CreateExceptionObject<TixRimoTimeoutException, int>(ignored, __FILE__, __LINE__,
                                                                                         function, text);
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown error occurred ") + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        throw ::error::kor::details::CreateExceptionObject<TixRimoStorageError, int>(ignored, __FILE__, __LINE__,
                                                                                     function, text);
    }
}

template <typename T>
std::shared_ptr<typename TixRimoDataPoint<T>::Info> TixRimoDataPoint<T>::GetDataPointInfo() {
    // The lock is held through the fetch. A failed fetch leaves the cache empty, so the next call
    // tries again.
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cachedDataPointInfo) {
        return cachedDataPointInfo;
    }
    // If the fetch returns null, the null is stored and returned, and the next call fetches again
    // because the cache test fails.
    return RunConfigLookUp(__func__, "data point info", [this] {
        cachedDataPointInfo = FetchDataPointInfo();
        return cachedDataPointInfo;
    });
}

template <typename T>
std::shared_ptr<typename TixRimoDataPoint<T>::Metadata> TixRimoDataPoint<T>::GetMetadata() const {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cachedMetadata) {
        return cachedMetadata;
    }
    // Copied before the lambda, because __func__ inside the lambda body would name the lambda's
    // call operator and not GetMetadata.
    const char* const function = __func__;
    return RunConfigLookUp(function, "configuration", [this, function] {
        // Reads the description anew instead of through GetDataPointInfo, and does not fill
        // cachedDataPointInfo.
        auto info = FetchDataPointInfo();
        std::shared_ptr<Metadata> metadata;
        // A missing or foreign description names no metadata: it is reported
        // like metadata of the wrong class.
        if (info) {
            LOG4CPLUS_TRACE(logger, "Retrieving metadata " << info->get_metaDataInstanceName()
                                                           << " for data point uri: " << uri.string());
            const std::string name = info->get_metaDataInstanceName();
            const std::string storage = TixRimoGlobal::GetTargetConfigStorage();
            // The cast yields null when the retrieved metadata is of another MdRimo type, for
            // example metadata of double on an int handle, or when the retrieval returned null.
            metadata = std::dynamic_pointer_cast<Metadata>(
                kor::config::TixConfigClient::RetrieveMetadata(storage, name, -1));
        }
        if (!metadata) {
            LOG4CPLUS_ERROR(logger, "Casting meta data to the correct type failed for data point: " << uri.string());
            int ignored = 0;
            throw ::error::kor::details::CreateExceptionObject<TixRimoInvalidTypeException, int>(
                ignored, __FILE__, __LINE__, function, std::string());
        }
        // Only metadata of the right class is cached. Every failure above leaves the cache empty
        // for a later retry.
        cachedMetadata = metadata;
        return cachedMetadata;
    });
}

// ------------------------------------------------------------------ write

template <typename T>
void TixRimoDataPoint<T>::WriteValue(const T& value, std::int64_t timestamp, TixRimoDpQuality quality,
                                     bool notificationOnly, const std::string* serverAliasOverride) {
    // Held to the end of the write, including the external write, the lock and the announcement.
    std::lock_guard<std::mutex> lock(writeMutex);
    LOG4CPLUS_TRACE(logger, "Writing value for data point uri: " << uri.string());

    TixRimoGlobal& global = TixRimoGlobal::GetGlobalFactory();
    // Checked before any look-up, and skipChecksOnce does not bypass it.
    if (!global.writeEnabled.load(std::memory_order_relaxed)) {
        TIX_THROW(TixRimoWriteDisabledException, std::string());
    }
    // The flag is read again before each check. Setting it skips the permission and constraint
    // checks together.
    if (!skipChecksOnce.load()) {
        CheckWritePermission(quality);
    }
    if (!skipChecksOnce.load()) {
        CheckConstraints(value);
    }

    // The data type given here is a placeholder. It is replaced by the metadata type below, before
    // anything is serialized.
    SerializeContext context(kor::common::TixBasicDataType(11), timestamp, quality, ValueBytes<T>::size(value));
    context.SetValueBuffer(ValueBytes<T>::data(value), ValueBytes<T>::size(value));
    // Throws only when the value has bytes but no buffer came out of them. A value of zero element
    // size passes with no buffer. The flag is cleared first, so the next write is checked again.
    if ((!context.valueBuffer || context.valueBuffer->getBuffer() == nullptr) && context.elementSize != 0) {
        LOG4CPLUS_ERROR(logger, "There is no value to write for data point uri: " << uri.string());
        skipChecksOnce.store(false);
        TIX_THROW(TixRimoDpConstraintsException, uri.string() + ": no value to write");
    }

    // Read before the alias. Its exceptions end the write before any routing.
    const std::string qualityExpression = GetQualityExpression();

    // Called even when an override is given, so a point without a description fails here whatever
    // the override says.
    std::string serverAlias = ServerAliasFromDescription();
    LOG4CPLUS_TRACE(logger, "Server alias is " << serverAlias << " and was overridden: "
                                               << (serverAliasOverride != nullptr ? "1" : "0")
                                               << " for data point uri: " << uri.string());
    if (serverAliasOverride != nullptr) {
        serverAlias = *serverAliasOverride;
    }

    // May fetch metadata if the cache is empty. The message type is taken from the metadata, not
    // from T.
    context.dataType = GetMetadata()->getType();

    // An empty expression, or a set flag, takes the plain path. A non-empty expression with the
    // flag clear takes the path that requests quality evaluation. A route chosen for an alias goes
    // external on either path.
    if (qualityExpression.empty() || skipChecksOnce.load()) {
        WriteValueWithoutCalcNodeEvaluation(serverAlias, context, notificationOnly);
    } else {
        WriteValueWithCalcNodeEvaluation(serverAlias, context, notificationOnly);
    }
    // Reached only when no earlier step threw.
    skipChecksOnce.store(false);
}

template <typename T>
void TixRimoDataPoint<T>::CheckWritePermission(TixRimoDpQuality /*quality*/) {
    TixRimoGlobal& global = TixRimoGlobal::GetGlobalFactory();
    if (!global.writeEnabled.load(std::memory_order_relaxed)) {
        TIX_THROW(TixRimoWriteDisabledException);
    }
    // With formula checks off, writes are permitted without looking at the metadata.
    if (!global.formulaCheckEnabled.load(std::memory_order_relaxed)) {
        return;
    }
    std::string formula;
    try {
        // The metadata comes from GetMetadata, whose own failures are already mapped by
        // RunConfigLookUp before they reach these handlers.
        formula = GetMetadata()->get_formula();
    } catch (const kor::config::TixPathNotFound&) {
        LOG4CPLUS_DEBUG(logger, "Could not obtain formula from meta data for data point uri: "
                                    << uri.string() << ". Formula is considered empty.");
        formula.clear();
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown error occurred ") + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoException, text);
    }
    // Any non-empty formula refuses the write, whatever the value or quality.
    if (!formula.empty()) {
        TIX_THROW(TixRimoIllegalOperationException);
    }
}

template <typename T>
void TixRimoDataPoint<T>::CheckConstraints(const T& value) {
    // Outside the try, so look-up failures keep their own exception types. Only failures from
    // validate are mapped below; any other exception from validate passes through.
    auto metadata = GetMetadata();
    try {
        metadata->validate(value);
    } catch (const kor::config::TixConfigLimitOutOfBoundsException&) {
        TIX_THROW(TixRimoDpConstraintsException, uri.string());
    } catch (const kor::config::TixConfigException& e) {
        const std::string text = std::string("Unexpected config exception occurred: ") + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoException, text);
    }
}

template <typename T>
std::string TixRimoDataPoint<T>::GetQualityExpression() {
    try {
        auto metadata = GetMetadata();
        // Pointer identity, not content: the quality fields are read again only when the cache
        // holds another metadata object.
        if (derivedMetadata_ != metadata) {
            // Cleared first so that a throw while reading leaves no matching pointer, and the next
            // call reads again instead of using half-updated fields.
            derivedMetadata_.reset();
            // Null when the record is not a node container. Then the key is not checked and
            // getValueInternal is asked, with an empty default.
            const auto* container = dynamic_cast<const kor::config::TixNodeContainer*>(metadata->configRecord.get());
            // The expression counts as missing when there is no record at all, or when the
            // container has no such key.
            if (!metadata->configRecord || (container && container->dataPoints.count("qualityExpression") == 0)) {
                derivedQualityMissing_ = true;
                derivedQualityExpression_.clear();
            } else {
                derivedQualityExpression_ =
                    metadata->configRecord->template getValueInternal<std::string>("qualityExpression", std::string());
                derivedQualityMissing_ = false;
            }
            derivedMetadata_ = metadata;
        }
        // A missing expression and a TixPathNotFound both fall through to the debug line and
        // return an empty string, the same result as an empty expression.
        if (!derivedQualityMissing_) {
            return derivedQualityExpression_;
        }
    } catch (const kor::config::TixPathNotFound&) {
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown error occurred ") + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        // Other failures, including those from GetMetadata, become TixRimoException with the
        // original message.
        TIX_THROW(TixRimoException, text);
    }
    LOG4CPLUS_DEBUG(logger, "Could not obtain quality expression from meta data for data point uri: "
                                << uri.string() << ". Will be empty");
    return std::string();
}

template <typename T>
std::string TixRimoDataPoint<T>::ServerAliasFromDescription() {
    // Null only when the last fetch returned null, since a non-null result would have been cached.
    auto info = GetDataPointInfo();
    if (!info) {
        TIX_THROW(TixRimoDpUndefinedException, uri.string());
    }
    // As with the quality fields, the fields are read again only when the cached description
    // object changes, and the reset makes a failed read be redone.
    if (derivedInfo_ != info) {
        derivedInfo_.reset();
        try {
            derivedAlias_ = info->get_serverAlias();
        } catch (const kor::config::TixPathNotFound&) {
            derivedAlias_.clear();
        }
        derivedNotificationOnly_ = info->get_isSubscriptionNotificationOnly();
        derivedInfo_ = info;
    }
    return derivedAlias_;
}

template <typename T>
bool TixRimoDataPoint<T>::NotificationOnlyFromDescription() {
    // Called for its refresh of the derived fields; the alias it returns is not needed here.
    ServerAliasFromDescription();
    return derivedNotificationOnly_;
}

template <typename T>
void TixRimoDataPoint<T>::WriteValueWithoutCalcNodeEvaluation(const std::string& serverAlias,
                                                              SerializeContext& context, bool notificationOnly) {
    LOG4CPLUS_TRACE(logger, "Writing value for data point uri: " << uri.string()
                                                                 << " with NO calc node quality evaluation");
    ExpirePolicy policy;
    // On this path expiry is enabled with the global raw setting, both for the external target and
    // for the default source.
    policy.enabled = true;
    policy.setting = TixRimoGlobal::GetGlobalFactory().GetRawExpireSetting();
    if (!serverAlias.empty()) {
        // A fresh UUID for each write, so every raw value is stored under its own key.
        WriteValueToExt(serverAlias, TixRimoUtil::NewUUID(), context, notificationOnly, policy);
        return;
    }
    StoreAndAnnounce(context, policy, notificationOnly, TixRimoPublishMessageType::Value);
}

template <typename T>
void TixRimoDataPoint<T>::WriteValueWithCalcNodeEvaluation(const std::string& serverAlias,
                                                           SerializeContext& context, bool notificationOnly) {
    LOG4CPLUS_TRACE(logger, "Writing value for data point uri: " << uri.string()
                                                                 << " WITH calc node quality evaluation");
    ExpirePolicy policy;
    // Expiry stays disabled, with setting 0, when the value goes to the default source. Only an
    // external write gets the raw expire setting.
    policy.enabled = false;
    policy.setting = 0;
    if (!serverAlias.empty()) {
        policy.enabled = true;
        policy.setting = TixRimoGlobal::GetGlobalFactory().GetRawExpireSetting();
        WriteValueToExt(serverAlias, TixRimoUtil::NewUUID(), context, notificationOnly, policy);
        return;
    }
    StoreAndAnnounce(context, policy, notificationOnly, TixRimoPublishMessageType::ValueWithQualityEvaluation);
}

template <typename T>
void TixRimoDataPoint<T>::StoreAndAnnounce(SerializeContext& context, const ExpirePolicy& policy,
                                           bool notificationOnly, TixRimoPublishMessageType valueType) {
    LOG4CPLUS_TRACE(logger, "Writing value for data point uri: " << uri.string() << " to default data source");
    std::string tracing = TixRimoUtil::CreateChildSpanContextIfActiveSpan("rimoClientCpp", "RIMO::write",
                                                                         std::string(uri.path()));
    // Without an active span the context keeps an empty tracing string; the write goes on.
    if (tracing.empty()) {
        LOG4CPLUS_TRACE(logger, "No tracing context was created for data point uri: " << uri.string());
    }
    context.tracingContext = tracing;
    context.dataLocation = TixRimoDataLocation::DefaultDataSource;
    // The announcement is made before the value is handed over: the
    // provider stores the value and announces it by one route, and only once
    // the store took the value.
    const auto announcement = SerializeAnnouncement(context, notificationOnly, valueType);
    // The view points into the announcement buffer, which is freed when this function returns, so
    // the provider must use or copy it during the call.
    defaultProvider->WriteValue(uri, context, policy, announcementChannel,
                                std::string_view(announcement->getBuffer(), announcement->getSize()));
}

template <typename T>
std::unique_ptr<epics::pvData::ByteBuffer> TixRimoDataPoint<T>::SerializeAnnouncement(
    const SerializeContext& context, bool notificationOnly, TixRimoPublishMessageType valueType) {
    // Either the caller or the description can turn the announcement into a notification.
    const bool notify = notificationOnly || NotificationOnlyFromDescription();
    std::unique_ptr<epics::pvData::ByteBuffer> buffer;
    if (!notify) {
        LOG4CPLUS_TRACE(logger, "Publishing data point value for data point uri: "
                                    << uri.string() << " to announcement channel: " << uri.string());
        // The full value is serialized from the context and then stamped with the caller's message
        // type, plain value or value with quality evaluation.
        buffer = TixRimoSerializationUtil::SerializeDp(context);
        if (!buffer) {
            TIX_THROW(TixRimoStorageError, "no serialized message for data point " + uri.string());
        }
        TixRimoSerializationUtil::SerializePublishMessage(valueType, *buffer);
    } else {
        LOG4CPLUS_TRACE(logger, "Publishing data point value NOTIFICATION for data point uri: "
                                    << uri.string() << " to announcement channel: " << uri.string());
        // A notification carries one static zero byte in place of the value. Subscribers get the
        // type, timestamp, quality, location and tracing context, but not the value. Being static,
        // the byte stays valid however long the serializer keeps its pointer.
        static const char zero = 0;
        buffer = TixRimoSerializationUtil::SerializeDp(context.dataType, &zero, 1, 1, context.timestamp,
                                                       context.quality, context.dataLocation,
                                                       context.tracingContext);
        if (!buffer) {
            TIX_THROW(TixRimoStorageError, "no serialized message for data point " + uri.string());
        }
        // Stamped Notification whatever valueType was asked for.
        TixRimoSerializationUtil::SerializePublishMessage(TixRimoPublishMessageType::Notification, *buffer);
    }
    return buffer;
}

// ------------------------------------------------------------------ external target

template <typename T>
void TixRimoDataPoint<T>::WriteValueToExt(const std::string& serverAlias, const std::string& key,
                                          SerializeContext& context, bool notificationOnly,
                                          const ExpirePolicy& policy) {
    const std::string u = uri.string();
    LOG4CPLUS_TRACE(logger, "Writing value for data point uri: " << u << " under key " << key
                                                                 << " to external server alias: " << serverAlias);
    // The external provider is looked up by the alias, which may be the caller's override.
    auto ext = TixRimoProviderFactory::GetFactory().GetExternalDataPointProviderInternal(serverAlias);
    LOG4CPLUS_TRACE(logger, "Writing raw values (slices) for data point uri: " << u);
    const std::int64_t sliceSetting = TixRimoGlobal::GetGlobalFactory().GetRawSliceSetting();
    const char* bytes = context.valueBuffer ? context.valueBuffer->getBuffer() : nullptr;
    const std::size_t size = context.valueBuffer ? context.valueBuffer->getSize() : 0;
    // The raw value is written before the lock is taken. A missing buffer is passed as a null
    // pointer with size 0. The returned slice count goes into the location record and the
    // announcement.
    const std::int32_t slices = ext->WriteRawValue(uri, key, bytes, size, sliceSetting, policy);
    LOG4CPLUS_TRACE(logger, "Written raw value for data point uri: " << u << " under key " << key
                                                                     << " with num of slices " << slices
                                                                     << " to server alias:" << serverAlias);
    LOG4CPLUS_TRACE(logger, "Obtaining lock for data point uri: " << u);
    // Locks the point on the default provider for the expiry and the location write. The returned
    // id is needed to unlock.
    const std::string lockId = defaultProvider->Lock(uri, 30, 30);
    LOG4CPLUS_TRACE(logger, "Lock for data point uri: " << u << " Obtained. Lock id: " << lockId);

    // Set once Unlock has been called, whatever it returned, so the handler below does not unlock
    // a second time.
    bool released = false;
    try {
        LOG4CPLUS_TRACE(logger, "Expiring old raw values for data point uri: " << u);
        // Runs under the lock with the same policy as the raw write.
        ext->ExpireOldRawValues(uri, policy, std::shared_ptr<void>());
        const std::string locationKey = TixRimoUtil::ConstructDataLocationKey(serverAlias, key);
        std::string tracing = TixRimoUtil::CreateChildSpanContextIfActiveSpan("rimoClientCpp", "RIMO::write",
                                                                             std::string(uri.path()));
        if (tracing.empty()) {
            LOG4CPLUS_TRACE(logger, "No tracing context was created for data point uri: " << u);
        }
        LOG4CPLUS_TRACE(logger, "Writing data location to default data source "
                                    << " for data point uri: " << u << " under key " << locationKey);
        // These fields make the record written next state that the value is at the external
        // target, under locationKey, in this many slices.
        context.dataLocation = TixRimoDataLocation::ExternalTarget;
        context.tracingContext = tracing;
        context.dataLocationKey = locationKey;
        context.numOfSlices = static_cast<std::int64_t>(slices);
        defaultProvider->WriteDataLocation(uri, context);

        LOG4CPLUS_TRACE(logger, "Unlocking "
                                    << " for data point uri: " << u << " under key " << locationKey);
        // Unlocked before announcing, so the announcement is sent without holding the lock. A
        // failed unlock is only logged.
        const bool unlocked = defaultProvider->Unlock(uri, lockId);
        released = true;
        if (!unlocked) {
            LOG4CPLUS_WARN(logger, "Unlocking "
                                       << " for data point uri: " << u << " failed with lock id:" << lockId);
        }

        LOG4CPLUS_TRACE(logger, "Publishing data location value: " << locationKey << " and num of slices: " << slices
                                                                   << " for data point uri: " << u
                                                                   << " to announcement channel: " << u);
        const bool notify = notificationOnly || NotificationOnlyFromDescription();
        std::unique_ptr<epics::pvData::ByteBuffer> buffer;
        if (!notify) {
            // The value announcement carries the location key's bytes as its payload, with a fixed
            // type and quality and the slice count, not the value itself.
            buffer = TixRimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
                TixRimoPublishMessageType::Value, kor::common::TixBasicDataType(11), locationKey.data(),
                locationKey.size(), context.elementCount, context.timestamp, TixRimoDpQuality(0),
                TixRimoDataLocation::ExternalTarget, context.tracingContext, context.numOfSlices);
            if (!buffer) {
                TIX_THROW(TixRimoStorageError, "no serialized message for data point " + u);
            }
        } else {
            static const char zero = 0;
            // This notification takes its type from the metadata and its quality from the context,
            // unlike the value message above.
            buffer = TixRimoSerializationUtil::SerializeDp(GetMetadata()->getType(), &zero, 1, context.elementCount,
                                                           context.timestamp, context.quality,
                                                           TixRimoDataLocation::ExternalTarget,
                                                           context.tracingContext);
            if (!buffer) {
                TIX_THROW(TixRimoStorageError, "no serialized message for data point " + u);
            }
            TixRimoSerializationUtil::SerializePublishMessage(TixRimoPublishMessageType::Notification, *buffer);
        }
        // Announced separately here, whereas StoreAndAnnounce hands the announcement to the
        // provider together with the value.
        defaultProvider->Announce(uri, announcementChannel, std::string_view(buffer->getBuffer(), buffer->getSize()));
    } catch (...) {
        // Any failure after the lock unlocks the point if that has not happened yet, then rethrows
        // the original exception.
        if (!released) {
            defaultProvider->Unlock(uri, lockId);
        }
        throw;
    }
}

// ------------------------------------------------------------------ metadata switch

template <typename T>
void TixRimoDataPoint<T>::SetMetadata(const std::string& metadataInstanceName) {
    const std::string u = uri.string();
    LOG4CPLUS_TRACE(logger, "SetMetadata for data point uri: " << u);

    std::shared_ptr<kor::config::TixDataPointMetadataBase> retrieved;
    try {
        const std::string storage = TixRimoGlobal::GetTargetConfigStorage();
        // Retrieved by instance name alone; the current cache is not consulted.
        retrieved = kor::config::TixConfigClient::RetrieveMetadata(storage, metadataInstanceName, -1);
    } catch (const kor::config::TixConfigException& e) {
        const std::string text = "Unexpected config exception occurred while retrieving meta data for " +
                                 metadataInstanceName + " What:" + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoException, text);
    } catch (const kor::vux::TimeoutException&) {
        const std::string text = "Timeout while trying to connect to config server and retrieving meta data for " +
                                 metadataInstanceName + " .Check the config service settings";
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoTimeoutException, text);
    } catch (const std::exception& e) {
        const std::string text = "Unexpected exception occurred while retrieving meta data for " +
                                 metadataInstanceName + " What:" + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoException, text);
    }

    // Null when the named metadata is of another class than MdRimo<T>, or when the retrieval
    // returned null.
    auto metadata = std::dynamic_pointer_cast<Metadata>(retrieved);
    if (!metadata) {
        const std::string text = "Invalid meta data type for uri: " + u;
        LOG4CPLUS_ERROR(logger, text);
        TIX_THROW(TixRimoException, text);
    }

    // Compares against the current metadata, which is fetched if not cached. A switch may change
    // the instance but not the type.
    if (metadata->getType() != GetMetadata()->getType()) {
        LOG4CPLUS_ERROR(logger, "Meta data type mismatch for data point uri: "
                                    << u << ". Meta data type must be the same as old one.");
        TIX_THROW(TixRimoDpConstraintsException, u);
    }

    std::string formula;
    try {
        // A missing formula skips both cycle checks.
        formula = metadata->get_formula();
    } catch (const kor::config::TixPathNotFound&) {
        LOG4CPLUS_DEBUG(logger, "Data point uri:" << u << " does not have formula. Skipping checking cyclic dependency.");
        formula.clear();
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown error occurred while getting formula:") + e.what();
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoException, text);
    }
    if (!formula.empty()) {
        // Normalization runs before the checks, so the check that takes *metadata receives it in
        // its normalized state.
        TixRimoUtil::NormalizeFormula<T>(*metadata);
        TixRimoUtil::DetectCyclicDependencies<T>(formula, uri, logger);
        TixRimoUtil::DetectCyclicDependenciesOfNormalized<T>(*metadata, formula, uri, logger);
    }

    try {
        auto present = TixRimoUtil::RetrieveMetadata(uri, logger, true);
        const std::string newName = metadata->getInstanceName();
        // No present metadata counts as a change.
        if (present && present->getInstanceName() == newName) {
            // With the name unchanged, nothing is written to the config store, and the message
            // carries the name alone.
            LOG4CPLUS_TRACE(logger, "Metadata instance name did not change for data point uri:" << u);
            TixRimoUtil::PublishMessage(TixRimoSubscriptionChannel::ChannelType::Metadata,
                                        TixRimoUtil::ConstructGeneralMessage(TixRimoUtil::Now(), newName), logger);
        } else {
            LOG4CPLUS_TRACE(logger, "Metadata instance name changed for data point uri:" << u);
            const kor::vux::Uri descriptionUri(ConfigUriText());
            LOG4CPLUS_TRACE(logger, "Retrieving config data"
                                        << " for data point uri: " << u << " and changing its meta data instance.");
            // Fetched fresh, not from cachedDataPointInfo. That cache is not changed by this
            // method.
            auto info = kor::config::TixConfigClient::GetConfigData<Info>(descriptionUri, -1);
            // A new description is saved when none exists or when the update reports its path
            // missing.
            bool saveNew = !info;
            if (info) {
                info->set_metaDataInstanceName(newName);
                LOG4CPLUS_TRACE(logger, "Updating config"
                                            << " for data point uri: " << u);
                try {
                    kor::config::TixConfigClient::UpdateConfig(descriptionUri, -1, info);
                } catch (const kor::config::TixPathNotFound&) {
                    saveNew = true;
                }
            }
            if (saveNew) {
                LOG4CPLUS_TRACE(logger, "Updating config"
                                            << " for data point uri: " << u << " failed. Saving new config data");
                const std::string storage = TixRimoGlobal::GetTargetConfigStorage();
                std::shared_ptr<kor::config::TixDataPointMetadataBase> textMetadata =
                    kor::config::TixConfigClient::RetrieveMetadata(storage, "ConfStringStd", 1);
                if (!textMetadata) {
                    textMetadata = std::make_shared<kor::config::MdBase<std::string>>();
                }
                textMetadata->setInstanceVersion(1);
                auto fresh = std::make_shared<Info>();
                fresh->set_uri(u, textMetadata);
                // The new description also names the instance, so the point
                // keeps its metadata after the switch.
                fresh->set_metaDataInstanceName(newName);
                LOG4CPLUS_TRACE(logger, "Saving target config"
                                            << " for data point uri: " << u);
                kor::config::TixConfigClient::SaveTargetConfig(descriptionUri, fresh);
            }
            // For a changed name the message carries the name and the URI; name M and URI u give
            // "M u".
            TixRimoUtil::PublishMessage(TixRimoSubscriptionChannel::ChannelType::Metadata,
                                        TixRimoUtil::ConstructGeneralMessage(TixRimoUtil::Now(), newName + " " + u),
                                        logger);
        }
    } catch (const kor::config::TixConfigException& e) {
        LOG4CPLUS_DEBUG(logger, "Unknown config exception occurred: " << e.what());
        TIX_THROW(TixRimoException, std::string(e.what()));
    } catch (const kor::vux::TimeoutException&) {
        const std::string text =
            "Timeout while trying to connect to config server and retrieving/updating configuration for " + u +
            " .Check the config service settings";
        LOG4CPLUS_DEBUG(logger, text);
        TIX_THROW(TixRimoTimeoutException, text);
    }

    // The cache gets a copy made by CreateMetaData, not the retrieved object, and the copy must
    // cast back to MdRimo<T>.
    auto copy = std::dynamic_pointer_cast<Metadata>(MdRimoUtil::CreateMetaData<T>(*metadata));
    if (!copy) {
        const std::string text = "Meta data for data point:" + u + " is invalid. " + "Dynamic casting failed";
        LOG4CPLUS_ERROR(logger, text);
        TIX_THROW(TixRimoException, text);
    }
    // The lock is taken only for the swap. The new pointer makes the next write read its quality
    // expression again.
    std::lock_guard<std::mutex> lock(cacheMutex);
    copy->setChecked(true);
    cachedMetadata = copy;
}

// The five point types are instantiated once, in the client library.
extern template class TixRimoDataPoint<int>;
extern template class TixRimoDataPoint<std::string>;
extern template class TixRimoDataPoint<bool>;
extern template class TixRimoDataPoint<double>;
extern template class TixRimoDataPoint<float>;

}  // namespace kor::rimo
