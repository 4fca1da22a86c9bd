/*
 * Provides the "yrk.rr" transport. createEntity returns a Server for any server entity, a plain
 * Client for the generic client type name, and otherwise a client built by the proxy factory
 * registered for the interface name. The factory map is process-wide and guarded by its own mutex,
 * and registering a type name again replaces its factory. The loader is registered at static
 * initialization and can be registered again explicitly through registerTransport.
 */
#include <kor/vux/rr/Transport.hpp>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxException.hpp>
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/Server.hpp>

#include <map>
#include <mutex>

namespace kor::vux::rr {
namespace {

const char* const kClientTypeName = "kor::vux::rr::Client";

std::mutex& proxiesMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, ProxyFactory>& proxies() {
    static std::map<std::string, ProxyFactory> m;
    return m;
}

class RrVux : public kor::vux::Vux {
public:
    using Vux::Vux;

    void* createEntity(EntityKind kind, const std::string& /*libraryName*/, const std::string& typeName, const Uri& uri,
                       const std::any& qos, const Properties& /*properties*/) override {
        // Servers ignore the type name and QoS; services are attached to them later.
        if (kind == EntityKind::Server) return new Server(uri.string());
        // A default ReplyTime is used when the QoS carries none.
        const auto replyTime = qos::findReplyTime(qos).value_or(qos::ReplyTime());
        if (typeName == kClientTypeName) return new Client(uri.string(), replyTime);
        // The factory is copied out under the lock and called after it is released, so a factory
        // can itself register other factories.
        ProxyFactory factory;
        {
            std::lock_guard<std::mutex> lock(proxiesMutex());
            auto it = proxies().find(typeName);
            if (it != proxies().end()) factory = it->second;
        }
        if (!factory) throw kor::vux::VuxException("yrk.rr: no client for interface \"" + typeName + "\"");
        // The factory gets empty Properties, not the ones passed to createEntity.
        return factory(uri, qos, Properties());
    }
};

const kor::vux::VuxLoaderRegistrar registrar("yrk.rr", makeRrVux);

} // namespace

void registerProxyFactory(const std::string& typeName, ProxyFactory factory) {
    std::lock_guard<std::mutex> lock(proxiesMutex());
    proxies()[typeName] = std::move(factory);
}

std::shared_ptr<kor::vux::Vux> makeRrVux(const std::string& name, const Properties& properties) {
    return std::make_shared<RrVux>(name, properties);
}

void registerTransport() { kor::vux::TixFactory::getInstance().registerLoader("yrk.rr", makeRrVux); }

} // namespace kor::vux::rr
