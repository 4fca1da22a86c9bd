/*
 * Declares a DataAccessSync client whose only public operation, besides construction and
 * destruction, is readRecord. Each private step takes an absolute steady-clock deadline, so the
 * connect, handshake and request made for one read can share one time limit. Socket, channel,
 * token, session and counter state live in plain members guarded by a single mutex.
 * responseBuffer_ holds the bytes that a returned ServiceResponse still reads from.
 */
#pragma once
// The data-access client of "opc.ps": one OPC UA session over one TCP
// connection, made on the first read and again after a failure.

#include "Address.hpp"
#include "Codec.hpp"

#include <kor/vux/rr/da/DataAccessSync.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct pollfd;

namespace kor::vux::opcua {

// Durations the client works with. Unless the caller changes them, the defaults give a 3 s reply
// time and a 60 s session timeout.
struct Settings {
    std::chrono::milliseconds replyTime{3000};
    std::chrono::milliseconds samplingInterval{1000};
    std::chrono::milliseconds retryDelay{250};
    std::chrono::milliseconds channelLifetime{600000};
    std::chrono::milliseconds sessionTimeout{60000};
};

class Client : public rr::da::DataAccessSync {
public:
    Client(Address address, const Settings& settings);
    // Closes the session and the secure channel (waits at most the reply
    // time, and no more than a second).
    ~Client() override;

    void readRecord(const TypeSupport& support, void* record, Properties& aux) override;

private:
    using Clock = std::chrono::steady_clock;
    // One transport chunk as read off the socket: the decoded header, then the bytes that follow
    // it.
    struct Chunk {
        wire::Header header;
        std::string body;
    };

    void ensureSession(Clock::time_point deadline);
    void connectSocket(Clock::time_point deadline);
    void hello(Clock::time_point deadline);
    void openChannel(bool renew, Clock::time_point deadline);
    void createSession(Clock::time_point deadline);
    void activateSession(Clock::time_point deadline);
    wire::ReadResponse exchangeRead(Clock::time_point deadline);
    wire::ServiceResponse call(const std::string& body, std::uint32_t expectedType, const char* service,
                               Clock::time_point deadline);
    wire::ServiceResponse receiveService(std::uint32_t requestId, Clock::time_point deadline);
    Chunk receiveChunk(Clock::time_point deadline);
    void receiveExact(char* out, std::size_t n, Clock::time_point deadline);
    void sendAll(const std::string& bytes, Clock::time_point deadline);
    int pollUntil(pollfd& p, Clock::time_point deadline) const;
    TimeoutException timeout() const;
    double firstValue(const wire::ReadResponse& response) const;
    void dropConnection(const std::string& why);
    void closeSocket();
    wire::RequestHeader header();
    // Both counters start at 0, so pre-increment hands out 1 first. Unsigned wrap-around takes
    // them from 4294967295 back to 0.
    std::uint32_t nextRequestId() { return ++requestId_; }
    std::uint32_t nextSequence() { return ++sequence_; }

    const Address address_;
    const Settings settings_;
    std::mutex mutex_;

    int fd_ = -1;
    // Starts at wire::kMinChunkSize, the smallest buffer size decodeAcknowledge accepts, so it is
    // a usable bound before any Acknowledge arrives.
    std::uint32_t peerReceiveBuffer_ = wire::kMinChunkSize;
    std::uint32_t channelId_ = 0;
    std::uint32_t tokenId_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint32_t requestId_ = 0;
    std::uint32_t requestHandle_ = 0;
    wire::NodeId authToken_;
    std::string anonymousPolicyId_;
    bool sessionActive_ = false;
    std::chrono::milliseconds sessionTimeout_{60000};
    Clock::time_point tokenRenewAt_{};
    Clock::time_point tokenExpiry_{};
    Clock::time_point lastActivity_{};
    Clock::time_point nextAllowed_{};
    std::string responseBuffer_;  // the reassembled response that the last ServiceResponse reads

    std::uint64_t readRequests_ = 0;
    std::uint64_t sessions_ = 0;
    std::uint64_t renewals_ = 0;
};

}  // namespace kor::vux::opcua
