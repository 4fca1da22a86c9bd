#pragma once

// The access point of the live-value database: look-up of existing points
// and creation of new ones. The look-up and the creation are this system's
// own code; the other members belong to the client library.

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/config/TixConfigException.hpp>
#include <kor/rimo/tixRimoDataPointProvider.hpp>
#include <kor/rimo/tixRimoTypes.hpp>
#include <kor/vux/Uri.hpp>

#include <mdBase.hpp>
#include <mdRimoUtil.hpp>
#include <tixRimoDataPoint.hpp>
#include <tixRimoException.hpp>
#include <tixRimoGlobal.hpp>
#include <tixRimoUtil.hpp>

namespace kor::rimo {

// Name of the metadata instance that a point created from a value of type T
// gets. The pointer only selects T.
std::string GetDefaultMetaDataInstanceName(const int*);
std::string GetDefaultMetaDataInstanceName(const std::string*);
std::string GetDefaultMetaDataInstanceName(const bool*);
std::string GetDefaultMetaDataInstanceName(const double*);
std::string GetDefaultMetaDataInstanceName(const float*);
template <typename T>
std::string GetDefaultMetaDataInstanceName(const T* value) {
    return ::kor::rimo::GetDefaultMetaDataInstanceName(value);
}

// What a look-up ("GetDataPoint") or a creation ("CreateDataPoint") says of
// the point at `full` found of another type than asked.
inline std::string InvalidDataPointTypeText(const char* operation, const kor::vux::Uri& full,
                                            const TixRimoTypedDataBase& found) {
    return std::string(operation) + ": Invalid data point type for uri:" + full.string() +
           ". Actual type: " + kor::common::basicDataTypeToString(found.GetDataPointType());
}

// The creation of a point (CreateDataPoint), step by step: its checks, what
// it stores and in which order, its rollback and its records, written once
// for the two that run it: TixRimo::CreateDataPoint, which takes the steps
// at once on the caller's thread, and a daemon's outbox, which takes the
// steps of many creations together on its writer thread (a creation the
// store refuses is said there once per cause, and tried again).
//
// The order: the write permission, the metadata instance (its class, its
// limits enforced, its formula normalised and refused when it leads back to
// the point), the description (stored where none is), the point (created
// where none is) and its metadata's default value at quality 2 as a
// notification, then the creation's announcement on channel type 1. A
// failure after the description was stored removes what the creation stored
// itself, never another creator's.
template <typename T>
class PointCreation {
public:
    using Point = TixRimoDataPoint<T>;
    using Metadata = kor::config::classes::meta::MdRimo<T>;

    // A creation while writes are disabled is refused before anything is
    // looked up: TixRimoWriteDisabledException.
    static void RefuseWhileWritesDisabled() {
        if (!TixRimoGlobal::GetGlobalFactory().writeEnabled.load(std::memory_order_relaxed)) {
            TIX_THROW(TixRimoWriteDisabledException);
        }
    }

    // By value: the instance `read` under the default name `name` for a
    // value of T (none when none is stored) must be of T's class (else its
    // ERROR and TixRimoUndefinedMetadataException); the name a point created
    // for the value gets. `uri` is the caller's.
    static std::string DefaultInstance(const log4cplus::Logger& logger, const kor::vux::Uri& uri, const std::string& name,
                                       const std::shared_ptr<kor::config::TixDataPointMetadataBase>& read) {
        const auto metadata = std::dynamic_pointer_cast<Metadata>(read);
        if (!metadata) {
            LOG4CPLUS_ERROR(logger, "For data point uri:" << uri.string()
                                                          << " dynamic casting to correct meta data type failed for instance name: "
                                                          << name << ". Please check if the metadata instance stored in the db "
                                                          << "is of the same type you are trying to cast into");
            TIX_THROW(TixRimoUndefinedMetadataException);
        }
        return metadata->getInstanceName();
    }

    PointCreation(log4cplus::Logger& logger, const kor::vux::Uri& uri)
        : logger_(logger), full_(TixRimoUtil::MakeRimoUri(uri)) {
        LOG4CPLUS_TRACE(logger_, "Creating data point uri:" << full_.string());
    }

    const kor::vux::Uri& full() const { return full_; }
    const std::shared_ptr<Metadata>& metadata() const { return metadata_; }

    // The metadata instance read for the creation's name (none when none is
    // stored), checked: of T's class (else "Invalid meta data type for uri:
    // ..."), its limits enforced for the point's writes, its formula
    // normalised and refused when it leads back to the point
    // (TixRimoCyclicDependencyException). Nothing is stored before.
    void Check(std::shared_ptr<kor::config::TixDataPointMetadataBase> read) {
        metadata_ = std::dynamic_pointer_cast<Metadata>(read);
        if (!metadata_) {
            const std::string text = "Invalid meta data type for uri: " + full_.string();
            LOG4CPLUS_ERROR(logger_, text);
            TIX_THROW(TixRimoException, text);
        }
        metadata_->setChecked(true);
        try {
            const std::string formula = metadata_->get_formula();
            if (!formula.empty()) {
                TixRimoUtil::NormalizeFormula<T>(*metadata_);
                TixRimoUtil::DetectCyclicDependencies<T>(formula, full_, logger_);
                TixRimoUtil::DetectCyclicDependenciesOfNormalized<T>(*metadata_, formula, full_, logger_);
            }
        } catch (const kor::config::TixPathNotFound&) {
            LOG4CPLUS_TRACE(logger_, "Data point uri:" << full_.string()
                                                       << " does not have formula. Skipping checking cyclic dependency.");
        }
    }

    // The copy of the metadata the new point's handle starts with.
    std::shared_ptr<kor::config::TixDataPointMetadataBase> Copy() const {
        LOG4CPLUS_TRACE(logger_, "Creating Meta Data");
        return MdRimoUtil::CreateMetaData<T>(*metadata_);
    }

    // The point the store holds at the URI now (the one created, or another
    // creator's), which must be of T: else its ERROR and TixRimoException.
    // Its handle starts with `copy` of the metadata when it knows none.
    std::shared_ptr<Point> Take(const std::shared_ptr<TixRimoTypedDataBase>& created,
                                const std::shared_ptr<kor::config::TixDataPointMetadataBase>& copy) const {
        // A provider that makes nothing has failed the creation.
        if (!created) {
            TIX_THROW(TixRimoStorageError, "no data point was created for " + full_.string());
        }
        LOG4CPLUS_TRACE(logger_, "Doing dynamic pointer cast");
        auto point = std::dynamic_pointer_cast<Point>(created);
        if (!point) {
            const std::string text = InvalidDataPointTypeText("CreateDataPoint", full_, *created);
            LOG4CPLUS_ERROR(logger_, text);
            TIX_THROW(TixRimoException, text);
        }
        LOG4CPLUS_TRACE(logger_, "Dynamic pointer cast succeeded" << static_cast<const void*>(point.get()));
        if (const auto seed = std::dynamic_pointer_cast<Metadata>(copy)) {
            std::lock_guard<std::mutex> lock(point->cacheMutex);
            if (!point->cachedMetadata) point->cachedMetadata = seed;
        }
        return point;
    }

    // The metadata's default value at quality 2, as a notification, stamped
    // `stamp`.
    void WriteDefault(Point& point, std::int64_t stamp) const {
        LOG4CPLUS_TRACE(logger_, "Writing Value");
        point.WriteValue(metadata_->defaultValue, stamp, TixRimoDpQuality(2), true);
        LOG4CPLUS_TRACE(logger_, "Done Writing Value");
    }

    // The record of a creation of the point at `full` that failed after its
    // description was stored (`text`: what failed), and of a removal of what
    // it stored that failed in turn.
    static std::string FailingText(const kor::vux::Uri& full, const std::string& text) {
        return "Failing to create data point " + full.string() + ": " + text;
    }
    void Failing(const std::string& text) const { LOG4CPLUS_ERROR(logger_, FailingText(full_, text)); }
    void RemovalFailed(const std::string& text) const {
        LOG4CPLUS_WARN(logger_, "Failed to remove data point configuration for " << full_.string() << ": " << text);
    }

    // The creation's announcement on channel type 1, stamped `stamp`.
    std::string Announcement(std::int64_t stamp) const {
        return TixRimoUtil::ConstructGeneralMessage(stamp, full_.string());
    }

private:
    log4cplus::Logger& logger_;
    const kor::vux::Uri full_;
    std::shared_ptr<Metadata> metadata_;
};

class TixRimo {
public:
    log4cplus::Logger logger;

    TixRimo();
    virtual ~TixRimo() = default;

    // ---- client library
    bool DataPointExists(const kor::vux::Uri& uri) const;
    std::shared_ptr<kor::config::TixDataPointMetadataBase> GetMetaDataByInstanceName(const std::string& name) const;
    TixRimoDpCreateContext GetDataPointCreateContext() const;
    // A round trip to the database; throws when it cannot be reached.
    void Ping() const;

    // ---- this system's own
    template <typename T>
    std::shared_ptr<TixRimoDataPoint<T>> GetDataPoint(const kor::vux::Uri& uri) const;

    template <typename T>
    std::shared_ptr<TixRimoDataPoint<T>> CreateDataPoint(const kor::vux::Uri& uri,
                                                         const std::string& metadataInstanceName);

    template <typename T>
    std::shared_ptr<TixRimoDataPoint<T>> CreateDataPointByValue(const kor::vux::Uri& uri, const T& value,
                                                                TixRimoDpQuality quality);

    // Steps 1 to 3 of CreateDataPointByValue: the name of the metadata
    // instance that a point created from `value` gets, once the stored
    // instance is known to be of T's class (else the ERROR and
    // TixRimoUndefinedMetadataException).
    template <typename T>
    std::string DefaultMetaDataInstanceNameFor(const kor::vux::Uri& uri, const T& value) const;

};

template <typename T>
std::shared_ptr<TixRimoDataPoint<T>> TixRimo::GetDataPoint(const kor::vux::Uri& uri) const {
    const auto resolved = TixRimoUtil::ResolveUri(uri);
    auto provider = TixRimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(resolved.first);
    std::shared_ptr<TixRimoTypedDataBase> handle = provider->GetTypedDataPoint(resolved.first, std::nullopt, true);
    if (!handle) {
        TIX_THROW(TixRimoDpUndefinedException, resolved.first.string());
    }
    handle->SetRequestedUri(resolved.second);
    auto typed = std::dynamic_pointer_cast<TixRimoDataPoint<T>>(handle);
    if (typed) {
        return typed;
    }
    const std::string text = InvalidDataPointTypeText("GetDataPoint", resolved.first, *handle);
    LOG4CPLUS_DEBUG(logger, text);
    TIX_THROW(TixRimoException, text);
}

template <typename T>
std::string TixRimo::DefaultMetaDataInstanceNameFor(const kor::vux::Uri& uri, const T& value) const {
    const std::string name = GetDefaultMetaDataInstanceName<T>(&value);
    LOG4CPLUS_TRACE(logger, "RetrieveMetadata for data point uri:" << uri.string() << " for instance name: " << name);
    return PointCreation<T>::DefaultInstance(logger, uri, name, GetMetaDataByInstanceName(name));
}

template <typename T>
std::shared_ptr<TixRimoDataPoint<T>> TixRimo::CreateDataPointByValue(const kor::vux::Uri& uri, const T& value,
                                                                     TixRimoDpQuality quality) {
    auto point = CreateDataPoint<T>(uri, DefaultMetaDataInstanceNameFor<T>(uri, value));
    point->WriteValue(value, TixRimoUtil::Now(), quality, true);
    return point;
}

template <typename T>
std::shared_ptr<TixRimoDataPoint<T>> TixRimo::CreateDataPoint(const kor::vux::Uri& uri,
                                                              const std::string& metadataInstanceName) {
    PointCreation<T>::RefuseWhileWritesDisabled();
    PointCreation<T> creation(logger, uri);
    const kor::vux::Uri& full = creation.full();
    creation.Check(GetMetaDataByInstanceName(metadataInstanceName));

    const TixRimoDpCreateContext context = GetDataPointCreateContext();
    TixRimoUtil::CreateDataPointConfiguration(full, creation.metadata(), context, logger);

    std::shared_ptr<TixRimoDataPoint<T>> point;
    try {
        LOG4CPLUS_TRACE(logger, "Getting regular data point provider for " << full.string());
        auto provider = TixRimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(full);
        auto copy = creation.Copy();
        LOG4CPLUS_TRACE(logger, "Creating Data Point Info");
        point = creation.Take(provider->CreateDataPoint(full, copy, context), copy);
        creation.WriteDefault(*point, TixRimoUtil::Now());
    } catch (const std::exception& e) {
        creation.Failing(e.what());
        try {
            TixRimoUtil::RemoveDataPointConfiguration(full, logger);
        } catch (const std::exception& x) {
            creation.RemovalFailed(x.what());
        }
        throw;
    }

    TixRimoUtil::PublishMessage(TixRimoSubscriptionChannel::ChannelType::Creation,
                                creation.Announcement(TixRimoUtil::Now()), logger);
    return point;
}

}  // namespace kor::rimo
