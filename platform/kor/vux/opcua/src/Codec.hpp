#pragma once
// The OPC UA binary encoding as far as this client needs it: the transport
// messages (HEL/ACK/ERR), the secure channel frames with security None
// (OPN/MSG/CLO), and the services CreateSession, ActivateSession, Read and
// CloseSession. Decoders take bytes from the peer and check every length and
// count against what is left and against the caps below; anything malformed
// raises DecodeError and never reads outside the buffer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kor::vux::opcua::wire {

// Caps on what a peer may send.
inline constexpr std::uint32_t kMaxMessageSize = 16u * 1024u * 1024u;  // one reassembled message
inline constexpr std::uint32_t kMaxChunkCount = 4096;                   // chunks of one message
inline constexpr std::uint32_t kMinChunkSize = 8192;                    // smallest buffer a peer may announce
inline constexpr std::uint32_t kReceiveBufferSize = 65536;              // our chunk size
inline constexpr std::size_t kMaxStringLength = 1024u * 1024u;
inline constexpr std::size_t kMaxArrayLength = 100000;
inline constexpr int kMaxNesting = 8;

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Status codes: the top two bits say Good (00), Uncertain (01) or Bad (10).
inline bool isBad(std::uint32_t status) { return (status & 0x80000000u) != 0; }
// "BadNodeIdUnknown (0x80340000)" for the codes this client meets, else the hex value.
std::string statusText(std::uint32_t status);

struct NodeId {
    enum class Kind { Numeric, String, Guid, Opaque };
    std::uint16_t ns = 0;
    Kind kind = Kind::Numeric;
    std::uint32_t numeric = 0;
    std::string text;  // String: the identifier; Guid/Opaque: the raw bytes

    static NodeId num(std::uint16_t ns, std::uint32_t id) { return NodeId{ns, Kind::Numeric, id, {}}; }
    static NodeId str(std::uint16_t ns, std::string id) { return NodeId{ns, Kind::String, 0, std::move(id)}; }
    bool isNull() const { return ns == 0 && kind == Kind::Numeric && numeric == 0; }
    bool operator==(const NodeId&) const = default;
    // "ns=4;s=MAIN.x", "ns=4;i=1001"
    std::string toString() const;
};

// Writes little-endian binary encodings.
class Writer {
public:
    void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v);
    void raw(std::string_view bytes) { buf_.append(bytes); }
    void string(std::string_view s);  // length-prefixed
    void nullString() { i32(-1); }
    void byteString(std::string_view s) { string(s); }
    void nodeId(const NodeId& id);
    void nullExtensionObject();
    // Overwrites a u32 written earlier at `offset`.
    void patchU32(std::size_t offset, std::uint32_t v);

    std::size_t size() const { return buf_.size(); }
    const std::string& bytes() const { return buf_; }
    std::string take() { return std::move(buf_); }

private:
    std::string buf_;
};

// Reads binary encodings from a buffer it does not own; every read is bounds
// checked.
class Reader {
public:
    Reader(const void* data, std::size_t size) : p_(static_cast<const unsigned char*>(data)), left_(size) {}
    explicit Reader(std::string_view bytes) : Reader(bytes.data(), bytes.size()) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32();
    double f64();
    // Null and empty both give "".
    std::string string(std::size_t cap = kMaxStringLength);
    void skipString() { (void)string(); }
    // An array length: -1 (null) gives 0; checked against the cap and what is left.
    std::size_t arrayLength(std::size_t minElementSize = 1);
    NodeId nodeId();
    void expandedNodeId();
    void localizedText();
    void qualifiedName();
    void diagnosticInfo(int depth = 0);
    void extensionObject();
    std::string_view bytes(std::size_t n);
    void skip(std::size_t n) { (void)bytes(n); }

    std::size_t left() const { return left_; }

private:
    void need(std::size_t n) const;
    const unsigned char* p_;
    std::size_t left_;
};

// ---------------------------------------------------------------- transport

// A message header: "HEL", "ACK", "ERR", "OPN", "MSG", "CLO"; chunk type 'F',
// 'C' or 'A'; the size of the whole chunk, header included.
struct Header {
    std::string type;
    char chunk = 'F';
    std::uint32_t size = 0;
};
inline constexpr std::size_t kHeaderSize = 8;
// Checks the type, the chunk letter and the size (8 + body .. maxSize).
Header decodeHeader(const void* data, std::size_t size, std::uint32_t maxSize);

std::string encodeHello(const std::string& endpointUrl);

struct Acknowledge {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;  // the largest chunk the server takes
    std::uint32_t sendBufferSize = 0;     // the largest chunk it sends
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
};
Acknowledge decodeAcknowledge(std::string_view body);

struct ErrorMessage {
    std::uint32_t error = 0;
    std::string reason;
};
// The body of an ERR message or of an aborted (chunk type 'A') MSG chunk.
ErrorMessage decodeError(std::string_view body);

// ------------------------------------------------------------ secure channel

struct RequestHeader {
    NodeId authenticationToken;
    std::uint32_t requestHandle = 0;
    std::uint32_t timeoutHintMs = 0;
};

struct ResponseHeader {
    std::uint32_t requestHandle = 0;
    std::uint32_t serviceResult = 0;
};

// OpenSecureChannel with security None; `renew` asks for a new token on an
// open channel.
std::string encodeOpenRequest(std::uint32_t channelId, std::uint32_t sequenceNumber, std::uint32_t requestId,
                              const RequestHeader& header, bool renew, std::uint32_t lifetimeMs);

struct OpenResponse {
    std::uint32_t requestId = 0;
    ResponseHeader header;
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    std::uint32_t revisedLifetimeMs = 0;
};
// The body of an OPN message (after the 8-byte header).
OpenResponse decodeOpenResponse(std::string_view body);

// One MSG or CLO chunk carrying a whole service request.
std::string encodeMessage(const char* type, std::uint32_t channelId, std::uint32_t tokenId,
                          std::uint32_t sequenceNumber, std::uint32_t requestId, std::string_view serviceBody);

// What one MSG chunk body holds: the channel, token, sequence and request ids,
// then a part of the service message.
struct MessageChunk {
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t requestId = 0;
    std::string_view payload;
};
MessageChunk decodeMessageChunk(std::string_view body);

// Reassembles the chunks of one response. Add chunks in the order received;
// done() once a final chunk came. Exceeding the size or chunk caps, mixing
// request ids or adding after the end raises DecodeError; an abort chunk
// raises DecodeError with the server's reason.
class ChunkAssembler {
public:
    ChunkAssembler(std::uint32_t maxMessageSize = kMaxMessageSize, std::uint32_t maxChunkCount = kMaxChunkCount)
        : maxSize_(maxMessageSize), maxChunks_(maxChunkCount) {}
    // `chunk` is 'F', 'C' or 'A'; `body` the chunk after its 8-byte header.
    void add(char chunk, std::string_view body);
    bool done() const { return done_; }
    std::uint32_t requestId() const { return requestId_; }
    std::uint32_t channelId() const { return channelId_; }
    const std::string& message() const { return message_; }

private:
    std::uint32_t maxSize_;
    std::uint32_t maxChunks_;
    std::uint32_t chunks_ = 0;
    std::uint32_t requestId_ = 0;
    std::uint32_t channelId_ = 0;
    bool done_ = false;
    std::string message_;
};

// --------------------------------------------------------------- services

// The binary encoding ids of the messages used here.
namespace ids {
inline constexpr std::uint32_t kServiceFault = 397;
inline constexpr std::uint32_t kOpenSecureChannelRequest = 446;
inline constexpr std::uint32_t kOpenSecureChannelResponse = 449;
inline constexpr std::uint32_t kCloseSecureChannelRequest = 452;
inline constexpr std::uint32_t kCreateSessionRequest = 461;
inline constexpr std::uint32_t kCreateSessionResponse = 464;
inline constexpr std::uint32_t kActivateSessionRequest = 467;
inline constexpr std::uint32_t kActivateSessionResponse = 470;
inline constexpr std::uint32_t kCloseSessionRequest = 473;
inline constexpr std::uint32_t kCloseSessionResponse = 476;
inline constexpr std::uint32_t kReadRequest = 631;
inline constexpr std::uint32_t kReadResponse = 634;
inline constexpr std::uint32_t kAnonymousIdentityToken = 321;
}  // namespace ids

std::string encodeCreateSession(const RequestHeader& header, const std::string& endpointUrl,
                                const std::string& sessionName, std::string_view clientNonce,
                                double sessionTimeoutMs);

struct CreateSessionResponse {
    ResponseHeader header;
    NodeId sessionId;
    NodeId authenticationToken;
    double revisedSessionTimeoutMs = 0;
    // The policyId of the anonymous user token offered by an endpoint with
    // security None (else by any endpoint); empty when none is offered.
    std::string anonymousPolicyId;
    bool anonymousOffered = false;
};

std::string encodeActivateSession(const RequestHeader& header, const std::string& anonymousPolicyId);
std::string encodeCloseSession(const RequestHeader& header);
std::string encodeCloseSecureChannel(const RequestHeader& header);

struct ReadItem {
    NodeId node;
    std::uint32_t attributeId = 13;  // Value
};
std::string encodeRead(const RequestHeader& header, const std::vector<ReadItem>& items);

// A decoded Variant. Scalars of the built-in types 1..13 carry their value;
// other types and arrays are skipped over and reported by type.
struct Variant {
    enum class Kind { Empty, Boolean, Integer, Unsigned, Real, String, DateTime, Other };
    Kind kind = Kind::Empty;
    std::uint8_t type = 0;  // built-in type id
    bool array = false;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedValue = 0;
    double real = 0;
    std::string text;
    std::int64_t dateTime = 0;  // 100 ns ticks since 1601-01-01
};

struct DataValue {
    bool hasValue = false;
    Variant value;
    std::uint32_t status = 0;
};

struct ReadResponse {
    ResponseHeader header;
    std::vector<DataValue> results;
};

// A whole reassembled service response: its type id, then the response. A
// ServiceFault comes back as a ResponseHeader with the fault's result.
struct ServiceResponse {
    std::uint32_t typeId = 0;
    ResponseHeader header;
    Reader rest;  // what follows the response header
};
ServiceResponse decodeServiceResponse(std::string_view message);

CreateSessionResponse decodeCreateSessionResponse(Reader& rest, const ResponseHeader& header);
ReadResponse decodeReadResponse(Reader& rest, const ResponseHeader& header);
Variant decodeVariant(Reader& r, int depth = 0);
DataValue decodeDataValue(Reader& r, int depth = 0);

// ------------------------------------------------------------- encoders for tests

std::string encodeVariant(const Variant& v);
std::string encodeDataValue(const DataValue& v);

}  // namespace kor::vux::opcua::wire
