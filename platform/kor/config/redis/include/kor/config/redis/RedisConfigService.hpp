#pragma once

// The configuration service on Redis: point descriptions and metadata
// instances as JSON text under their keys ("config:<storage>:<path>",
// "metadata:<storage>:<name>"), one key per record, latest version only.
// The default metadata instances are stored at first use and again after a
// reconnect finds them gone (a server that lost its data).
//
// Failures: a time-out is kor::vux::TimeoutException, every other failure
// of the server or the connection kor::config::TixConfigException.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <kor/config/TixConfigService.hpp>
#include <kor/rimo/redisClient.hpp>

namespace kor::config::redis {

class RedisConfigTextStore : public TixConfigTextStore {
public:
    explicit RedisConfigTextStore(std::shared_ptr<kor::rimo::redis::RedisClient> client);

    std::optional<std::string> get(const std::string& key) override;
    void put(const std::string& key, const std::string& text) override;
    bool putIfAbsent(const std::string& key, const std::string& text) override;
    bool remove(const std::string& key) override;
    std::size_t countPresent(const std::vector<std::string>& keys) override;

    kor::rimo::redis::RedisClient& client() { return *client_; }

private:
    std::shared_ptr<kor::rimo::redis::RedisClient> client_;
};

class RedisConfigService : public TixStoredConfigService {
public:
    explicit RedisConfigService(const kor::rimo::redis::ServerAddress& address);
    // On a client shared with the live-value database's store.
    explicit RedisConfigService(std::shared_ptr<kor::rimo::redis::RedisClient> client);

    std::shared_ptr<TixNodeContainer> retrieveConfig(const network::uri& uri, int version) override;
    void updateConfig(const network::uri& uri, int version, const TixNodeContainer& record) override;
    void saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) override;
    bool saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) override;
    bool removeConfig(const network::uri& uri) override;
    std::shared_ptr<TixDataPointMetadataBase> retrieveMetadata(const std::string& storage, const std::string& name,
                                                               int version) override;
    void saveOrUpdateMetadata(const std::string& storage, const TixDataPointMetadataBase& metadata) override;
    bool saveMetadataIfAbsent(const std::string& storage, const TixDataPointMetadataBase& metadata) override;
    void restoreDefaultMetadata(const std::string& storage) override;

    // Connections opened so far (all threads).
    std::uint64_t connectCount() const { return text_->client().connectCount(); }

private:
    explicit RedisConfigService(std::shared_ptr<RedisConfigTextStore> text);
    // Seeds the default instances of every storage used so far when the
    // connection count moved since the last seeding.
    void seedAfterReconnect(const std::string& storage);

    std::shared_ptr<RedisConfigTextStore> text_;
    std::mutex seedMutex_;
    std::set<std::string> storages_{"redis"};
    std::uint64_t seededAt_ = UINT64_MAX;
};

// Installs the service as the process's configuration service: at the
// address of the environment (see kor/rimo/redisAddress.hpp), or at
// "HOST:PORT".
std::shared_ptr<RedisConfigService> UseRedisConfigService();
std::shared_ptr<RedisConfigService> UseRedisConfigService(const std::string& hostPort);

}  // namespace kor::config::redis
