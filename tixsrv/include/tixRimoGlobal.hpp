#pragma once

// The live-value database client's two process-wide objects: the settings
// and the provider factory. Both are built on first use and live until the
// process exits; their accessors are defined once, in the client library,
// so the program and every shared library see the same objects.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <kor/vux/Uri.hpp>

namespace kor::rimo {

class TixRimoDataPointProvider;
class RimoStore;

// Connection settings of the database client. Only the client library reads
// them.
struct RimoDbConfiguration {
    std::int64_t connectionPoolSize = 15;
    std::int64_t connectionRetries = 3;
    std::int64_t connectTimeoutMs = 30000;
    std::int64_t commandTimeoutMs = 30000;
    std::int64_t readTimeoutMs = 10000;
    std::int64_t writeTimeoutMs = 10000;
    std::int64_t retryDelayMs = 500;
    std::int64_t lockLeaseMs = 15000;
    std::int32_t databaseIndex = 12;
    std::int64_t healthCheckPeriodS = 60;
};

class TixRimoGlobal {
public:
    // Read without settingsMutex on every write; atomic so that a test or the
    // client library may switch them while writers run.
    std::atomic<bool> writeEnabled{true};
    std::atomic<bool> formulaCheckEnabled{false};
    // Guards the four members below for their getters.
    std::mutex settingsMutex;
    std::string dataPointsRootPath{"/rimo/datapoints"};
    std::string targetConfigStorage{"redis"};
    std::int64_t rawSliceSetting = 0;
    std::int64_t rawExpireSetting = 0;
    std::shared_ptr<RimoDbConfiguration> dbConfiguration{std::make_shared<RimoDbConfiguration>()};

    TixRimoGlobal() = default;
    TixRimoGlobal(const TixRimoGlobal&) = delete;
    TixRimoGlobal& operator=(const TixRimoGlobal&) = delete;

    // The process-wide settings (despite the name), built on first call.
    static TixRimoGlobal& GetGlobalFactory();

    // A copy of targetConfigStorage, taken under settingsMutex.
    static std::string GetTargetConfigStorage() {
        TixRimoGlobal& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.settingsMutex);
        return g.targetConfigStorage;
    }

    // "tix.config://" + storage + root path; the two members are copied in
    // two separate lock periods. Callers append a point's path.
    std::string GetTargetConfigDataPointsUriPrefixInternal() {
        std::string prefix = "tix.config://";
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            prefix += targetConfigStorage;
        }
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            prefix += dataPointsRootPath;
        }
        return prefix;
    }

    std::int64_t GetRawSliceSetting() {
        std::lock_guard<std::mutex> lock(settingsMutex);
        return rawSliceSetting;
    }
    std::int64_t GetRawExpireSetting() {
        std::lock_guard<std::mutex> lock(settingsMutex);
        return rawExpireSetting;
    }
};

class TixRimoProviderFactory {
public:
    // Members are destroyed in reverse order: the two references first, then
    // the maps, as the client library expects.
    std::recursive_mutex factoryMutex;
    std::map<std::uint64_t, std::shared_ptr<TixRimoDataPointProvider>> providersByNumber;
    std::map<std::string, std::shared_ptr<TixRimoDataPointProvider>> providersByName;
    std::shared_ptr<RimoStore> store;            // the storage behind every provider
    std::shared_ptr<TixRimoDataPointProvider> regular;   // the default data source's provider

    TixRimoProviderFactory() = default;
    TixRimoProviderFactory(const TixRimoProviderFactory&) = delete;
    TixRimoProviderFactory& operator=(const TixRimoProviderFactory&) = delete;

    // The process-wide factory, built empty on first call.
    static TixRimoProviderFactory& GetFactory();

    // Never empty: a provider or an exception.
    std::shared_ptr<TixRimoDataPointProvider> GetRegularDataPointProviderInternal(const kor::vux::Uri& uri);
    std::shared_ptr<TixRimoDataPointProvider> GetExternalDataPointProviderInternal(const std::string& alias);
};

}  // namespace kor::rimo
