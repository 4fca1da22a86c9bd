/*
 * Gives the middleware base class its default behaviour: out-of-line destructors for the channel
 * interfaces, property merging, and creators that throw VuxException naming the middleware and the
 * address. A transport therefore overrides only the creators it supports.
 */
#include <kor/vux/Vux.hpp>

namespace kor::vux {

namespace ps {
PublisherChannel::~PublisherChannel() = default;
SubscriberChannel::~SubscriberChannel() = default;
Subscription::~Subscription() = default;
}  // namespace ps

Vux::Vux(std::string name, Properties properties) : name_(std::move(name)), properties_(std::move(properties)) {}

Vux::~Vux() = default;

// Map insert keeps keys already present, so the argument's values win and the instance's
// properties only fill gaps. Example: argument {a:1} merged with instance {a:2, b:3} gives {a:1,
// b:3}.
Properties Vux::merged(const Properties& properties) const {
    Properties result = properties;
    // The entity's own properties win over the instance's.
    result.insert(properties_.begin(), properties_.end());
    return result;
}

std::unique_ptr<ps::PublisherChannel> Vux::createPublisherChannel(const TypeSupport&, const Uri& uri,
                                                                  const ps::qos::QoS&, const Properties&) {
    throw VuxException("Middleware " + name_ + " cannot create publishers for " + uri.string());
}

std::unique_ptr<ps::SubscriberChannel> Vux::createSubscriberChannel(const TypeSupport&, const Uri& uri,
                                                                    const ps::qos::QoS&, const Properties&) {
    throw VuxException("Middleware " + name_ + " cannot create subscribers for " + uri.string());
}

// EntityKind::Server gets the server message; every other kind gets the client message with the
// type name.
void* Vux::createEntity(EntityKind kind, const std::string&, const std::string& typeName, const Uri& uri,
                        const std::any&, const Properties&) {
    if (kind == EntityKind::Server) {
        throw VuxException("Middleware " + name_ + " cannot create servers for " + uri.string());
    }
    throw VuxException("Middleware " + name_ + " cannot create clients of " + typeName + " for " + uri.string());
}

// Always throws, naming both the requested library/type and the type support's library/name.
void Vux::throwTypeMismatch(const std::string& libraryName, const std::string& typeName, const TypeSupport& support) {
    throw VuxException("Type " + libraryName + "/" + typeName + " does not match the type support " +
                       support.libraryName() + "/" + support.name());
}

}  // namespace kor::vux
