#pragma once

#include <any>
#include <memory>
#include <string>

#include <kor/vux/Properties.hpp>
#include <kor/vux/TypeSupport.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/VuxException.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/ps/Channel.hpp>
#include <kor/vux/ps/Publisher.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <kor/vux/ps/Subscriber.hpp>

namespace kor::vux {

namespace rr {
class Server;
}

// What a request/reply or data-access creation asks a transport for.
enum class EntityKind {
    Server,  // serves services on the address
    Client,  // calls one interface on the address (data access included)
};

// One middleware instance: a transport that serves one or more address
// schemes. The factory hands out shared instances by scheme; an instance
// creates publishers and subscribers (publish/subscribe transports) and
// servers and clients (request/reply and data-access transports). What an
// instance does not serve raises VuxException.
class Vux {
public:
    explicit Vux(std::string name, Properties properties = {});
    virtual ~Vux();
    Vux(const Vux&) = delete;
    Vux& operator=(const Vux&) = delete;

    // The name it was loaded under ("yrk.ps", "dds", ...).
    const std::string& getName() const { return name_; }
    // The properties it was loaded with.
    const Properties& getProperties() const { return properties_; }

    // A publisher of topic type T on `uri`. `libraryName` and `typeName` must
    // name T (VuxTypeTraits<T>); `properties` are merged over the instance's.
    template <class T>
    std::unique_ptr<ps::Publisher<T>> createPublisher(const std::string& libraryName, const std::string& typeName,
                                                      const Uri& uri, const ps::qos::QoS& qos,
                                                      const Properties& properties = {}) {
        const TypeSupport& support = checkedSupport<T>(libraryName, typeName);
        auto channel = createPublisherChannel(support, uri, qos, merged(properties));
        if (!channel) {
            return nullptr;
        }
        return std::make_unique<ps::Publisher<T>>(support, std::move(channel));
    }

    template <class T>
    std::unique_ptr<ps::Subscriber<T>> createSubscriber(const std::string& libraryName, const std::string& typeName,
                                                        const Uri& uri, const ps::qos::QoS& qos,
                                                        const Properties& properties = {}) {
        const TypeSupport& support = checkedSupport<T>(libraryName, typeName);
        auto channel = createSubscriberChannel(support, uri, qos, merged(properties));
        if (!channel) {
            return nullptr;
        }
        return std::make_unique<ps::Subscriber<T>>(support, std::move(channel));
    }

    // A client of interface I on `uri` (I = rr::da::DataAccessSync for data
    // access). `qos` is handed to the transport as it is (for example a list
    // of request/reply QoS values).
    template <class I, class Q = std::any>
    std::unique_ptr<I> createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                    const Q& qos = Q(), const Properties& properties = {}) {
        void* object = createEntity(EntityKind::Client, libraryName, typeName, uri, std::any(qos), merged(properties));
        return std::unique_ptr<I>(static_cast<I*>(object));
    }

    // A request/reply server bound to `uri`. S is the server class of the
    // request/reply library (rr::Server).
    template <class S = rr::Server, class Q = std::any>
    std::unique_ptr<S> createServer(const Uri& uri, const Q& qos = Q(), const Properties& properties = {}) {
        void* object = createEntity(EntityKind::Server, {}, {}, uri, std::any(qos), merged(properties));
        return std::unique_ptr<S>(static_cast<S*>(object));
    }

    // Transport hooks. The base refuses each with VuxException.
    //
    // Publish/subscribe transports override the two channel creators.
    virtual std::unique_ptr<ps::PublisherChannel> createPublisherChannel(const TypeSupport& support, const Uri& uri,
                                                                         const ps::qos::QoS& qos,
                                                                         const Properties& properties);
    virtual std::unique_ptr<ps::SubscriberChannel> createSubscriberChannel(const TypeSupport& support,
                                                                           const Uri& uri, const ps::qos::QoS& qos,
                                                                           const Properties& properties);
    // Request/reply and data-access transports override this. It returns a
    // new object that the caller owns: for EntityKind::Client a pointer to
    // the interface named by `typeName`, converted to that interface's type
    // before it became void* (so the typed front-end can convert it back);
    // for EntityKind::Server a pointer to an rr::Server.
    virtual void* createEntity(EntityKind kind, const std::string& libraryName, const std::string& typeName,
                               const Uri& uri, const std::any& qos, const Properties& properties);

protected:
    Properties merged(const Properties& properties) const;

private:
    template <class T>
    static const TypeSupport& checkedSupport(const std::string& libraryName, const std::string& typeName) {
        const TypeSupport& support = VuxTypeTraits<T, true>::typeSupport();
        if (typeName != support.name() || libraryName != support.libraryName()) {
            throwTypeMismatch(libraryName, typeName, support);
        }
        return support;
    }
    [[noreturn]] static void throwTypeMismatch(const std::string& libraryName, const std::string& typeName,
                                               const TypeSupport& support);

    std::string name_;
    Properties properties_;
};

}  // namespace kor::vux
