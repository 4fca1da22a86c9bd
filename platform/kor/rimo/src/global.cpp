// The process-wide objects of the live-value database client: defined once
// here, in the shared client library, so every user sees the same ones.

#include <mutex>

#include <kor/rimo/memoryStore.hpp>
#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>

#include <tixRimoDataPoint.hpp>
#include <tixRimoGlobal.hpp>

#include "provider.hpp"

namespace kor::rimo {

TixRimoGlobal& TixRimoGlobal::GetGlobalFactory() {
    static TixRimoGlobal instance;
    return instance;
}

TixRimoProviderFactory& TixRimoProviderFactory::GetFactory() {
    static TixRimoProviderFactory instance;
    return instance;
}

namespace {

std::mutex makerMutex;
RedisStoreMaker& maker() {
    static RedisStoreMaker instance;
    return instance;
}

// Caller holds factoryMutex.
std::shared_ptr<RimoStore> storeLocked(TixRimoProviderFactory& f) {
    if (!f.store) f.store = MakeRedisStore(std::make_shared<redis::RedisClient>(redis::AddressFromEnvironment()));
    return f.store;
}

}  // namespace

void SetRedisStoreMaker(RedisStoreMaker m) {
    std::lock_guard<std::mutex> lock(makerMutex);
    maker() = std::move(m);
}

std::shared_ptr<RimoStore> MakeRedisStore(std::shared_ptr<redis::RedisClient> client) {
    RedisStoreMaker m;
    {
        std::lock_guard<std::mutex> lock(makerMutex);
        m = maker();
    }
    if (m) return m(std::move(client));
    return std::make_shared<RedisStore>(std::move(client));
}

void InstallStore(std::shared_ptr<RimoStore> store) {
    TixRimoProviderFactory& f = TixRimoProviderFactory::GetFactory();
    std::lock_guard<std::recursive_mutex> lock(f.factoryMutex);
    f.store = std::move(store);
    f.regular.reset();
    f.providersByName.clear();
    f.providersByNumber.clear();
}

std::shared_ptr<RimoStore> CurrentStore() {
    TixRimoProviderFactory& f = TixRimoProviderFactory::GetFactory();
    std::lock_guard<std::recursive_mutex> lock(f.factoryMutex);
    return storeLocked(f);
}

std::shared_ptr<RimoStore> InstalledStore() {
    TixRimoProviderFactory& f = TixRimoProviderFactory::GetFactory();
    std::lock_guard<std::recursive_mutex> lock(f.factoryMutex);
    return f.store;
}

void UseRedisServer(const std::string& hostPort) {
    InstallStore(MakeRedisStore(std::make_shared<redis::RedisClient>(redis::ParseAddress(hostPort))));
}

std::shared_ptr<TixRimoDataPointProvider> TixRimoProviderFactory::GetRegularDataPointProviderInternal(
    const kor::vux::Uri&) {
    std::lock_guard<std::recursive_mutex> lock(factoryMutex);
    if (!regular) {
        regular = std::make_shared<StoreProvider>(storeLocked(*this), std::string());
        providersByName["regular"] = regular;
        providersByNumber[0] = regular;
    }
    return regular;
}

std::shared_ptr<TixRimoDataPointProvider> TixRimoProviderFactory::GetExternalDataPointProviderInternal(
    const std::string& alias) {
    if (alias.empty()) {
        TIX_THROW(TixRimoException, std::string("no external target for an empty server alias"));
    }
    std::lock_guard<std::recursive_mutex> lock(factoryMutex);
    auto& p = providersByName["ext:" + alias];
    if (!p) p = std::make_shared<StoreProvider>(storeLocked(*this), alias);
    return p;
}

}  // namespace kor::rimo
