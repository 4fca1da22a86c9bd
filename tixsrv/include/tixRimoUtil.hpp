#pragma once

// Static utilities of the live-value database client. The formula checks
// and the child tracing span are this system's own code (defined here);
// the other members belong to the client library.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixConfigException.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <kor/rimo/tixRimoTypes.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/VuxException.hpp>
#include <kor/vux/util/tracing.hpp>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/span.h>

#include <mdBase.hpp>
#include <tixRimoException.hpp>
#include <tixRimoGlobal.hpp>

namespace kor::rimo {

class TixRimoUtil {
public:
    // ---- client library

    // (resolved URI, the URI as requested). Relative paths resolve under the
    // process's relative key base (see SetRelativeUriBase).
    static std::pair<kor::vux::Uri, kor::vux::Uri> ResolveUri(const kor::vux::Uri& uri);
    // A point's full URI: "tix.rimo:" + absolute path.
    static kor::vux::Uri MakeRimoUri(const kor::vux::Uri& uri);
    // The URI a dependency name of a formula denotes. The name must be a
    // well-formed point path (letters, digits, "_ . / : -", no empty or dot
    // segments, at most 512 bytes); anything else is refused with
    // TixRimoException before it can become a storage key.
    static kor::vux::Uri MakeRimoUriFromPath(const std::string& name);
    // The names inside "{...}" in a formula, in order, repetitions kept.
    static std::vector<std::string> FindDependencies(const std::string& formula);
    static std::string ToLower(const std::string& text);
    // Replaces every occurrence of name.
    static std::string ReplaceString(const std::string& text, const std::string& name,
                                     const std::string& replacement);
    // Nanoseconds since 1970-01-01 (system clock).
    static std::int64_t Now();
    static std::string NewUUID();
    static std::string ConstructDataLocationKey(const std::string& alias, const std::string& key);
    static std::string ConstructGeneralMessage(std::int64_t time, const std::string& text);
    static void PublishMessage(TixRimoSubscriptionChannel::ChannelType channelType, const std::string& message,
                               log4cplus::Logger& logger);
    // Stores a point's description if none is stored yet.
    static void CreateDataPointConfiguration(const kor::vux::Uri& uri,
                                             const std::shared_ptr<kor::config::TixDataPointMetadataBase>& metadata,
                                             const TixRimoDpCreateContext& context, log4cplus::Logger& logger);
    // Removes what the creation running on this thread stored for the point
    // (its description and point data), never what another creator stored.
    static void RemoveDataPointConfiguration(const kor::vux::Uri& uri, log4cplus::Logger& logger);
    // The metadata that the point's description names; empty when none.
    static std::shared_ptr<kor::config::TixDataPointMetadataBase> RetrieveMetadata(const kor::vux::Uri& uri,
                                                                                    log4cplus::Logger& logger,
                                                                                    bool latest);
    static void SaveOrUpdateMetadata(const std::shared_ptr<kor::config::TixDataPointMetadataBase>& metadata);

    // Base of relative keys: "cfg/version" becomes base + "cfg/version".
    // The framework sets it to its prefix + module name + "/"; the default
    // is "tix.rimo:/".
    static void SetRelativeUriBase(const std::string& base);
    static std::string GetRelativeUriBase();

    // ---- this system's own

    static std::string CreateChildSpanContextIfActiveSpan(
        const std::string& serviceName, const std::string& spanName, const std::string& detail,
        opentelemetry::trace::SpanKind kind = opentelemetry::trace::SpanKind::kClient);

    template <typename T>
    static void NormalizeFormula(kor::config::classes::meta::MdRimo<T>& metadata);

    template <typename U>
    static void DetectCyclicDependencies(const std::string& formula, const kor::vux::Uri& root,
                                         log4cplus::Logger& logger);

    // Walks the formula once more when normalisation changed it, so that the
    // text that is stored is checked too.
    template <typename U>
    static void DetectCyclicDependenciesOfNormalized(const kor::config::classes::meta::MdRimo<U>& metadata,
                                                     const std::string& formulaAsRead, const kor::vux::Uri& root,
                                                     log4cplus::Logger& logger);

    // A branch of the walk ends at this depth, without a record.
    static constexpr int kMaxDependencyDepth = 64;

    // The function every refusal of the cycle check records, at whatever
    // level of the walk it is raised.
    static constexpr const char* kCycleCheckFunction = "DetectCyclicDependencies";

private:
    template <typename U>
    static void WalkDependencies(const std::string& formula, const kor::vux::Uri& root, log4cplus::Logger& logger,
                                 std::set<std::string>& visited, int depth);
};

inline std::string TixRimoUtil::CreateChildSpanContextIfActiveSpan(const std::string& serviceName,
                                                                   const std::string& spanName,
                                                                   const std::string& detail,
                                                                   opentelemetry::trace::SpanKind /*kind*/) {
    std::string result;
    auto provider = opentelemetry::trace::Provider::GetTracerProvider();
    auto tracer = provider ? provider->GetTracer(serviceName, "", "") : nullptr;
    auto current = kor::vux::util::tracing::ScopeManagerFactory::getScopeManager()->getCurrentSpan();
    if (tracer && current) {
        const std::string name = spanName + "(" + detail + ")";
        auto span = kor::vux::util::tracing::startSpan(serviceName, name, false);
        result = kor::vux::util::tracing::serializeSpan(span);
        if (span) {
            span->End();
        }
    }
    return result;
}

template <typename T>
void TixRimoUtil::NormalizeFormula(kor::config::classes::meta::MdRimo<T>& metadata) {
    try {
        if (!metadata.configRecord) {
            return;
        }
        std::string text = metadata.configRecord->template getValueInternal<std::string>("formula", std::string());
        if (text.empty()) {
            return;
        }
        const std::vector<std::string> names = FindDependencies(text);
        for (const auto& name : names) {
            const std::string lower = ToLower(name);
            text = ReplaceString(text, name, lower);
        }
        std::shared_ptr<kor::config::TixDataPointMetadataBase> textMetadata =
            std::make_shared<kor::config::MdBase<std::string>>();
        metadata.configRecord->template setValue<std::string>("formula", text, textMetadata);
    } catch (const kor::config::TixPathNotFound&) {
        // No formula field: nothing to normalise.
    }
}

template <typename U>
void TixRimoUtil::DetectCyclicDependencies(const std::string& formula, const kor::vux::Uri& root,
                                           log4cplus::Logger& logger) {
    std::set<std::string> visited;
    WalkDependencies<U>(formula, root, logger, visited, 0);
}

template <typename U>
void TixRimoUtil::DetectCyclicDependenciesOfNormalized(const kor::config::classes::meta::MdRimo<U>& metadata,
                                                       const std::string& formulaAsRead, const kor::vux::Uri& root,
                                                       log4cplus::Logger& logger) {
    std::string normalized;
    try {
        normalized = metadata.get_formula();
    } catch (const kor::config::TixPathNotFound&) {
        return;
    }
    if (!normalized.empty() && normalized != formulaAsRead) {
        DetectCyclicDependencies<U>(normalized, root, logger);
    }
}

template <typename U>
void TixRimoUtil::WalkDependencies(const std::string& formula, const kor::vux::Uri& root, log4cplus::Logger& logger,
                                   std::set<std::string>& visited, int depth) {
    LOG4CPLUS_TRACE(logger, "Finding formula dependencies for data point uri: " << root.string());
    const std::vector<std::string> names = FindDependencies(formula);
    LOG4CPLUS_TRACE(logger, "Transforming variables from formula to rimo uris for data point uri: " << root.string());
    std::vector<kor::vux::Uri> deps;
    deps.reserve(names.size());
    for (const auto& name : names) {
        deps.push_back(MakeRimoUriFromPath(name));
    }

    const std::string rootPath(root.path());
    for (const auto& dep : deps) {
        if (std::string(dep.path()) == rootPath) {
            LOG4CPLUS_ERROR(logger, "Data point: " << root.string() << " contains cyclic dependencies in formula ");
            TIX_THROW_AS(TixRimoCyclicDependencyException, kCycleCheckFunction, root.string());
        }
    }

    // Past the depth bound a branch stops; a point already expanded is not
    // expanded again, so a loop that avoids the root ends.
    if (depth + 1 >= kMaxDependencyDepth) {
        return;
    }

    for (const auto& dep : deps) {
        const kor::vux::Uri resolved = ResolveUri(dep).first;
        const std::string configUriText =
            TixRimoGlobal::GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal() +
            std::string(resolved.path());
        if (!visited.insert(configUriText).second) {
            continue;
        }
        const kor::vux::Uri configUri(configUriText);
        LOG4CPLUS_TRACE(logger, "Retrieving configuration data  " << configUri.string()
                                                                   << " for data point uri: " << dep.string());
        std::shared_ptr<kor::config::TixDataPointMetadataBase> metadata;
        try {
            auto node = kor::config::TixConfigClient::RetrieveConfig(configUri, -1);
            auto info = std::dynamic_pointer_cast<kor::config::classes::TixRimoDataPointInfo>(node);
            // A missing or foreign record is no description.
            if (!info) {
                throw kor::config::TixPathNotFound(configUri.string());
            }
            LOG4CPLUS_TRACE(logger, "Retrieving metadata " << info->get_metaDataInstanceName()
                                                           << " for data point uri: " << dep.string());
            const std::string name = info->get_metaDataInstanceName();
            const std::string storage = TixRimoGlobal::GetTargetConfigStorage();
            metadata = kor::config::TixConfigClient::RetrieveMetadata(storage, name, -1);
        } catch (const kor::config::TixPathNotFound&) {
            LOG4CPLUS_DEBUG(logger, "Data point uri:" << configUri.string() << " does not have configuration.");
            TIX_THROW_AS(TixRimoDpUndefinedException, kCycleCheckFunction, configUri.string());
        } catch (const kor::config::TixConfigException& e) {
            const std::string text = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_DEBUG(logger, text);
            TIX_THROW_AS(TixRimoException, kCycleCheckFunction, text);
        } catch (const kor::vux::TimeoutException&) {
            const std::string text = "Timeout while trying to connect to config server and retrieving data point info for " +
                                     dep.string() + " .Check the config service settings";
            LOG4CPLUS_DEBUG(logger, text);
            TIX_THROW_AS(TixRimoTimeoutException, kCycleCheckFunction, text);
        }

        auto typed = std::dynamic_pointer_cast<kor::config::classes::meta::MdRimo<U>>(metadata);
        if (!typed) {
            continue;
        }
        try {
            const std::string f = typed->get_formula();
            if (!f.empty()) {
                WalkDependencies<U>(f, root, logger, visited, depth + 1);
            }
        } catch (const kor::config::TixPathNotFound&) {
            LOG4CPLUS_DEBUG(logger, "Data point uri:" << dep.string()
                                                      << " does not have formula. Skipping checking cyclic dependency.");
        } catch (const kor::config::TixConfigException& e) {
            const std::string text = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_DEBUG(logger, text);
            TIX_THROW_AS(TixRimoException, kCycleCheckFunction, text);
        }
    }
}

}  // namespace kor::rimo
