#pragma once
// Request/reply server of the "yrk.rr" transport.
//
// "yrk.rr://HOST:PORT/" binds tcp://HOST:PORT (HOST empty or "localhost":
// 127.0.0.1; PORT 0: a free port, see getPort). Clients name a service and an
// operation; the server calls the service's RrEntity::rrDispatch on its own
// thread and sends the reply when the returned future completes, whichever
// thread completes it. Every frame is decoded defensively: a malformed,
// truncated or oversized request gets an error reply or is dropped, never
// more.

#include <kor/vux/rr/RrEntity.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kor::vux::rr {

struct ServerStats {
    std::uint64_t requests = 0;     // requests decoded and dispatched
    std::uint64_t okReplies = 0;
    std::uint64_t errorReplies = 0; // error replies sent (bad requests included)
    std::uint64_t dropped = 0;      // frames dropped without a reply
};

class Server {
public:
    struct Options {
        std::size_t maxRequestBytes = 1024 * 1024; // larger frames get an error reply
        std::size_t maxPending = 10000;            // requests awaiting their reply
    };

    // Binds and starts serving. Throws VuxException for an address that is
    // not "yrk.rr://HOST:PORT/" or that cannot be bound.
    explicit Server(const std::string& uri);
    Server(const std::string& uri, Options options);
    // Stops serving; replies still pending are not sent.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves `service` under `name` from now on (replacing a service of that
    // name). The library and type names say which interface it implements.
    void registerService(const std::string& name, std::shared_ptr<RrEntity> service, const std::string& libraryName,
                         const std::string& typeName);
    // True when a service of that name was there.
    bool unregisterService(const std::string& name);

    // Called on the server's thread for each request to a service that is
    // not served, before its error reply (`reply`: "unknown service \"X\"")
    // is sent; an exception from it is dropped. Empty (the default): none.
    using UnknownServiceObserver = std::function<void(const std::string& service, const std::string& operation,
                                                      const Arguments& arguments, const std::string& reply)>;
    void setUnknownServiceObserver(UnknownServiceObserver observer);

    // The bound endpoint, e.g. "tcp://127.0.0.1:12081", and its port.
    const std::string& getEndpoint() const;
    int getPort() const;

    ServerStats getStats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kor::vux::rr
