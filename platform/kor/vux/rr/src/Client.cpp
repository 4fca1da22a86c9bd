/*
 * Sends requests to one request/reply server and waits for the matching reply. Impl owns a socket
 * opened on first use, the next request id and a mutex that makes calls on one Client run one at a
 * time. call encodes the request, sends it, then polls until a reply with the same id decodes or
 * the deadline passes, and skips anything else it reads. A timeout or a transport error discards
 * the socket, so the next call connects again. The public call overloads return an Ok, Error or
 * Timeout Reply, while request turns Error and Timeout into exceptions.
 */
#include <kor/vux/rr/Client.hpp>

#include <kor/vux/rr/Codec.hpp>

#include "Address.hpp"
#include "ZmqContext.hpp"

#include <zmq.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>

namespace kor::vux::rr {

struct Client::Impl {
    std::string uri;
    detail::Address address;
    qos::ReplyTime replyTime;
    std::mutex mutex;
    std::optional<zmq::socket_t> socket;
    std::uint64_t nextId;

    // Only the port is checked here; connecting waits until the first call, so a server that is
    // down is not an error at construction.
    Impl(const std::string& u, qos::ReplyTime rt) : uri(u), address(detail::parseAddress(u)), replyTime(rt) {
        if (address.port == 0) throw kor::vux::VuxException("Invalid request/reply address \"" + uri + "\": invalid port");
        // Ids start at a random point so that replies meant for an earlier
        // client on the same port cannot be taken for ours.
        std::random_device rd;
        nextId = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }

    // Opens a DEALER socket on first use and reuses it. With linger 0, resetting it throws away
    // anything still queued. A failed connect leaves no socket, so the next call tries again.
    zmq::socket_t& open() {
        if (!socket) {
            socket.emplace(detail::zmqContext(), zmq::socket_type::dealer);
            socket->set(zmq::sockopt::linger, 0);
            // The extra 64 KiB lets a reply a little over kMaxFrameBytes arrive; decodeReply then
            // rejects it and the loop skips it, so the call times out.
            socket->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(wire::kMaxFrameBytes + 64 * 1024));
            try {
                socket->connect(address.connectEndpoint());
            } catch (const zmq::error_t& e) {
                socket.reset();
                throw kor::vux::VuxException("Cannot connect to \"" + uri + "\": " + e.what());
            }
        }
        return *socket;
    }

    // The lock is held for the whole round trip, so each socket has at most one request in flight
    // and any stray reply it reads belongs to an earlier call.
    Reply call(const std::string& service, const std::string& operation, const Arguments& arguments,
               std::chrono::milliseconds timeout) {
        std::lock_guard<std::mutex> lock(mutex);
        std::uint64_t id = nextId++;
        // Id 0 is refused by decodeRequest, so it is skipped. For example, when nextId is
        // 0xFFFFFFFFFFFFFFFF, that value is used and nextId wraps to 0; the following call then
        // takes 0, sees it is zero and uses 1.
        if (id == 0) id = nextId++;
        const std::string frame = wire::encodeRequest(wire::Request{id, service, operation, arguments});
        if (frame.size() > wire::kMaxFrameBytes) {
            return Reply{Reply::Status::Error, "request too large (" + std::to_string(frame.size()) + " bytes)"};
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        zmq::socket_t& s = open();
        try {
            // A send that cannot be queued without blocking is reported as a timeout.
            if (!s.send(zmq::buffer(frame), zmq::send_flags::dontwait)) return timedOut(timeout);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return timedOut(timeout);
                zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
                try {
                    zmq::poll(&item, 1, left);
                } catch (const zmq::error_t& e) {
                    if (e.num() == EINTR) continue; // a signal: wait on until the deadline
                    throw;
                }
                // Poll returned without input (it timed out or was interrupted), so the loop goes
                // back and checks the deadline.
                if (!(item.revents & ZMQ_POLLIN)) continue;
                zmq::message_t m;
                if (!s.recv(m, zmq::recv_flags::dontwait)) continue;
                bool extra = false;
                // The remaining parts of a multi-part message are drained so that the next recv
                // starts at a fresh message.
                while (s.get(zmq::sockopt::rcvmore)) {
                    zmq::message_t more;
                    (void)s.recv(more, zmq::recv_flags::none);
                    extra = true;
                }
                if (extra) continue; // not a reply of this protocol
                wire::Reply r;
                try {
                    r = wire::decodeReply(m.data(), m.size());
                } catch (const wire::DecodeError&) {
                    // An undecodable frame is ignored like a stray reply; the caller sees a
                    // timeout if nothing valid follows.
                    continue;
                }
                if (r.id != id) continue; // a late reply to an earlier request
                return Reply{r.ok ? Reply::Status::Ok : Reply::Status::Error, r.text};
            }
        } catch (const zmq::error_t& e) {
            // The socket may be in an unknown state, so it is dropped and the next call opens a
            // new one.
            socket.reset();
            return Reply{Reply::Status::Error, std::string("transport error: ") + e.what()};
        }
    }

    Reply timedOut(std::chrono::milliseconds timeout) {
        // A fresh socket next time: the request may still sit in this one's queue.
        socket.reset();
        return Reply{Reply::Status::Timeout,
                     "no reply from \"" + uri + "\" within " + std::to_string(timeout.count()) + " ms"};
    }
};

Client::Client(const std::string& uri, qos::ReplyTime replyTime) : impl_(std::make_unique<Impl>(uri, replyTime)) {}
Client::~Client() = default;

Reply Client::call(const std::string& service, const std::string& operation, const Arguments& arguments) {
    // Uses the reply time fixed at construction; the other overload lets each call choose its own.
    return impl_->call(service, operation, arguments, impl_->replyTime.get());
}

Reply Client::call(const std::string& service, const std::string& operation, const Arguments& arguments,
                   std::chrono::milliseconds replyTime) {
    return impl_->call(service, operation, arguments, replyTime);
}

// Returns the text only on Ok. Error becomes RemoteError, and every other status (here only
// Timeout) becomes TimeoutException.
std::string Client::request(const std::string& service, const std::string& operation, const Arguments& arguments) {
    Reply r = call(service, operation, arguments);
    switch (r.status) {
    case Reply::Status::Ok:
        return r.text;
    case Reply::Status::Error:
        throw RemoteError(r.text);
    default:
        throw kor::vux::TimeoutException(r.text);
    }
}

} // namespace kor::vux::rr
