// The "opc.ps" transport: serves data-access clients only.
#include "Address.hpp"
#include "Client.hpp"

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/opcua/OpcUa.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>

#include <cerrno>
#include <cstdlib>

namespace kor::vux::opcua {

namespace {

long propertyMs(const Properties& properties, const char* key, long fallback, long minimum) {
    const auto it = properties.find(key);
    if (it == properties.end()) return fallback;
    const std::string& text = it->second;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || value < minimum || value > 86400000L) {
        throw VuxException(std::string("opc.ps: invalid value \"") + text + "\" of property " + key);
    }
    return value;
}

class OpcVux : public Vux {
public:
    using Vux::Vux;

    void* createEntity(EntityKind kind, const std::string& /*libraryName*/, const std::string& typeName,
                       const Uri& uri, const std::any& qos, const Properties& properties) override {
        constexpr const char* served = VuxTypeTraits<rr::da::DataAccessSync, false>::name;
        if (kind != EntityKind::Client || typeName != served) {
            throw VuxException(std::string("opc.ps: serves only ") + served + " clients");
        }
        Address address = parseAddress(uri.string());
        Settings settings;
        const long replyMs = rr::qos::findReplyTime(qos).value_or(rr::qos::ReplyTime()).getValue();
        if (replyMs <= 0) throw VuxException("opc.ps: the reply time must be positive");
        settings.replyTime = std::chrono::milliseconds(replyMs);
        settings.samplingInterval = std::chrono::milliseconds(propertyMs(properties, kSamplingIntervalMs, 1000, 0));
        settings.retryDelay = std::chrono::milliseconds(propertyMs(properties, kRetryDelayMs, 250, 0));
        settings.channelLifetime = std::chrono::milliseconds(propertyMs(properties, kChannelLifetimeMs, 600000, 1000));
        settings.sessionTimeout = std::chrono::milliseconds(propertyMs(properties, kSessionTimeoutMs, 60000, 1000));
        rr::da::DataAccessSync* client = new Client(std::move(address), settings);
        return client;
    }
};

std::shared_ptr<Vux> makeOpcVux(const std::string& name, const Properties& properties) {
    return std::make_shared<OpcVux>(name, properties);
}

const VuxLoaderRegistrar registrar("opc.ps", makeOpcVux);

}  // namespace

void registerTransport() {
    static const bool once = [] {
        TixFactory::getInstance().registerLoader("opc.ps", makeOpcVux);
        return true;
    }();
    (void)once;
}

}  // namespace kor::vux::opcua
