/*
 * Layers configuration services over key-value text stores. TixConfigService gives generic
 * fallbacks built from retrieve and save calls. TixStoredConfigService maps URIs and metadata
 * names to string keys, stores records and metadata as JSON, and restores default metadata on
 * demand; TixMemoryConfigStore keeps that text in a mutex-guarded map. TixMemoryConfigService runs
 * the stored service over such a map and can make matching calls throw, return nothing or return
 * the wrong class, counting every call per operation.
 */
#include <kor/config/TixConfigService.hpp>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixConfigSerialization.hpp>
#include <kor/config/TixConfigurationBase.hpp>
#include <kor/config/TixDefaultMetadata.hpp>
#include <kor/vux/VuxException.hpp>
#include <mdBase.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

TixConfigService::~TixConfigService() = default;
TixConfigTextStore::~TixConfigTextStore() = default;

// Treats a null result or TixPathNotFound as absent and passes version -1. Any other exception
// propagates before anything is written.
bool TixConfigService::saveMetadataIfAbsent(const std::string& storage, const TixDataPointMetadataBase& metadata) {
    try {
        if (retrieveMetadata(storage, metadata.getInstanceName(), -1)) return false;
    } catch (const kor::config::TixPathNotFound&) {
    }
    saveOrUpdateMetadata(storage, metadata);
    return true;
}

// Goes through saveMetadataIfAbsent, so defaults already stored are not overwritten.
void TixConfigService::restoreDefaultMetadata(const std::string& storage) {
    for (const auto& metadata : CreateDefaultMetadataInstances()) saveMetadataIfAbsent(storage, *metadata);
}

// Issues one retrieve per item; a null result or TixPathNotFound adds nothing, and any other
// exception ends the count. For example, two URIs of which one is stored plus one metadata name
// that is found give 2.
std::size_t TixConfigService::countPresent(const std::vector<network::uri>& records, const std::string& storage,
                                           const std::vector<std::string>& metadataNames) {
    std::size_t n = 0;
    for (const auto& uri : records) {
        try {
            n += retrieveConfig(uri, -1) ? 1 : 0;
        } catch (const kor::config::TixPathNotFound&) {
        }
    }
    for (const auto& name : metadataNames) {
        try {
            n += retrieveMetadata(storage, name, -1) ? 1 : 0;
        } catch (const kor::config::TixPathNotFound&) {
        }
    }
    return n;
}

// Issues one get per key; the Redis store overrides this with a single call.
std::size_t TixConfigTextStore::countPresent(const std::vector<std::string>& keys) {
    std::size_t n = 0;
    for (const auto& key : keys) n += get(key) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------- stored service

TixStoredConfigService::TixStoredConfigService(std::shared_ptr<TixConfigTextStore> store)
    : store_(std::move(store)) {}

// Accepts only the tix.config scheme with a non-empty host and a path other than empty or "/". The
// key is "config:" + host + ":" + path, so host H and path /a/b give config:H:/a/b. Query and
// fragment do not affect the key.
std::string TixStoredConfigService::ConfigKey(const network::uri& uri) {
    if (!uri.has_scheme() || uri.scheme().to_string() != "tix.config" || !uri.has_host() || uri.host().empty() ||
        !uri.has_path() || uri.path().empty() || uri.path() == "/") {
        TIX_THROW(kor::config::TixConfigException, "Not a configuration URI: " + uri.string());
    }
    return "config:" + uri.host().to_string() + ":" + uri.path().to_string();
}

// Storage and name are joined unchanged, with no check on either.
std::string TixStoredConfigService::MetadataKey(const std::string& storage, const std::string& name) {
    return "metadata:" + storage + ":" + name;
}

// The version is ignored, and a missing key throws TixPathNotFound rather than returning null.
std::shared_ptr<TixNodeContainer> TixStoredConfigService::retrieveConfig(const network::uri& uri, int /*version*/) {
    const auto text = store_->get(ConfigKey(uri));
    if (!text) {
        TIX_THROW(kor::config::TixPathNotFound, "Configuration path " + uri.string() + " not found");
    }
    return serialization::RecordFromText(*text);
}

// Only an existing key may be updated, while saveTargetConfig writes whether or not the key
// exists.
void TixStoredConfigService::updateConfig(const network::uri& uri, int /*version*/, const TixNodeContainer& record) {
    const auto key = ConfigKey(uri);
    if (!store_->get(key)) {
        TIX_THROW(kor::config::TixPathNotFound, "Configuration path " + uri.string() + " not found");
    }
    store_->put(key, serialization::RecordToText(record));
}

void TixStoredConfigService::saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) {
    store_->put(ConfigKey(uri), serialization::RecordToText(record));
}

bool TixStoredConfigService::saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) {
    return store_->putIfAbsent(ConfigKey(uri), serialization::RecordToText(record));
}

bool TixStoredConfigService::removeConfig(const network::uri& uri) {
    return store_->remove(ConfigKey(uri));
}

std::shared_ptr<TixDataPointMetadataBase> TixStoredConfigService::retrieveMetadata(const std::string& storage,
                                                                                   const std::string& name,
                                                                                   int /*version*/) {
    const auto key = MetadataKey(storage, name);
    auto text = store_->get(key);
    if (!text) {
        // A store that lost its defaults (a new or emptied server) gets them back.
        if (const auto defaults = CreateDefaultMetadataInstance(name)) {
            store_->putIfAbsent(key, serialization::MetadataToText(*defaults));
            // Reads the key again instead of using the default text, so a value another writer
            // stored first is the one returned.
            text = store_->get(key);
        }
    }
    if (!text) {
        TIX_THROW(kor::config::TixPathNotFound, "Metadata instance " + name + " not found in storage " + storage);
    }
    return serialization::MetadataFromText(*text);
}

void TixStoredConfigService::saveOrUpdateMetadata(const std::string& storage,
                                                  const TixDataPointMetadataBase& metadata) {
    // The instance name is part of the key, so an empty name is refused.
    if (metadata.getInstanceName().empty()) {
        TIX_THROW(kor::config::TixConfigException, "Metadata without an instance name cannot be stored");
    }
    store_->put(MetadataKey(storage, metadata.getInstanceName()), serialization::MetadataToText(metadata));
}

bool TixStoredConfigService::saveMetadataIfAbsent(const std::string& storage,
                                                  const TixDataPointMetadataBase& metadata) {
    if (metadata.getInstanceName().empty()) {
        TIX_THROW(kor::config::TixConfigException, "Metadata without an instance name cannot be stored");
    }
    return store_->putIfAbsent(MetadataKey(storage, metadata.getInstanceName()),
                               serialization::MetadataToText(metadata));
}

// Builds every key first, so a bad URI throws before the store is asked; the store then counts all
// keys in one call.
std::size_t TixStoredConfigService::countPresent(const std::vector<network::uri>& records, const std::string& storage,
                                                 const std::vector<std::string>& metadataNames) {
    std::vector<std::string> keys;
    keys.reserve(records.size() + metadataNames.size());
    for (const auto& uri : records) keys.push_back(ConfigKey(uri));
    for (const auto& name : metadataNames) keys.push_back(MetadataKey(storage, name));
    // An empty list returns 0 without touching the store.
    return keys.empty() ? 0 : store_->countPresent(keys);
}

// putIfAbsent keeps metadata already stored under each default's key, so seeding never overwrites
// stored changes.
void TixStoredConfigService::seedDefaults(const std::string& storage) {
    for (const auto& metadata : CreateDefaultMetadataInstances()) {
        store_->putIfAbsent(MetadataKey(storage, metadata->getInstanceName()),
                            serialization::MetadataToText(*metadata));
    }
}

// ---------------------------------------------------------------- memory store

std::optional<std::string> TixMemoryConfigStore::get(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void TixMemoryConfigStore::put(const std::string& key, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = text;
}

bool TixMemoryConfigStore::putIfAbsent(const std::string& key, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // emplace inserts nothing when the key exists, so the stored text stays as it was and the call
    // returns false.
    return entries_.emplace(key, text).second;
}

bool TixMemoryConfigStore::remove(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.erase(key) > 0;
}

void TixMemoryConfigStore::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::size_t TixMemoryConfigStore::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// ---------------------------------------------------------------- memory service

namespace {

std::shared_ptr<TixMemoryConfigStore> NewMemoryStore() {
    return std::make_shared<TixMemoryConfigStore>();
}

}  // namespace

TixMemoryConfigService::TixMemoryConfigService() : TixMemoryConfigService(NewMemoryStore()) {}

TixMemoryConfigService::TixMemoryConfigService(std::shared_ptr<TixMemoryConfigStore> memory)
    : TixStoredConfigService(memory), memory_(std::move(memory)) {
    // A new memory service starts with the default metadata in the "redis" storage, the storage
    // the Redis service's record operations also seed.
    seedDefaults("redis");
}

// Entries are appended, and takeFault uses the first matching entry in insertion order.
void TixMemoryConfigService::injectFault(TixConfigOperation operation, TixConfigFault fault, int count,
                                         std::string match) {
    const std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.push_back(Fault{operation, fault, count, std::move(match)});
}

void TixMemoryConfigService::clearFaults() {
    const std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.clear();
}

// The count includes calls that a fault answered.
std::size_t TixMemoryConfigService::callCount(TixConfigOperation operation) const {
    const std::lock_guard<std::mutex> lock(faultMutex_);
    const auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

void TixMemoryConfigService::resetCallCounts() {
    const std::lock_guard<std::mutex> lock(faultMutex_);
    calls_.clear();
}

// Empties only the stored entries; faults and call counts stay. Defaults removed here return when
// retrieveMetadata asks for one by name.
void TixMemoryConfigService::clear() {
    memory_->clear();
}

// Counts the call even when no fault applies, then picks the first entry for this operation whose
// match is a substring of subject. A positive remaining count is decremented, and the entry is
// erased at zero: a count of 2 fires on two calls. An entry whose count is zero or below is never
// erased, so it fires on every match.
std::optional<TixConfigFault> TixMemoryConfigService::takeFault(TixConfigOperation operation,
                                                               const std::string& subject) {
    const std::lock_guard<std::mutex> lock(faultMutex_);
    ++calls_[operation];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->operation != operation || subject.find(it->match) == std::string::npos) {
            continue;
        }
        const auto fault = it->fault;
        if (it->remaining > 0 && --it->remaining == 0) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

// Throws for the three failing kinds of fault; any other kind returns so the caller can act it
// out.
void TixMemoryConfigService::raise(TixConfigFault fault, const std::string& subject) {
    switch (fault) {
    case TixConfigFault::PathNotFound:
        TIX_THROW(kor::config::TixPathNotFound, "Configuration path " + subject + " not found");
    case TixConfigFault::ConfigError:
        TIX_THROW(kor::config::TixConfigException, "Configuration service failed for " + subject);
    case TixConfigFault::Timeout:
        throw kor::vux::TimeoutException("Configuration service did not answer in time for " + subject);
    default:
        break;
    }
}

std::shared_ptr<TixNodeContainer> TixMemoryConfigService::retrieveConfig(const network::uri& uri, int version) {
    const auto fault = takeFault(TixConfigOperation::RetrieveConfig, uri.string());
    if (fault) {
        raise(*fault, uri.string());
        // An Empty fault answers null instead of throwing.
        if (*fault == TixConfigFault::Empty) {
            return nullptr;
        }
        // Wrong class: the stored fields in a record of another class.
        auto stored = TixStoredConfigService::retrieveConfig(uri, version);
        auto other = std::make_shared<TixConfigRecord>();
        other->name = stored->name;
        other->dataPoints = stored->dataPoints;
        return other;
    }
    return TixStoredConfigService::retrieveConfig(uri, version);
}

void TixMemoryConfigService::updateConfig(const network::uri& uri, int version, const TixNodeContainer& record) {
    // A fault that does not throw skips the write without any error.
    if (const auto fault = takeFault(TixConfigOperation::UpdateConfig, uri.string())) {
        raise(*fault, uri.string());
        return;
    }
    TixStoredConfigService::updateConfig(uri, version, record);
}

void TixMemoryConfigService::saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) {
    if (const auto fault = takeFault(TixConfigOperation::SaveTargetConfig, uri.string())) {
        raise(*fault, uri.string());
        return;
    }
    TixStoredConfigService::saveTargetConfig(uri, record);
}

bool TixMemoryConfigService::saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) {
    // Shares the SaveTargetConfig call counter and faults with saveTargetConfig.
    if (const auto fault = takeFault(TixConfigOperation::SaveTargetConfig, uri.string())) {
        raise(*fault, uri.string());
        return false;
    }
    return TixStoredConfigService::saveTargetConfigIfAbsent(uri, record);
}

bool TixMemoryConfigService::removeConfig(const network::uri& uri) {
    if (const auto fault = takeFault(TixConfigOperation::RemoveConfig, uri.string())) {
        raise(*fault, uri.string());
        return false;
    }
    return TixStoredConfigService::removeConfig(uri);
}

std::shared_ptr<TixDataPointMetadataBase> TixMemoryConfigService::retrieveMetadata(const std::string& storage,
                                                                                   const std::string& name,
                                                                                   int version) {
    // Metadata faults match on the name only, not on the storage.
    if (const auto fault = takeFault(TixConfigOperation::RetrieveMetadata, name)) {
        raise(*fault, name);
        if (*fault == TixConfigFault::Empty) {
            return nullptr;
        }
        // Wrong class: bare metadata, which is no typed metadata class at all.
        auto other = std::make_shared<TixDataPointMetadataBase>();
        other->setInstanceName(name);
        return other;
    }
    return TixStoredConfigService::retrieveMetadata(storage, name, version);
}

void TixMemoryConfigService::saveOrUpdateMetadata(const std::string& storage,
                                                  const TixDataPointMetadataBase& metadata) {
    // Faults for metadata saves match on the metadata's instance name.
    if (const auto fault = takeFault(TixConfigOperation::SaveMetadata, metadata.getInstanceName())) {
        raise(*fault, metadata.getInstanceName());
        return;
    }
    TixStoredConfigService::saveOrUpdateMetadata(storage, metadata);
}

}  // namespace kor::config
