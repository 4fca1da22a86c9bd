/*
 * Reads OPC UA node values over a plain TCP connection with security None and anonymous login.
 * readRecord holds the mutex for the whole read: it paces the call, then ensureSession builds or
 * repairs the link in the fixed order socket, HEL/ACK, OpenSecureChannel, CreateSession,
 * ActivateSession. Next, exchangeRead sends one Read for all nodes, and the first result is
 * written into the record's "value" field. All steps share the socket, channel and token ids,
 * sequence and request counters, and the session token. Any link failure runs closeSocket, which
 * clears that state so the next read reconnects from scratch.
 */
#include "Client.hpp"

#include <kor/vux/opcua/OpcUa.hpp>
#include <qe/logtext/LogText.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace kor::vux::opcua {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The logger is fetched once, on first use, and reused afterwards.
log4cplus::Logger& logger() {
    static log4cplus::Logger l = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("kor.vux.opcua"));
    return l;
}

// A failure of the link (socket, framing, channel or session): the
// connection is dropped and made again on the next read.
class LinkError : public VuxException {
public:
    using VuxException::VuxException;
};

std::string formatNumber(double v) {
    char buf[40];
    // With 17 significant digits a double round-trips through text; for example 0.1 becomes
    // "0.10000000000000001".
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The number a value stands for, or an explanation of why it is none.
bool toNumber(const wire::Variant& v, double& out, std::string& why) {
    // An array is refused even when its elements are numbers.
    if (v.array) {
        why = "an array";
        return false;
    }
    switch (v.kind) {
    case wire::Variant::Kind::Boolean: out = v.boolean ? 1.0 : 0.0; return true;
    case wire::Variant::Kind::Integer: out = static_cast<double>(v.integer); return true;
    case wire::Variant::Kind::Unsigned: out = static_cast<double>(v.unsignedValue); return true;
    case wire::Variant::Kind::Real:
        out = v.real;
        return true;
    // The text is trimmed, and strtod must consume all of it. Example: " 42.5 " gives 42.5, but
    // "12abc" stops at 'a' and is refused. An overflow to infinity is refused, while an underflow
    // (ERANGE with a finite result) is accepted.
    case wire::Variant::Kind::String: {
        std::string_view s = v.text;
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
        if (!s.empty() && s.size() <= 64) {
            const std::string copy(s);
            char* end = nullptr;
            errno = 0;
            const double parsed = std::strtod(copy.c_str(), &end);
            if (end == copy.c_str() + copy.size() && !(errno == ERANGE && std::isinf(parsed))) {
                out = parsed;
                return true;
            }
        }
        // The message shows at most 64 characters and replaces unprintable ones with '?', so
        // server text cannot disturb log lines.
        std::string shown = v.text.substr(0, 64);
        for (char& c : shown) {
            if (std::isprint(static_cast<unsigned char>(c)) == 0) c = '?';
        }
        why = "the text \"" + shown + (v.text.size() > 64 ? "..." : "") + "\", not a number";
        return false;
    }
    case wire::Variant::Kind::Empty: why = "empty"; return false;
    case wire::Variant::Kind::DateTime: why = "a DateTime, not a number"; return false;
    case wire::Variant::Kind::Other: break;
    }
    // Kinds without a case of their own are reported by their raw type number.
    why = "of type " + std::to_string(v.type) + ", not a number";
    return false;
}

}  // namespace

Client::Client(Address address, const Settings& settings) : address_(std::move(address)), settings_(settings) {}

// The mutex waits out any read in progress. Shutdown gets at most 1 s even with a longer reply
// time, and every step is best effort.
Client::~Client() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    // Leave politely: servers keep abandoned sessions until they time out, and
    // many cap the number of sessions.
    const auto deadline = Clock::now() + std::min(settings_.replyTime, milliseconds(1000));
    try {
        // CloseSession waits for its reply only when a session was activated. The CLO message that
        // follows gets no answer and is not awaited.
        if (sessionActive_) {
            const std::uint32_t id = nextRequestId();
            sendAll(wire::encodeMessage("MSG", channelId_, tokenId_, nextSequence(), id,
                                        wire::encodeCloseSession(header())),
                    deadline);
            (void)receiveService(id, deadline);
        }
        sendAll(wire::encodeMessage("CLO", channelId_, tokenId_, nextSequence(), nextRequestId(),
                                    wire::encodeCloseSecureChannel(header())),
                deadline);
    } catch (const std::exception&) {
        // Best effort: the server drops the connection anyway.
    }
    closeSocket();
}

wire::RequestHeader Client::header() {
    wire::RequestHeader h;
    h.authenticationToken = authToken_;
    // Every header gets a fresh request handle, even for requests that end up unsent.
    h.requestHandle = ++requestHandle_;
    h.timeoutHintMs = static_cast<std::uint32_t>(settings_.replyTime.count());
    return h;
}

// The mutex is held while sleeping, so concurrent callers queue behind the pacing. Example: a read
// that starts at t=0 with a 1000 ms interval lets the next read start at t=1000, even if this one
// took 200 ms. A failure at t=300 with a 250 ms retry delay allows the next read at t=550.
void Client::readRecord(const TypeSupport& support, void* record, Properties& aux) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pacing: never more than one read per sampling interval, and a pause
    // after a failure, so callers that loop without a pause never spin.
    const auto now = Clock::now();
    if (now < nextAllowed_) std::this_thread::sleep_until(nextAllowed_);
    const auto start = Clock::now();
    const auto deadline = start + settings_.replyTime;
    auto reportCounts = [&] {
        aux[kAuxReadRequests] = std::to_string(readRequests_);
        aux[kAuxSessions] = std::to_string(sessions_);
        aux[kAuxRenewals] = std::to_string(renewals_);
    };
    try {
        wire::ReadResponse response;
        try {
            ensureSession(deadline);
            response = exchangeRead(deadline);
        } catch (const std::exception& e) {
            dropConnection(e.what());
            throw;
        }
        const double value = firstValue(response);
        // The value is first assigned to a copy to check that the field exists, so on failure the
        // caller's record is left untouched.
        auto copy = support.copy(record);
        const std::string text = formatNumber(value);
        if (!support.assign(copy.get(), "value", text)) {
            throw VuxException(std::string("opc.ps: record type ") + support.name() + " has no number field \"value\"");
        }
        support.assign(record, "value", text);
        nextAllowed_ = start + settings_.samplingInterval;
        reportCounts();
    } catch (const VuxException&) {
        nextAllowed_ = Clock::now() + settings_.retryDelay;
        reportCounts();
        throw;
    } catch (const std::exception& e) {
        // Callers handle the middleware's failures; nothing else escapes a read.
        nextAllowed_ = Clock::now() + settings_.retryDelay;
        reportCounts();
        throw VuxException(std::string("opc.ps: read failed: ") + e.what());
    }
}

double Client::firstValue(const wire::ReadResponse& response) const {
    // The number of results must equal the number of nodes requested, but only the first result is
    // turned into a number.
    const std::string node = address_.nodes.front().toString();
    if (response.results.size() != address_.nodes.size()) {
        throw VuxException("opc.ps: read of " + address_.redacted + " returned " +
                           std::to_string(response.results.size()) + " results for " +
                           std::to_string(address_.nodes.size()) + " attributes");
    }
    const wire::DataValue& first = response.results.front();
    if (wire::isBad(first.status)) {
        throw VuxException("opc.ps: reading " + node + " failed: " + wire::statusText(first.status));
    }
    if (!first.hasValue) throw VuxException("opc.ps: reading " + node + " returned no value");
    double value = 0;
    std::string why;
    if (!toNumber(first.value, value, why)) throw VuxException("opc.ps: the value of " + node + " is " + why);
    return value;
}

// ------------------------------------------------------------------ link

void Client::ensureSession(Clock::time_point deadline) {
    // Example: with a 60000 ms session timeout, a session idle for more than 48000 ms is dropped.
    // A 600000 ms token is renewed once 450000 ms have passed and is treated as expired at 600000
    // ms. Renewal reuses the open socket and session.
    const auto now = Clock::now();
    if (fd_ >= 0) {
        // A session idle for most of its timeout, or a channel past its
        // token's lifetime, may be gone on the server: start afresh.
        const bool idleTooLong = now - lastActivity_ > sessionTimeout_ * 8 / 10;
        const bool tokenExpired = now >= tokenExpiry_;
        if (idleTooLong || tokenExpired) {
            dropConnection(idleTooLong ? "session idle too long" : "security token expired");
        } else if (now >= tokenRenewAt_) {
            openChannel(true, deadline);
            ++renewals_;
        }
    }
    if (fd_ >= 0) return;

    // After any drop, the full handshake runs in protocol order. Each step depends on the ids or
    // token set by the one before it.
    connectSocket(deadline);
    hello(deadline);
    openChannel(false, deadline);
    createSession(deadline);
    activateSession(deadline);
    ++sessions_;
    LOG4CPLUS_DEBUG(logger(), "OPC UA session opened on " << qe::logtext::LogText(address_.endpointUrl));
}

// Each resolved address is tried in turn against one shared deadline. A connect timeout ends the
// search at once with a TimeoutException, while other failures move on to the next address and
// report the last error.
void Client::connectSocket(Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address_.port);
    const int rc = ::getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        throw LinkError("opc.ps: cannot resolve " + address_.endpointUrl + ": " + ::gai_strerror(rc));
    }
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // A non-blocking connect finishes when the socket becomes writable, and SO_ERROR then
            // tells whether it succeeded.
            const int ready = pollUntil(p, deadline);
            if (ready == 0) {
                ::close(fd);
                ::freeaddrinfo(found);
                throw TimeoutException("opc.ps: no connection to " + address_.endpointUrl + " within " +
                                  std::to_string(settings_.replyTime.count()) + " ms");
            }
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                errno = error;
                r = -1;
            } else {
                r = 0;
            }
        }
        if (r == 0) {
            // Nagle's algorithm is turned off so that small request messages go out without delay.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            ::freeaddrinfo(found);
            return;
        }
        lastError = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw LinkError("opc.ps: cannot connect to " + address_.endpointUrl + ": " + lastError);
}

// Returns 0 once the deadline has passed. The wait is rounded up by 1 ms so poll does not wake
// just before the deadline and spin, and it is capped at 60 s. EINTR is retried.
int Client::pollUntil(pollfd& p, Clock::time_point deadline) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
        if (r > 0) return r;
        if (r < 0 && errno != EINTR) throw LinkError(std::string("opc.ps: poll failed: ") + std::strerror(errno));
    }
}

void Client::sendAll(const std::string& bytes, Clock::time_point deadline) {
    // Until ACK arrives, the limit is the minimum chunk size that hello set.
    if (bytes.size() > peerReceiveBuffer_) {
        throw LinkError("opc.ps: request of " + std::to_string(bytes.size()) + " bytes exceeds the server's limit of " +
                        std::to_string(peerReceiveBuffer_));
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE
        // signal.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (pollUntil(p, deadline) == 0) throw timeout();
            continue;
        }
        throw LinkError("opc.ps: sending to " + address_.endpointUrl + " failed: " + std::strerror(errno));
    }
}

void Client::receiveExact(char* out, std::size_t n, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        // A zero-length recv means the peer closed the connection.
        if (r == 0) throw LinkError("opc.ps: " + address_.endpointUrl + " closed the connection");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLIN, 0};
            if (pollUntil(p, deadline) == 0) throw timeout();
            continue;
        }
        throw LinkError("opc.ps: receiving from " + address_.endpointUrl + " failed: " + std::strerror(errno));
    }
}

Client::Chunk Client::receiveChunk(Clock::time_point deadline) {
    char head[wire::kHeaderSize];
    receiveExact(head, sizeof head, deadline);
    Chunk c;
    try {
        // The header decoder limits the announced size to the client's own receive buffer before
        // the body is allocated.
        c.header = wire::decodeHeader(head, sizeof head, wire::kReceiveBufferSize);
    } catch (const wire::DecodeError& e) {
        throw LinkError("opc.ps: invalid message from " + address_.endpointUrl + ": " + e.what());
    }
    c.body.resize(c.header.size - wire::kHeaderSize);
    receiveExact(c.body.data(), c.body.size(), deadline);
    // An ERR chunk becomes a LinkError. If its body cannot be decoded, the message stays generic.
    if (c.header.type == "ERR") {
        std::string text = "opc.ps: " + address_.endpointUrl + " reported an error";
        try {
            const wire::ErrorMessage e = wire::decodeError(c.body);
            text += ": " + wire::statusText(e.error);
            if (!e.reason.empty()) text += " " + e.reason;
        } catch (const wire::DecodeError&) {
        }
        throw LinkError(text);
    }
    return c;
}

TimeoutException Client::timeout() const {
    return TimeoutException("opc.ps: no reply from " + address_.endpointUrl + " within " +
                       std::to_string(settings_.replyTime.count()) + " ms");
}

void Client::hello(Clock::time_point deadline) {
    // The limit is set before HEL is sent, so sendAll has a bound before the ACK replaces it with
    // the server's receive buffer size.
    peerReceiveBuffer_ = wire::kMinChunkSize;
    sendAll(wire::encodeHello(address_.endpointUrl), deadline);
    const Chunk c = receiveChunk(deadline);
    if (c.header.type != "ACK") throw LinkError("opc.ps: " + address_.endpointUrl + " answered HEL with " + c.header.type);
    try {
        const wire::Acknowledge ack = wire::decodeAcknowledge(c.body);
        peerReceiveBuffer_ = ack.receiveBufferSize;
    } catch (const wire::DecodeError& e) {
        throw LinkError("opc.ps: invalid acknowledge from " + address_.endpointUrl + ": " + e.what());
    }
}

void Client::openChannel(bool renew, Clock::time_point deadline) {
    const std::uint32_t id = nextRequestId();
    wire::RequestHeader h = header();
    h.authenticationToken = wire::NodeId{};  // the channel is not the session's business
    // A new channel asks for channel id 0, and a renewal names the current channel.
    sendAll(wire::encodeOpenRequest(renew ? channelId_ : 0, nextSequence(), id, h, renew,
                                    static_cast<std::uint32_t>(settings_.channelLifetime.count())),
            deadline);
    const Chunk c = receiveChunk(deadline);
    if (c.header.type != "OPN") {
        throw LinkError("opc.ps: " + address_.endpointUrl + " answered OpenSecureChannel with " + c.header.type);
    }
    wire::OpenResponse o;
    try {
        o = wire::decodeOpenResponse(c.body);
    } catch (const wire::DecodeError& e) {
        throw LinkError("opc.ps: invalid OpenSecureChannel response from " + address_.endpointUrl + ": " + e.what());
    }
    if (wire::isBad(o.header.serviceResult)) {
        throw LinkError("opc.ps: " + address_.endpointUrl + " refused the secure channel: " +
                        wire::statusText(o.header.serviceResult));
    }
    // The reply must answer this request, and a renewal must keep the same channel.
    if (o.requestId != id || (renew && o.channelId != channelId_)) {
        throw LinkError("opc.ps: OpenSecureChannel response from " + address_.endpointUrl + " does not match the request");
    }
    channelId_ = o.channelId;
    tokenId_ = o.tokenId;
    // A revised lifetime of 0 falls back to the client's own setting.
    const auto lifetime = milliseconds(o.revisedLifetimeMs > 0 ? o.revisedLifetimeMs : settings_.channelLifetime.count());
    const auto now = Clock::now();
    tokenRenewAt_ = now + lifetime * 3 / 4;
    tokenExpiry_ = now + lifetime;
    lastActivity_ = now;
}

wire::ServiceResponse Client::receiveService(std::uint32_t requestId, Clock::time_point deadline) {
    // Chunks are added until the message is complete. Any other message type in between breaks the
    // link.
    wire::ChunkAssembler assembler;
    while (!assembler.done()) {
        const Chunk c = receiveChunk(deadline);
        if (c.header.type != "MSG") {
            throw LinkError("opc.ps: unexpected " + c.header.type + " message from " + address_.endpointUrl);
        }
        try {
            assembler.add(c.header.chunk, c.body);
        } catch (const wire::DecodeError& e) {
            throw LinkError("opc.ps: invalid response from " + address_.endpointUrl + ": " + e.what());
        }
    }
    if (assembler.requestId() != requestId || assembler.channelId() != channelId_) {
        throw LinkError("opc.ps: response from " + address_.endpointUrl + " does not match the request");
    }
    // The assembled message is kept in responseBuffer_ and decoded from there.
    responseBuffer_ = assembler.message();
    try {
        return wire::decodeServiceResponse(responseBuffer_);
    } catch (const wire::DecodeError& e) {
        throw LinkError("opc.ps: invalid response from " + address_.endpointUrl + ": " + e.what());
    }
}

wire::ServiceResponse Client::call(const std::string& body, std::uint32_t expectedType, const char* service,
                                   Clock::time_point deadline) {
    const std::uint32_t id = nextRequestId();
    sendAll(wire::encodeMessage("MSG", channelId_, tokenId_, nextSequence(), id, body), deadline);
    wire::ServiceResponse r = receiveService(id, deadline);
    // A Bad service result or an unexpected response type becomes a LinkError, so readRecord drops
    // the connection.
    if (wire::isBad(r.header.serviceResult)) {
        throw LinkError(std::string("opc.ps: ") + service + " on " + address_.endpointUrl + " failed: " +
                        wire::statusText(r.header.serviceResult));
    }
    if (r.typeId != expectedType) {
        throw LinkError(std::string("opc.ps: unexpected answer to ") + service + " from " + address_.endpointUrl);
    }
    // Only a successful call counts as activity for the idle check in ensureSession.
    lastActivity_ = Clock::now();
    return r;
}

void Client::createSession(Clock::time_point deadline) {
    std::string nonce(32, '\0');
    std::random_device random;
    for (char& c : nonce) c = static_cast<char>(random());
    // The old token is cleared so the CreateSession header carries none.
    authToken_ = wire::NodeId{};
    wire::ServiceResponse r =
        call(wire::encodeCreateSession(header(), address_.endpointUrl, "qe data access", nonce,
                                       static_cast<double>(settings_.sessionTimeout.count())),
             wire::ids::kCreateSessionResponse, "CreateSession", deadline);
    wire::CreateSessionResponse s;
    try {
        s = wire::decodeCreateSessionResponse(r.rest, r.header);
    } catch (const wire::DecodeError& e) {
        throw LinkError("opc.ps: invalid CreateSession response from " + address_.endpointUrl + ": " + e.what());
    }
    if (!s.anonymousOffered) throw LinkError("opc.ps: " + address_.endpointUrl + " offers no anonymous login");
    authToken_ = s.authenticationToken;
    anonymousPolicyId_ = s.anonymousPolicyId;
    // The server's revised timeout is used only if it is finite and at least 1000 ms, and it is
    // capped at one day. Example: a revised 500 ms falls back to the setting, such as 60000 ms.
    const double timeout = std::isfinite(s.revisedSessionTimeoutMs) && s.revisedSessionTimeoutMs >= 1000
                               ? std::min(s.revisedSessionTimeoutMs, 86400000.0)
                               : static_cast<double>(settings_.sessionTimeout.count());
    sessionTimeout_ = milliseconds(static_cast<long long>(timeout));
}

void Client::activateSession(Clock::time_point deadline) {
    (void)call(wire::encodeActivateSession(header(), anonymousPolicyId_), wire::ids::kActivateSessionResponse,
               "ActivateSession", deadline);
    sessionActive_ = true;
}

wire::ReadResponse Client::exchangeRead(Clock::time_point deadline) {
    std::vector<wire::ReadItem> items;
    items.reserve(address_.nodes.size());
    // Attribute 13 is the Value attribute in OPC UA. All nodes go into a single Read request.
    for (const wire::NodeId& node : address_.nodes) items.push_back(wire::ReadItem{node, 13});
    // The counter goes up before sending, so failed Reads are counted too.
    ++readRequests_;
    wire::ServiceResponse r = call(wire::encodeRead(header(), items), wire::ids::kReadResponse, "Read", deadline);
    try {
        return wire::decodeReadResponse(r.rest, r.header);
    } catch (const wire::DecodeError& e) {
        throw LinkError("opc.ps: invalid Read response from " + address_.endpointUrl + ": " + e.what());
    }
}

void Client::dropConnection(const std::string& why) {
    // Does nothing when no connection is open, so a second drop logs nothing.
    if (fd_ < 0) return;
    LOG4CPLUS_DEBUG(logger(), "OPC UA connection to " << qe::logtext::LogText(address_.endpointUrl)
                                                      << " dropped: " << qe::logtext::LogText(why));
    closeSocket();
}

// Clears the channel and session state so the next read does a full handshake. The lifetime
// counters are not reset.
void Client::closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // With no active session, the destructor skips CloseSession.
    sessionActive_ = false;
    authToken_ = wire::NodeId{};
    channelId_ = 0;
    tokenId_ = 0;
    sequence_ = 0;  // a new channel starts its sequence numbers afresh
}

}  // namespace kor::vux::opcua
