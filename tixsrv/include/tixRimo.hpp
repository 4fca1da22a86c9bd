#pragma once

// The access point of the live-value database: look-up of existing points
// and creation of new ones. The look-up and the creation are this system's
// own code; the other members belong to the client library.

#include <cstdint>
#include <memory>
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

// A creation made for a caller elsewhere, later, on another thread (a
// daemon's writer thread makes the point that an adapter asked for). Its
// time stamps are those the caller's request took, as if the creation had
// run in the caller's place, so that the point's stamps never go back; and a
// failure because of the store is left to the caller, which says it once per
// cause (the creation's ERROR, "Failing to create data point ...") and tries
// again.
struct DeferredCreation {
    std::int64_t defaultStamp = 0;  // the metadata default's
    std::int64_t thenStamp = 0;     // the creation message's (not before defaultStamp)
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
    std::shared_ptr<TixRimoDataPoint<T>> CreateDataPoint(const kor::vux::Uri& uri,
                                                         const std::string& metadataInstanceName,
                                                         const DeferredCreation& deferred);

    template <typename T>
    std::shared_ptr<TixRimoDataPoint<T>> CreateDataPointByValue(const kor::vux::Uri& uri, const T& value,
                                                                TixRimoDpQuality quality);

    // Steps 1 to 3 of CreateDataPointByValue: the name of the metadata
    // instance that a point created from `value` gets, once the stored
    // instance is known to be of T's class (else the ERROR and
    // TixRimoUndefinedMetadataException).
    template <typename T>
    std::string DefaultMetaDataInstanceNameFor(const kor::vux::Uri& uri, const T& value) const;

private:
    template <typename T>
    std::shared_ptr<TixRimoDataPoint<T>> Create(const kor::vux::Uri& uri, const std::string& metadataInstanceName,
                                                const DeferredCreation* deferred);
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
    const std::string text = "GetDataPoint: Invalid data point type for uri:" + resolved.first.string() +
                             ". Actual type: " + kor::common::basicDataTypeToString(handle->GetDataPointType());
    LOG4CPLUS_DEBUG(logger, text);
    TIX_THROW(TixRimoException, text);
}

template <typename T>
std::string TixRimo::DefaultMetaDataInstanceNameFor(const kor::vux::Uri& uri, const T& value) const {
    const std::string name = GetDefaultMetaDataInstanceName<T>(&value);
    LOG4CPLUS_TRACE(logger, "RetrieveMetadata for data point uri:" << uri.string() << " for instance name: " << name);
    auto metadata = std::dynamic_pointer_cast<kor::config::classes::meta::MdRimo<T>>(GetMetaDataByInstanceName(name));
    if (!metadata) {
        LOG4CPLUS_ERROR(logger, "For data point uri:" << uri.string()
                                                      << " dynamic casting to correct meta data type failed for instance name: "
                                                      << name << ". Please check if the metadata instance stored in the db "
                                                      << "is of the same type you are trying to cast into");
        TIX_THROW(TixRimoUndefinedMetadataException);
    }
    return metadata->getInstanceName();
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
    return Create<T>(uri, metadataInstanceName, nullptr);
}

template <typename T>
std::shared_ptr<TixRimoDataPoint<T>> TixRimo::CreateDataPoint(const kor::vux::Uri& uri,
                                                              const std::string& metadataInstanceName,
                                                              const DeferredCreation& deferred) {
    return Create<T>(uri, metadataInstanceName, &deferred);
}

template <typename T>
std::shared_ptr<TixRimoDataPoint<T>> TixRimo::Create(const kor::vux::Uri& uri, const std::string& metadataInstanceName,
                                                     const DeferredCreation* deferred) {
    if (!TixRimoGlobal::GetGlobalFactory().writeEnabled.load(std::memory_order_relaxed)) {
        TIX_THROW(TixRimoWriteDisabledException);
    }
    const kor::vux::Uri full = TixRimoUtil::MakeRimoUri(uri);
    LOG4CPLUS_TRACE(logger, "Creating data point uri:" << full.string());

    auto metadata =
        std::dynamic_pointer_cast<kor::config::classes::meta::MdRimo<T>>(GetMetaDataByInstanceName(metadataInstanceName));
    if (!metadata) {
        const std::string text = "Invalid meta data type for uri: " + full.string();
        LOG4CPLUS_ERROR(logger, text);
        TIX_THROW(TixRimoException, text);
    }
    metadata->setChecked(true);

    try {
        const std::string formula = metadata->get_formula();
        if (!formula.empty()) {
            TixRimoUtil::NormalizeFormula<T>(*metadata);
            TixRimoUtil::DetectCyclicDependencies<T>(formula, full, logger);
            TixRimoUtil::DetectCyclicDependenciesOfNormalized<T>(*metadata, formula, full, logger);
        }
    } catch (const kor::config::TixPathNotFound&) {
        LOG4CPLUS_TRACE(logger, "Data point uri:" << full.string()
                                                  << " does not have formula. Skipping checking cyclic dependency.");
    }

    const TixRimoDpCreateContext context = GetDataPointCreateContext();
    TixRimoUtil::CreateDataPointConfiguration(full, metadata, context, logger);

    std::shared_ptr<TixRimoDataPoint<T>> point;
    try {
        LOG4CPLUS_TRACE(logger, "Getting regular data point provider for " << full.string());
        auto provider = TixRimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(full);
        LOG4CPLUS_TRACE(logger, "Creating Meta Data");
        auto metadataCopy = MdRimoUtil::CreateMetaData<T>(*metadata);
        LOG4CPLUS_TRACE(logger, "Creating Data Point Info");
        std::shared_ptr<TixRimoTypedDataBase> created = provider->CreateDataPoint(full, metadataCopy, context);
        // A provider that makes nothing has failed the creation.
        if (!created) {
            TIX_THROW(TixRimoStorageError, "no data point was created for " + full.string());
        }
        LOG4CPLUS_TRACE(logger, "Doing dynamic pointer cast");
        point = std::dynamic_pointer_cast<TixRimoDataPoint<T>>(created);
        if (!point) {
            const std::string text = "CreateDataPoint: Invalid data point type for uri:" + full.string() +
                                     ". Actual type: " + kor::common::basicDataTypeToString(created->GetDataPointType());
            LOG4CPLUS_ERROR(logger, text);
            TIX_THROW(TixRimoException, text);
        }
        LOG4CPLUS_TRACE(logger, "Dynamic pointer cast succeeded" << static_cast<const void*>(point.get()));
        LOG4CPLUS_TRACE(logger, "Writing Value");
        point->WriteValue(metadata->defaultValue, deferred ? deferred->defaultStamp : TixRimoUtil::Now(),
                          TixRimoDpQuality(2), true);
        LOG4CPLUS_TRACE(logger, "Done Writing Value");
    } catch (const std::exception& e) {
        // A caller that makes the point later, elsewhere, says a failure
        // because of the store itself, once per cause, and tries again: its
        // retries would repeat these records every time.
        const bool callers = deferred != nullptr && IsStoreFailure(e);
        if (callers) {
            LOG4CPLUS_DEBUG(logger, "Failing to create data point " << full.string() << ": " << e.what());
        } else {
            LOG4CPLUS_ERROR(logger, "Failing to create data point " << full.string() << ": " << e.what());
        }
        try {
            TixRimoUtil::RemoveDataPointConfiguration(full, logger);
        } catch (const std::exception& x) {
            if (callers) {
                LOG4CPLUS_DEBUG(logger, "Failed to remove data point configuration for " << full.string() << ": "
                                                                                          << x.what());
            } else {
                LOG4CPLUS_WARN(logger, "Failed to remove data point configuration for " << full.string() << ": "
                                                                                         << x.what());
            }
        }
        throw;
    }

    TixRimoUtil::PublishMessage(
        TixRimoSubscriptionChannel::ChannelType::Creation,
        TixRimoUtil::ConstructGeneralMessage(deferred ? deferred->thenStamp : TixRimoUtil::Now(), full.string()),
        logger);
    return point;
}

}  // namespace kor::rimo
