/*
 * Inline accessors for a stored point description: each setter writes one named field together
 * with its metadata, and each getter reads one field, falling back on a missing path to the
 * defaultValue of a fresh metadata object.
 */
#pragma once

// Getters and setters of the live-value database point description.

#include <memory>
#include <string>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <mdBase.hpp>
#include <tixConfigurationBase.hpp>

namespace kor::config::classes {

// Compiles only for an M whose shared pointer converts to TixDataPointMetadataBase; the stored
// metadata then shares ownership with the caller's object.
template <typename M>
void TixRimoDataPointInfo::set_uri(const std::string& uri, const std::shared_ptr<M>& metadata) {
    setValue<std::string>("uri", uri, std::shared_ptr<TixDataPointMetadataBase>(metadata));
}

inline void TixRimoDataPointInfo::set_metaDataInstanceName(const std::string& name) {
    // Tagged with plain string metadata, the same type the getter takes its default from.
    setValue<std::string>("metaDataInstanceName", name, std::make_shared<MdBase<std::string>>());
}

inline std::string TixRimoDataPointInfo::get_metaDataInstanceName() const {
    const MdBase<std::string> defaults;
    try {
        return getValueInternal<std::string>("metaDataInstanceName", std::string());
    } catch (const kor::config::TixPathNotFound&) {
        // Only a missing path falls back here; other config exceptions still propagate.
        return defaults.defaultValue;
    }
}

inline std::string TixRimoDataPointInfo::get_serverAlias() const {
    const MdBase<std::string> defaults;
    try {
        return getValueInternal<std::string>("serverAlias", std::string());
    } catch (const kor::config::TixPathNotFound&) {
        return defaults.defaultValue;
    }
}

inline bool TixRimoDataPointInfo::get_isSubscriptionNotificationOnly() const {
    // The fallback is the boolean metadata's default, not the false passed below.
    const meta::MdRimoBoolean defaults;
    try {
        return getValueInternal<bool>("isSubscriptionNotificationOnly", false);
    } catch (const kor::config::TixPathNotFound&) {
        return defaults.defaultValue;
    }
}

}  // namespace kor::config::classes
