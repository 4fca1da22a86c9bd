#pragma once

// Client of the configuration service. Point descriptions live at
// "tix.config://<storage>/rimo/datapoints/<path>", metadata instances by
// storage and instance name. The process uses one service, an in-memory
// one unless another is installed with SetService.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <network/uri.hpp>

#include <kor/config/TixConfigFwd.hpp>

namespace kor::config {

class TixConfigService;

class TixConfigClient {
public:
    // The record stored at `uri`, in its stored class (version -1: latest).
    static std::shared_ptr<TixNodeContainer> RetrieveConfig(const network::uri& uri, int version);
    static std::shared_ptr<TixDataPointMetadataBase> RetrieveMetadata(const std::string& storage,
                                                                      const std::string& name, int version);
    // Replaces the record at `uri`; TixPathNotFound when none is stored.
    static void UpdateConfig(const network::uri& uri, int version, const std::shared_ptr<TixNodeContainer>& record);
    static void SaveTargetConfig(const network::uri& uri, const std::shared_ptr<TixNodeContainer>& record);
    static bool SaveTargetConfigIfAbsent(const network::uri& uri, const std::shared_ptr<TixNodeContainer>& record);
    static bool RemoveConfig(const network::uri& uri);
    static void SaveOrUpdateMetadata(const std::string& storage,
                                     const std::shared_ptr<TixDataPointMetadataBase>& metadata);
    // Stores the instance only where none of its name is stored.
    static bool SaveMetadataIfAbsent(const std::string& storage,
                                     const std::shared_ptr<TixDataPointMetadataBase>& metadata);
    // Stores the default metadata instances where they are missing.
    static void RestoreDefaultMetadata(const std::string& storage);
    // How many of the records and metadata instances are stored.
    static std::size_t CountPresent(const std::vector<network::uri>& records, const std::string& storage,
                                    const std::vector<std::string>& metadataNames);

    // The record at `uri` as a T; empty when there is none or it is of
    // another class.
    template <typename T>
    static std::shared_ptr<T> GetConfigData(const network::uri& uri, int version);

    static void SetService(std::shared_ptr<TixConfigService> service);
    static std::shared_ptr<TixConfigService> GetService();
};

}  // namespace kor::config

#include <tixConfigClient.hpp>
