/*
 * Backs the configuration service with a Redis server. RedisConfigTextStore turns each get, put,
 * put-if-absent, remove and presence count into one Redis command. RedisConfigService runs the
 * shared stored-service logic over that store. Before each operation it calls seedAfterReconnect,
 * which rewrites default metadata whenever the client's connection count has changed, so a server
 * that came back empty gets its defaults again. UseRedisConfigService builds such a service and
 * installs it in TixConfigClient.
 */
#include "kor/config/redis/RedisConfigService.hpp"

#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixConfigException.hpp>
#include <kor/vux/VuxException.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config::redis {

namespace rr = kor::rimo::redis;

namespace {

// Runs f and turns a RedisError into the library's own exceptions, with the key in the message. A
// Timeout kind becomes a TimeoutException and any other kind a TixConfigException. Exceptions of
// other types pass through unchanged. The return type follows f, so void lambdas work too.
template <class F>
auto guarded(const std::string& key, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const rr::RedisError& e) {
        const std::string text = "configuration storage failed for " + key + ": " + e.what();
        if (e.kind() == rr::ErrorKind::Timeout) throw kor::vux::TimeoutException(text);
        TIX_THROW(kor::config::TixConfigException, text);
    }
}

}  // namespace

RedisConfigTextStore::RedisConfigTextStore(std::shared_ptr<rr::RedisClient> client) : client_(std::move(client)) {}

std::optional<std::string> RedisConfigTextStore::get(const std::string& key) {
    // GET answers nil for a missing key, which maps to an empty optional rather than an error.
    return guarded(key, [&]() -> std::optional<std::string> {
        auto r = client_->Checked({"GET", key});
        if (r.isNil()) return std::nullopt;
        return r.str();
    });
}

void RedisConfigTextStore::put(const std::string& key, const std::string& text) {
    guarded(key, [&] { client_->Checked({"SET", key, text}); });
}

bool RedisConfigTextStore::putIfAbsent(const std::string& key, const std::string& text) {
    // With NX, SET answers nil and leaves the value alone when the key already exists, so true
    // means this call wrote the text.
    return guarded(key, [&] { return !client_->Checked({"SET", key, text, "NX"}).isNil(); });
}

bool RedisConfigTextStore::remove(const std::string& key) {
    // DEL answers how many keys it deleted: 1 when the key existed, 0 otherwise.
    return guarded(key, [&] { return client_->Checked({"DEL", key}).integer() > 0; });
}

std::size_t RedisConfigTextStore::countPresent(const std::vector<std::string>& keys) {
    // EXISTS needs at least one key, so an empty list is answered here without a round trip.
    if (keys.empty()) return 0;
    return guarded("a presence check", [&] {
        rr::Argv exists{"EXISTS"};
        for (const auto& k : keys) exists.push_back(k);
        // EXISTS counts each listed key that exists, once per occurrence. For example, three keys
        // of which two are stored give 2.
        return static_cast<std::size_t>(client_->Checked(exists).integer());
    });
}

RedisConfigService::RedisConfigService(const rr::ServerAddress& address)
    : RedisConfigService(std::make_shared<rr::RedisClient>(address)) {}

RedisConfigService::RedisConfigService(std::shared_ptr<rr::RedisClient> client)
    : RedisConfigService(std::make_shared<RedisConfigTextStore>(std::move(client))) {}

// text_ keeps the Redis-typed store beside the base class's generic pointer so seedAfterReconnect
// can reach its client.
RedisConfigService::RedisConfigService(std::shared_ptr<RedisConfigTextStore> text)
    : TixStoredConfigService(text), text_(std::move(text)) {}

// Remembers storage, then reseeds every storage seen so far, but only when the connection count
// differs from seededAt_. For example, with seededAt_ at 3, a reconnect that makes the count 4
// seeds all storages. The mutex keeps two callers from seeding at once.
void RedisConfigService::seedAfterReconnect(const std::string& storage) {
    std::lock_guard<std::mutex> lock(seedMutex_);
    storages_.insert(storage);
    const auto now = text_->client().connectCount();
    if (now == seededAt_) return;
    for (const auto& s : storages_) seedDefaults(s);
    // Seeding itself may have opened the first connection.
    seededAt_ = text_->client().connectCount();
}

std::shared_ptr<TixNodeContainer> RedisConfigService::retrieveConfig(const network::uri& uri, int version) {
    seedAfterReconnect("redis");
    return TixStoredConfigService::retrieveConfig(uri, version);
}
void RedisConfigService::updateConfig(const network::uri& uri, int version, const TixNodeContainer& record) {
    seedAfterReconnect("redis");
    TixStoredConfigService::updateConfig(uri, version, record);
}
void RedisConfigService::saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) {
    seedAfterReconnect("redis");
    TixStoredConfigService::saveTargetConfig(uri, record);
}
bool RedisConfigService::saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) {
    seedAfterReconnect("redis");
    return TixStoredConfigService::saveTargetConfigIfAbsent(uri, record);
}
bool RedisConfigService::removeConfig(const network::uri& uri) {
    seedAfterReconnect("redis");
    return TixStoredConfigService::removeConfig(uri);
}
std::shared_ptr<TixDataPointMetadataBase> RedisConfigService::retrieveMetadata(const std::string& storage,
                                                                                const std::string& name,
                                                                                int version) {
    // Metadata operations seed the storage they touch, which also adds it to the set reseeded
    // after later reconnects.
    seedAfterReconnect(storage);
    return TixStoredConfigService::retrieveMetadata(storage, name, version);
}
void RedisConfigService::saveOrUpdateMetadata(const std::string& storage, const TixDataPointMetadataBase& metadata) {
    seedAfterReconnect(storage);
    TixStoredConfigService::saveOrUpdateMetadata(storage, metadata);
}

bool RedisConfigService::saveMetadataIfAbsent(const std::string& storage, const TixDataPointMetadataBase& metadata) {
    seedAfterReconnect(storage);
    return TixStoredConfigService::saveMetadataIfAbsent(storage, metadata);
}

// Seeds every known storage whatever the connection count and leaves seededAt_ unchanged;
// seedDefaults writes only missing keys.
void RedisConfigService::restoreDefaultMetadata(const std::string& storage) {
    std::lock_guard<std::mutex> lock(seedMutex_);
    storages_.insert(storage);
    for (const auto& s : storages_) seedDefaults(s);
}

std::shared_ptr<RedisConfigService> UseRedisConfigService() {
    // The new service replaces whatever service TixConfigClient held before.
    auto service = std::make_shared<RedisConfigService>(rr::AddressFromEnvironment());
    TixConfigClient::SetService(service);
    return service;
}

std::shared_ptr<RedisConfigService> UseRedisConfigService(const std::string& hostPort) {
    auto service = std::make_shared<RedisConfigService>(rr::ParseAddress(hostPort));
    TixConfigClient::SetService(service);
    return service;
}

}  // namespace kor::config::redis
