/*
 * Serves request/reply calls on one ROUTER socket that belongs to a single background thread. That
 * thread polls the socket and an eventfd, decodes each request and looks up its service in a map
 * shared with the public methods under servicesMutex. It dispatches through rrDispatch and
 * attaches a continuation to the returned future. Whichever thread completes that future queues
 * the reply in the Inbox and wakes the poll, and the server thread then sends it, so no other
 * thread touches the socket. A pending count caps replies still outstanding, and atomic counters
 * feed getStats.
 */
#include <kor/vux/rr/Server.hpp>

#include <kor/vux/VuxException.hpp>
#include <kor/vux/rr/Codec.hpp>

#include "Address.hpp"
#include "ZmqContext.hpp"

#include <zmq.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kor::vux::rr {
namespace {

// Sent when a service gives no valid future or its promise is destroyed without a value.
const char* const kDropped = "no reply: the request was dropped";

// Where a reply goes: the client's routing identity, whether the client
// framed its request with an empty delimiter (REQ sockets do), the request id.
struct Outgoing {
    std::string identity;
    bool delimited = false;
    std::uint64_t id = 0;
    // ok selects the reply status and which counter send increments.
    bool ok = false;
    std::string text;
};

// Replies completed by any thread, handed to the server thread. The eventfd
// wakes the server's poll.
class Inbox {
public:
    // Non-blocking, so take never blocks when the counter is already zero.
    Inbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw kor::vux::VuxException("Cannot create the request/reply server's event descriptor");
    }
    ~Inbox() { ::close(fd_); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    int fd() const { return fd_; }

    // The lock is released before the wake, so the server thread can take the item at once.
    void push(Outgoing o) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(o));
        }
        wake();
    }

    void wake() {
        const std::uint64_t one = 1;
        // A full counter already means "wake up"; nothing else can fail here.
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }

    // Reading the counter first, before swapping, matters. An item pushed after the read leaves
    // the counter non-zero, so the next poll wakes again, possibly to an empty list. Reversing the
    // order could consume a wake whose item stays queued.
    std::vector<Outgoing> take() {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Outgoing> out;
        out.swap(items_);
        return out;
    }

private:
    int fd_;
    std::mutex mutex_;
    std::vector<Outgoing> items_;
};

struct ServiceEntry {
    std::shared_ptr<RrEntity> service;
    std::string libraryName;
    std::string typeName;
};

// Must be called inside a catch block, since it rethrows the exception being handled.
std::string exceptionText() {
    try {
        throw;
    } catch (const boost::broken_promise&) {
        return kDropped;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

struct Server::Impl {
    Options options;
    std::string uri;
    zmq::socket_t socket;
    std::string endpoint;
    int port = 0;
    // Continuations hold only a weak_ptr, so a reply completed after the server is gone is
    // discarded rather than queued in a freed inbox.
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::atomic<bool> stopping{false};
    std::thread thread;

    std::mutex servicesMutex;
    std::map<std::string, ServiceEntry> services;
    Server::UnknownServiceObserver unknownServiceObserver; // under servicesMutex

    std::size_t pending = 0; // server thread only

    // Relaxed, separate counters: getStats reads each on its own, so the four values are not one
    // consistent snapshot.
    std::atomic<std::uint64_t> requests{0}, okReplies{0}, errorReplies{0}, dropped{0};

    Impl(const std::string& u, Options o) : options(o), uri(u), socket(detail::zmqContext(), zmq::socket_type::router) {
        const detail::Address address = detail::parseAddress(uri);
        socket.set(zmq::sockopt::linger, 0);
        // Far larger messages make ZeroMQ drop the sender before we read them;
        // those just above the request limit get an error reply.
        socket.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(options.maxRequestBytes + 64 * 1024));
        try {
            socket.bind(address.bindEndpoint());
        } catch (const zmq::error_t& e) {
            throw kor::vux::VuxException("Cannot bind request/reply address \"" + uri + "\" (" + address.bindEndpoint() +
                                         "): " + e.what());
        }
        endpoint = socket.get(zmq::sockopt::last_endpoint);
        const std::size_t colon = endpoint.rfind(':');
        // The port comes from the bound endpoint rather than the uri; for example, an endpoint
        // ending in ":5555" gives 5555, and no colon gives 0.
        port = colon == std::string::npos ? 0 : std::stoi(endpoint.substr(colon + 1));
        // The thread starts last, once the socket and every other member it uses are ready.
        thread = std::thread([this] { loop(); });
    }

    // The wake makes the thread's poll return now instead of after up to a second. The join
    // finishes before any member it uses is destroyed.
    ~Impl() {
        stopping.store(true, std::memory_order_release);
        inbox->wake();
        if (thread.joinable()) thread.join();
    }

    void send(const Outgoing& o) {
        const std::string frame = wire::encodeReply(wire::Reply{o.id, o.ok, o.text});
        try {
            // ROUTER drops a reply for a peer that has gone or whose queue is
            // full; the client then times out, which is what it would see anyway.
            if (!socket.send(zmq::buffer(o.identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return;
            if (o.delimited) socket.send(zmq::const_buffer(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            socket.send(zmq::buffer(frame), zmq::send_flags::dontwait);
        } catch (const zmq::error_t&) {
            return;
        }
        (o.ok ? okReplies : errorReplies).fetch_add(1, std::memory_order_relaxed);
    }

    // Error replies go through the same path as service replies and count as errorReplies.
    void sendError(const std::string& identity, bool delimited, std::uint64_t id, const std::string& text) {
        send(Outgoing{identity, delimited, id, false, text});
    }

    // Reads one whole message; false when there is none. Messages with an
    // unexpected shape are consumed and dropped.
    bool receiveOne() {
        std::vector<zmq::message_t> parts;
        bool tooMany = false;
        do {
            zmq::message_t m;
            if (!socket.recv(m, zmq::recv_flags::dontwait)) {
                if (parts.empty()) return false;
                break; // cannot happen: parts of a message arrive together
            }
            if (parts.size() < 3) {
                parts.push_back(std::move(m));
            } else {
                tooMany = true;
            }
        } while (socket.get(zmq::sockopt::rcvmore));

        // [identity][payload] from DEALER clients, [identity][""][payload] from REQ clients.
        const bool dealer = parts.size() == 2;
        const bool req = parts.size() == 3 && parts[1].size() == 0;
        if (tooMany || !(dealer || req)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // The first part is the routing identity and the last part is the payload in both accepted
        // shapes.
        handle(parts.front().to_string(), req, parts.back());
        return true;
    }

    // Checks run in this order: decode, known service, pending limit, then dispatch. Each failure
    // becomes an error reply to the same identity. A decode error carries id 0 when the id was
    // never read, and only decoded requests are counted in requests.
    void handle(const std::string& identity, bool delimited, const zmq::message_t& payload) {
        wire::Request request;
        try {
            request = wire::decodeRequest(payload.data(), payload.size());
        } catch (const wire::DecodeError& e) {
            sendError(identity, delimited, e.id(), e.what());
            return;
        }
        requests.fetch_add(1, std::memory_order_relaxed);

        ServiceEntry entry;
        Server::UnknownServiceObserver observer;
        {
            std::lock_guard<std::mutex> lock(servicesMutex);
            auto it = services.find(request.service);
            if (it != services.end()) {
                // The entry is copied under the lock; its shared_ptr keeps the service alive even
                // if it is unregistered while the request runs.
                entry = it->second;
            } else {
                observer = unknownServiceObserver;
            }
        }
        if (!entry.service) {
            const std::string text = "unknown service \"" + request.service + "\"";
            // The observer runs without servicesMutex held, so it may call
            // setUnknownServiceObserver or registerService.
            if (observer) {
                try {
                    observer(request.service, request.operation, request.arguments, text);
                } catch (...) {
                    // The observer's failure is its own: the client still gets its reply.
                }
            }
            sendError(identity, delimited, request.id, text);
            return;
        }
        // Unknown services return before this check, so they never use up a pending slot.
        if (pending >= options.maxPending) {
            sendError(identity, delimited, request.id, "server busy");
            return;
        }

        kor::vux::future<std::string> reply;
        try {
            // A throwing dispatch becomes an error reply whose text comes from the exception.
            reply = entry.service->rrDispatch(request.operation, request.arguments);
        } catch (...) {
            sendError(identity, delimited, request.id, exceptionText());
            return;
        }
        if (!reply.valid()) {
            sendError(identity, delimited, request.id, kDropped);
            return;
        }

        // The continuation runs on the thread that completes the reply (or
        // here, when it is ready already) and only queues it for this thread.
        Outgoing base{identity, delimited, request.id, false, {}};
        std::weak_ptr<Inbox> weakInbox = inbox;
        // Incremented before then(), because a ready future runs the continuation at once. The
        // matching decrement happens only when loop takes the reply from the inbox.
        ++pending;
        try {
            // launch::sync runs the continuation on the completing thread. get() rethrows a
            // failure, which becomes an error reply; a broken promise gives kDropped.
            reply.then(boost::launch::sync, [weakInbox, base](kor::vux::future<std::string> done) {
                Outgoing o = base;
                try {
                    o.text = done.get();
                    o.ok = true;
                } catch (...) {
                    o.text = exceptionText();
                    o.ok = false;
                }
                if (auto in = weakInbox.lock()) in->push(std::move(o));
            });
        } catch (...) {
            // If attaching the continuation throws, no reply will ever arrive through the inbox,
            // so the slot is freed here.
            --pending;
            sendError(identity, delimited, request.id, exceptionText());
        }
    }

    void loop() {
        // Index 0 is the ROUTER socket and index 1 is the eventfd; the checks below depend on this
        // order.
        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, inbox->fd(), ZMQ_POLLIN, 0}};
        while (!stopping.load(std::memory_order_acquire)) {
            try {
                // The one-second timeout bounds how long a stop request can go unnoticed even
                // without a wake.
                zmq::poll(items, 2, std::chrono::milliseconds(1000));
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR) continue;
                break; // the context is gone: nothing left to serve
            }
            // Completed replies are sent before new requests are read, which frees pending slots
            // first.
            if (items[1].revents & ZMQ_POLLIN) {
                for (Outgoing& o : inbox->take()) {
                    // The guard keeps the count from wrapping below zero.
                    if (pending > 0) --pending;
                    send(o);
                }
            }
            if (items[0].revents & ZMQ_POLLIN) {
                // A bounded batch, so completed replies are not starved.
                for (int i = 0; i < 64; ++i) {
                    try {
                        if (!receiveOne()) break;
                    } catch (const zmq::error_t&) {
                        break;
                    }
                }
            }
        }
    }
};

Server::Server(const std::string& uri) : Server(uri, Options()) {}

Server::Server(const std::string& uri, Options options) : impl_(std::make_unique<Impl>(uri, options)) {}

Server::~Server() = default;

// The name must be 1 to kMaxNameBytes long and the service non-null. Registering a name that is
// already used replaces the old entry, and requests already dispatched keep the old service.
void Server::registerService(const std::string& name, std::shared_ptr<RrEntity> service, const std::string& libraryName,
                             const std::string& typeName) {
    if (!service) throw kor::vux::VuxException("Cannot register service \"" + name + "\": no implementation");
    if (name.empty() || name.size() > wire::kMaxNameBytes) throw kor::vux::VuxException("Invalid service name \"" + name + "\"");
    std::lock_guard<std::mutex> lock(impl_->servicesMutex);
    impl_->services[name] = ServiceEntry{std::move(service), libraryName, typeName};
}

void Server::setUnknownServiceObserver(UnknownServiceObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->servicesMutex);
    impl_->unknownServiceObserver = std::move(observer);
}

// Returns whether a service was removed; later requests for that name get "unknown service".
bool Server::unregisterService(const std::string& name) {
    std::lock_guard<std::mutex> lock(impl_->servicesMutex);
    return impl_->services.erase(name) > 0;
}

const std::string& Server::getEndpoint() const { return impl_->endpoint; }
int Server::getPort() const { return impl_->port; }

// Each counter is loaded separately, so values can change between loads.
ServerStats Server::getStats() const {
    ServerStats s;
    s.requests = impl_->requests.load();
    s.okReplies = impl_->okReplies.load();
    s.errorReplies = impl_->errorReplies.load();
    s.dropped = impl_->dropped.load();
    return s;
}

} // namespace kor::vux::rr
