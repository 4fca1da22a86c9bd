/*
 * Holds one process-wide configuration service behind a mutex and forwards each static client call
 * to it. GetService installs an in-memory service when none is set, so calls work before any
 * backend is chosen; SetService replaces the service for later calls. Calls that take a shared
 * record or metadata pointer reject null with a TixConfigException before the service is reached.
 */
#include <kor/config/TixConfigClient.hpp>

#include <mutex>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixConfigService.hpp>
#include <kor/config/TixConfigurationBase.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

namespace {

struct ServiceHolder {
    std::mutex mutex;
    std::shared_ptr<TixConfigService> service;
};

// The function-local static is built on first use, and its initialization is thread-safe under
// C++11 rules.
ServiceHolder& Holder() {
    static ServiceHolder holder;
    return holder;
}

}  // namespace

// Passing null clears the service, so the next GetService creates a fresh, empty in-memory one.
void TixConfigClient::SetService(std::shared_ptr<TixConfigService> service) {
    auto& holder = Holder();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    holder.service = std::move(service);
}

std::shared_ptr<TixConfigService> TixConfigClient::GetService() {
    auto& holder = Holder();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    if (!holder.service) {
        // The in-memory service seeds its default metadata when constructed, so even this fallback
        // answers default metadata lookups.
        holder.service = std::make_shared<TixMemoryConfigService>();
    }
    // Returned as a shared pointer, so a caller keeps using this service even if SetService
    // replaces it meanwhile.
    return holder.service;
}

std::shared_ptr<TixNodeContainer> TixConfigClient::RetrieveConfig(const network::uri& uri, int version) {
    return GetService()->retrieveConfig(uri, version);
}

std::shared_ptr<TixDataPointMetadataBase> TixConfigClient::RetrieveMetadata(const std::string& storage,
                                                                            const std::string& name, int version) {
    return GetService()->retrieveMetadata(storage, name, version);
}

void TixConfigClient::UpdateConfig(const network::uri& uri, int version,
                                   const std::shared_ptr<TixNodeContainer>& record) {
    if (!record) {
        TIX_THROW(kor::config::TixConfigException, "No record given for " + uri.string());
    }
    GetService()->updateConfig(uri, version, *record);
}

void TixConfigClient::SaveTargetConfig(const network::uri& uri, const std::shared_ptr<TixNodeContainer>& record) {
    if (!record) {
        TIX_THROW(kor::config::TixConfigException, "No record given for " + uri.string());
    }
    GetService()->saveTargetConfig(uri, *record);
}

bool TixConfigClient::SaveTargetConfigIfAbsent(const network::uri& uri,
                                               const std::shared_ptr<TixNodeContainer>& record) {
    if (!record) {
        TIX_THROW(kor::config::TixConfigException, "No record given for " + uri.string());
    }
    return GetService()->saveTargetConfigIfAbsent(uri, *record);
}

bool TixConfigClient::RemoveConfig(const network::uri& uri) {
    // RemoveConfig and RetrieveConfig take a URI only, so there is no pointer to check before
    // forwarding.
    return GetService()->removeConfig(uri);
}

bool TixConfigClient::SaveMetadataIfAbsent(const std::string& storage,
                                           const std::shared_ptr<TixDataPointMetadataBase>& metadata) {
    if (!metadata) {
        TIX_THROW(kor::config::TixConfigException, "No metadata given for storage " + storage);
    }
    return GetService()->saveMetadataIfAbsent(storage, *metadata);
}

void TixConfigClient::RestoreDefaultMetadata(const std::string& storage) {
    GetService()->restoreDefaultMetadata(storage);
}

// Forwards to the service's own countPresent, which the stored service answers with a single store
// call.
std::size_t TixConfigClient::CountPresent(const std::vector<network::uri>& records, const std::string& storage,
                                          const std::vector<std::string>& metadataNames) {
    return GetService()->countPresent(records, storage, metadataNames);
}

void TixConfigClient::SaveOrUpdateMetadata(const std::string& storage,
                                           const std::shared_ptr<TixDataPointMetadataBase>& metadata) {
    if (!metadata) {
        TIX_THROW(kor::config::TixConfigException, "No metadata given for storage " + storage);
    }
    GetService()->saveOrUpdateMetadata(storage, *metadata);
}

}  // namespace kor::config
