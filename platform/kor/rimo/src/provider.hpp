// The data point provider over a store: the regular one (default data
// source) and one per server alias (external target).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <kor/rimo/rimoStore.hpp>
#include <kor/rimo/tixRimoDataPointProvider.hpp>

namespace kor::rimo {

class StoreProvider : public TixRimoDataPointProvider, public std::enable_shared_from_this<StoreProvider> {
public:
    StoreProvider(std::shared_ptr<RimoStore> store, std::string alias);

    std::shared_ptr<TixRimoTypedDataBase> CreateDataPoint(
        const kor::vux::Uri& uri, std::shared_ptr<kor::config::TixDataPointMetadataBase> metadata,
        const TixRimoDpCreateContext& context) override;
    void WriteValue(const kor::vux::Uri& uri, SerializeContext& context, const ExpirePolicy& policy,
                    const std::string& channel, std::string_view message) override;
    void WriteDataLocation(const kor::vux::Uri& uri, SerializeContext& context) override;
    std::int32_t WriteRawValue(const kor::vux::Uri& uri, const std::string& key, const char* bytes, std::size_t size,
                               std::int64_t sliceSetting, const ExpirePolicy& policy) override;
    std::shared_ptr<TixRimoTypedDataBase> GetTypedDataPoint(const kor::vux::Uri& uri,
                                                            std::optional<std::int32_t> version,
                                                            bool useCache) override;
    void ExpireOldRawValues(const kor::vux::Uri& uri, const ExpirePolicy& policy,
                            std::shared_ptr<void> handle) override;
    std::string Lock(const kor::vux::Uri& uri, int acquireTimeoutS, int leaseS) override;
    bool Unlock(const kor::vux::Uri& uri, const std::string& lockId) override;
    void Announce(const kor::vux::Uri& uri, const std::string& channel, std::string_view message) override;

    const std::shared_ptr<RimoStore>& store() const { return store_; }
    // Forgets the handle of a removed point.
    void Forget(const std::string& path);
    // The handle of the point at `path` whose stored type is `type`: the one
    // held for it when it has that type, else a new one.
    std::shared_ptr<TixRimoTypedDataBase> handleFor(const std::string& path, std::int32_t type);

private:
    void requireRegular(const char* operation) const;

    std::shared_ptr<RimoStore> store_;
    const std::string alias_;
    std::mutex handlesMutex_;
    // One handle per point while anyone holds it, so that a point's write
    // mutex and caches are shared by all its users.
    std::map<std::string, std::weak_ptr<TixRimoTypedDataBase>> handles_;
};

// The creation running on this thread, so that its rollback removes only
// what it stored itself.
struct CreationRecord {
    bool configCreated = false;
    bool pointCreated = false;
};
CreationRecord* CreationRecordFor(const std::string& path, bool create);
void ForgetCreationRecord(const std::string& path);

}  // namespace kor::rimo
