#pragma once

// The configuration service behind TixConfigClient. A back end implements
// TixConfigService; one that keeps text under keys (an in-memory map, a
// Redis server) implements only TixConfigTextStore and is wrapped in
// TixStoredConfigService, which does the stored forms, the key layout and
// the seeding of the default metadata instances.
//
// Failures, for every operation: kor::config::TixPathNotFound when nothing
// is stored where asked, another kor::config::TixConfigException on other
// errors (bad URI, corrupt stored data, storage failure),
// kor::vux::TimeoutException when the storage does not answer in time.
// Only the latest version of a record or metadata instance is kept: a
// version argument is accepted and not used.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <network/uri.hpp>

#include <kor/config/TixConfigFwd.hpp>

namespace kor::config {

class TixConfigService {
public:
    virtual ~TixConfigService();

    // The stored record as an object of its stored class.
    virtual std::shared_ptr<TixNodeContainer> retrieveConfig(const network::uri& uri, int version) = 0;
    // Replaces a stored record; TixPathNotFound when none is stored there.
    virtual void updateConfig(const network::uri& uri, int version, const TixNodeContainer& record) = 0;
    // Stores a record, replacing any stored one.
    virtual void saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) = 0;
    // Stores a record only where none is stored; false when one was.
    virtual bool saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) = 0;
    // Removes a stored record; false when none was stored.
    virtual bool removeConfig(const network::uri& uri) = 0;
    // The stored metadata instance as an object of its stored class. The
    // default instances (DefaultMetadataInstanceNames) are always found:
    // a store that lost them gets them again.
    virtual std::shared_ptr<TixDataPointMetadataBase> retrieveMetadata(const std::string& storage,
                                                                       const std::string& name, int version) = 0;
    // Stores a metadata instance under its instance name, adding it or
    // replacing the stored one.
    virtual void saveOrUpdateMetadata(const std::string& storage, const TixDataPointMetadataBase& metadata) = 0;

    // Stores a metadata instance only where none of its name is stored;
    // false when one was.
    virtual bool saveMetadataIfAbsent(const std::string& storage, const TixDataPointMetadataBase& metadata);
    // Stores the default metadata instances of `storage` where they are
    // missing (never over a stored one), as the service stores them at
    // first use.
    virtual void restoreDefaultMetadata(const std::string& storage);
    // How many of the records and of the metadata instances of `storage`
    // are stored (no default instance is made for this).
    virtual std::size_t countPresent(const std::vector<network::uri>& records, const std::string& storage,
                                     const std::vector<std::string>& metadataNames);
};

// Text under keys. Keys and texts are whole values; no command is built
// from them.
class TixConfigTextStore {
public:
    virtual ~TixConfigTextStore();
    virtual std::optional<std::string> get(const std::string& key) = 0;
    virtual void put(const std::string& key, const std::string& text) = 0;
    // Stores only when the key is absent; true when it stored.
    virtual bool putIfAbsent(const std::string& key, const std::string& text) = 0;
    // True when the key was there.
    virtual bool remove(const std::string& key) = 0;
    // How many of the keys are there.
    virtual std::size_t countPresent(const std::vector<std::string>& keys);
};

class TixStoredConfigService : public TixConfigService {
public:
    explicit TixStoredConfigService(std::shared_ptr<TixConfigTextStore> store);

    std::shared_ptr<TixNodeContainer> retrieveConfig(const network::uri& uri, int version) override;
    void updateConfig(const network::uri& uri, int version, const TixNodeContainer& record) override;
    void saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) override;
    bool saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) override;
    bool removeConfig(const network::uri& uri) override;
    std::shared_ptr<TixDataPointMetadataBase> retrieveMetadata(const std::string& storage, const std::string& name,
                                                               int version) override;
    void saveOrUpdateMetadata(const std::string& storage, const TixDataPointMetadataBase& metadata) override;
    bool saveMetadataIfAbsent(const std::string& storage, const TixDataPointMetadataBase& metadata) override;
    void restoreDefaultMetadata(const std::string& storage) override { seedDefaults(storage); }
    std::size_t countPresent(const std::vector<network::uri>& records, const std::string& storage,
                             const std::vector<std::string>& metadataNames) override;

    // Stores the default metadata instances of `storage` where they are
    // missing (never over a stored one).
    void seedDefaults(const std::string& storage);

    // Key of a record: "config:" + storage (the URI's host) + ":" + path.
    // The URI must be "tix.config://<storage>/<path>"; anything else raises
    // TixConfigException.
    static std::string ConfigKey(const network::uri& uri);
    // Key of a metadata instance: "metadata:" + storage + ":" + name.
    static std::string MetadataKey(const std::string& storage, const std::string& name);

protected:
    TixConfigTextStore& store() { return *store_; }

private:
    std::shared_ptr<TixConfigTextStore> store_;
};

class TixMemoryConfigStore : public TixConfigTextStore {
public:
    std::optional<std::string> get(const std::string& key) override;
    void put(const std::string& key, const std::string& text) override;
    bool putIfAbsent(const std::string& key, const std::string& text) override;
    bool remove(const std::string& key) override;
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

enum class TixConfigOperation {
    RetrieveConfig,
    UpdateConfig,
    SaveTargetConfig,
    RemoveConfig,
    RetrieveMetadata,
    SaveMetadata,
};

enum class TixConfigFault {
    PathNotFound,  // kor::config::TixPathNotFound
    ConfigError,   // kor::config::TixConfigException
    Timeout,       // kor::vux::TimeoutException
    Empty,         // retrievals return an empty pointer; writes do nothing
    WrongClass,    // retrievals return an object of another class
};

// The in-memory service of the tests and of processes without a storage
// server. Faults can be injected per operation, optionally only for URIs or
// instance names that contain a given text.
class TixMemoryConfigService : public TixStoredConfigService {
public:
    TixMemoryConfigService();

    std::shared_ptr<TixNodeContainer> retrieveConfig(const network::uri& uri, int version) override;
    void updateConfig(const network::uri& uri, int version, const TixNodeContainer& record) override;
    void saveTargetConfig(const network::uri& uri, const TixNodeContainer& record) override;
    bool saveTargetConfigIfAbsent(const network::uri& uri, const TixNodeContainer& record) override;
    bool removeConfig(const network::uri& uri) override;
    std::shared_ptr<TixDataPointMetadataBase> retrieveMetadata(const std::string& storage, const std::string& name,
                                                               int version) override;
    void saveOrUpdateMetadata(const std::string& storage, const TixDataPointMetadataBase& metadata) override;

    // The next `count` calls of `operation` (every call for count < 0)
    // whose URI or instance name contains `match` fail with `fault`.
    void injectFault(TixConfigOperation operation, TixConfigFault fault, int count = 1, std::string match = "");
    void clearFaults();
    // Calls of an operation since construction or the last reset.
    std::size_t callCount(TixConfigOperation operation) const;
    void resetCallCounts();
    // Forgets every stored record and instance (defaults come back on use).
    void clear();

private:
    explicit TixMemoryConfigService(std::shared_ptr<TixMemoryConfigStore> memory);

    struct Fault {
        TixConfigOperation operation;
        TixConfigFault fault;
        int remaining;
        std::string match;
    };
    // Counts the call and returns the fault that applies to it, if any.
    std::optional<TixConfigFault> takeFault(TixConfigOperation operation, const std::string& subject);
    // Raises the exception of a fault that raises one.
    static void raise(TixConfigFault fault, const std::string& subject);

    std::shared_ptr<TixMemoryConfigStore> memory_;
    mutable std::mutex faultMutex_;
    std::vector<Fault> faults_;
    std::map<TixConfigOperation, std::size_t> calls_;
};

}  // namespace kor::config
