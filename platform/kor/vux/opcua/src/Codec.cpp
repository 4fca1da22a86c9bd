/*
 * Encodes and decodes the binary OPC UA messages the client exchanges: transport headers, Hello,
 * Acknowledge and Error, OpenSecureChannel with security policy None, MSG chunks, and the
 * CreateSession, ActivateSession, CloseSession, CloseSecureChannel and Read bodies. Writer appends
 * little-endian values to a buffer, and the message size at offset 4 is patched once the whole
 * message is written. Reader walks a byte range, checking bounds before every read, and throws
 * DecodeError on truncation, bad lengths or excessive nesting. decodeServiceResponse reads the
 * type id and response header, then hands its Reader to the matching service decoder.
 * ChunkAssembler joins the MSG chunks of one request into a single message within size and count
 * limits.
 */
#include "Codec.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace kor::vux::opcua::wire {

namespace {

// DateTime: 100 ns ticks since 1601-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

// Microseconds since the Unix epoch, times 10, give 100 ns ticks, which are then shifted by the
// Unix epoch's tick offset. Example: 1 s after the Unix epoch is 1,000,000 us, so 10,000,000 is
// added to kUnixEpochTicks. The last tick digit is therefore always 0.
std::int64_t nowTicks() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return kUnixEpochTicks + us * 10;
}

// Fields go out in wire order: token, current timestamp, handle, diagnostics mask, audit id,
// timeout hint, and an empty additional-header extension object.
void requestHeader(Writer& w, const RequestHeader& h) {
    w.nodeId(h.authenticationToken);
    w.i64(nowTicks());
    w.u32(h.requestHandle);
    w.u32(0);  // return diagnostics: none
    w.nullString();  // audit entry id
    w.u32(h.timeoutHintMs);
    w.nullExtensionObject();
}

// Keeps only the handle and the service result. The timestamp, diagnostics, string table and
// additional header are still consumed, so the Reader ends at the service body. The string table
// is checked at 4 bytes per element, the size of a length prefix alone.
ResponseHeader responseHeader(Reader& r) {
    ResponseHeader h;
    (void)r.i64();  // timestamp
    h.requestHandle = r.u32();
    h.serviceResult = r.u32();
    r.diagnosticInfo();
    const std::size_t strings = r.arrayLength(4);
    for (std::size_t i = 0; i < strings; ++i) r.skipString();
    r.extensionObject();
    return h;
}

// Writes the fixed client description: application uri, product uri, display name, application
// type, two null strings, and a null discovery-url array.
void applicationDescription(Writer& w) {
    w.string("urn:qe:kor:vux:opcua");
    w.string("urn:qe:kor:vux");
    w.u8(0x02);  // localized text with text only
    w.string("qe data access");
    w.u32(1);  // client
    w.nullString();
    w.nullString();
    w.i32(-1);  // discovery urls
}

// Consumes an ApplicationDescription in the same field order that applicationDescription writes,
// and keeps nothing.
void skipApplicationDescription(Reader& r) {
    r.skipString();
    r.skipString();
    r.localizedText();
    (void)r.u32();
    r.skipString();
    r.skipString();
    const std::size_t urls = r.arrayLength(4);
    for (std::size_t i = 0; i < urls; ++i) r.skipString();
}

void nullSignature(Writer& w) {
    w.nullString();
    w.i32(-1);
}

// Returns false when tail is longer than s, so compare never receives an offset below zero.
bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Skips one scalar of a built-in type that decodeVariant does not keep.
void skipScalar(Reader& r, std::uint8_t type, int depth) {
    switch (type) {
    case 14: r.skip(16); break;                       // Guid
    case 15: case 16: r.skipString(); break;          // ByteString, XmlElement
    case 17: (void)r.nodeId(); break;
    case 18: r.expandedNodeId(); break;
    case 19: (void)r.u32(); break;                    // StatusCode
    case 20: r.qualifiedName(); break;
    case 21: r.localizedText(); break;
    case 22: r.extensionObject(); break;
    // DataValue and Variant both recurse with depth + 1, so kMaxNesting bounds any chain that
    // alternates between them.
    case 23: (void)decodeDataValue(r, depth + 1); break;
    case 24: (void)decodeVariant(r, depth + 1); break;
    case 25: r.diagnosticInfo(depth + 1); break;
    default: throw DecodeError("unknown variant type " + std::to_string(type));
    }
}

// Types 1 to 13 go into the matching Variant field and kind. Signed types are read unsigned and
// cast back. Example: byte 0xFF with type 2 becomes integer -1. Any other type is marked Other and
// consumed by skipScalar, which throws on a number it doesn't handle.
void scalarInto(Reader& r, std::uint8_t type, Variant& v, int depth) {
    switch (type) {
    case 1: v.kind = Variant::Kind::Boolean; v.boolean = r.u8() != 0; break;
    case 2: v.kind = Variant::Kind::Integer; v.integer = static_cast<std::int8_t>(r.u8()); break;
    case 3: v.kind = Variant::Kind::Unsigned; v.unsignedValue = r.u8(); break;
    case 4: v.kind = Variant::Kind::Integer; v.integer = static_cast<std::int16_t>(r.u16()); break;
    case 5: v.kind = Variant::Kind::Unsigned; v.unsignedValue = r.u16(); break;
    case 6: v.kind = Variant::Kind::Integer; v.integer = r.i32(); break;
    case 7: v.kind = Variant::Kind::Unsigned; v.unsignedValue = r.u32(); break;
    case 8: v.kind = Variant::Kind::Integer; v.integer = r.i64(); break;
    case 9: v.kind = Variant::Kind::Unsigned; v.unsignedValue = r.u64(); break;
    case 10: v.kind = Variant::Kind::Real; v.real = r.f32(); break;
    case 11: v.kind = Variant::Kind::Real; v.real = r.f64(); break;
    case 12: v.kind = Variant::Kind::String; v.text = r.string(); break;
    case 13: v.kind = Variant::Kind::DateTime; v.dateTime = r.i64(); break;
    default: v.kind = Variant::Kind::Other; skipScalar(r, type, depth); break;
    }
}

// Gives a size that no encoded element of the type can be smaller than. arrayLength uses it to
// reject counts that could not fit in the bytes left. Types not listed get 1, since every encoding
// takes at least one byte. Example: 1000 elements of type 11 need at least 8000 bytes left.
std::size_t minScalarSize(std::uint8_t type) {
    switch (type) {
    case 1: case 2: case 3: return 1;
    case 4: case 5: return 2;
    case 8: case 9: case 11: case 13: return 8;
    case 14: return 16;
    case 20: return 6;
    default: return 1;
    }
}

}  // namespace

// The lookup matches only the top 16 bits, so sub-code and info bits in the low half don't block a
// match, while the hex part still shows the full code. Example: 0x80340012 prints as
// "BadNodeIdUnknown (0x80340012)". An unknown code returns only the hex form, which needs 11 of
// the 16 chars.
std::string statusText(std::uint32_t status) {
    struct Named {
        std::uint32_t code;
        const char* name;
    };
    static constexpr Named names[] = {
        {0x00000000u, "Good"},
        {0x80010000u, "BadUnexpectedError"},
        {0x80020000u, "BadInternalError"},
        {0x80030000u, "BadOutOfMemory"},
        {0x80040000u, "BadResourceUnavailable"},
        {0x80050000u, "BadCommunicationError"},
        {0x80060000u, "BadEncodingError"},
        {0x80070000u, "BadDecodingError"},
        {0x800A0000u, "BadTimeout"},
        {0x800B0000u, "BadServiceUnsupported"},
        {0x800C0000u, "BadShutdown"},
        {0x800D0000u, "BadServerNotConnected"},
        {0x800E0000u, "BadServerHalted"},
        {0x80100000u, "BadNothingToDo"},
        {0x80110000u, "BadTooManyOperations"},
        {0x801F0000u, "BadUserAccessDenied"},
        {0x80200000u, "BadIdentityTokenInvalid"},
        {0x80210000u, "BadIdentityTokenRejected"},
        {0x80220000u, "BadSecureChannelIdInvalid"},
        {0x80230000u, "BadInvalidTimestamp"},
        {0x80240000u, "BadNonceInvalid"},
        {0x80250000u, "BadSessionIdInvalid"},
        {0x80260000u, "BadSessionClosed"},
        {0x80270000u, "BadSessionNotActivated"},
        {0x80330000u, "BadNodeIdInvalid"},
        {0x80340000u, "BadNodeIdUnknown"},
        {0x80350000u, "BadAttributeIdInvalid"},
        {0x803A0000u, "BadNotReadable"},
        {0x80560000u, "BadTooManySessions"},
        {0x807E0000u, "BadTcpServerTooBusy"},
        {0x807F0000u, "BadTcpMessageTypeInvalid"},
        {0x80800000u, "BadTcpSecureChannelUnknown"},
        {0x80810000u, "BadTcpMessageTooLarge"},
        {0x80820000u, "BadTcpNotEnoughResources"},
        {0x80830000u, "BadTcpInternalError"},
        {0x80840000u, "BadTcpEndpointUrlInvalid"},
        {0x80860000u, "BadRequestInterrupted"},
        {0x80870000u, "BadRequestTimeout"},
        {0x80880000u, "BadSecureChannelClosed"},
        {0x80890000u, "BadSecureChannelTokenUnknown"},
        {0x808A0000u, "BadSequenceNumberInvalid"},
        {0x80AB0000u, "BadNoCommunication"},
        {0x80AC0000u, "BadWaitingForInitialData"},
        {0x80B80000u, "BadRequestTooLarge"},
        {0x80B90000u, "BadResponseTooLarge"},
        {0x80BE0000u, "BadProtocolVersionUnsupported"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    for (const Named& n : names) {
        if (n.code == (status & 0xFFFF0000u)) return std::string(n.name) + " (" + hex + ")";
    }
    return hex;
}

// Produces text for error messages. Guid and opaque ids show placeholders, or a byte count,
// instead of their bytes.
std::string NodeId::toString() const {
    const std::string prefix = "ns=" + std::to_string(ns) + ";";
    switch (kind) {
    case Kind::Numeric: return prefix + "i=" + std::to_string(numeric);
    case Kind::String: return prefix + "s=" + text;
    case Kind::Guid: return prefix + "g=<guid>";
    case Kind::Opaque: return prefix + "b=<" + std::to_string(text.size()) + " bytes>";
    }
    return prefix;
}

// ------------------------------------------------------------------ Writer

void Writer::u16(std::uint16_t v) {
    // Every integer is written low byte first. Example: 0x1234 goes out as 0x34 0x12.
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the IEEE bits through memcpy rather than a value cast, then writes them like any 64-bit
// integer.
void Writer::f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

// Writes a signed 32-bit length prefix followed by the bytes. An empty view writes length 0, not
// the null marker -1.
void Writer::string(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    raw(s);
}

// Picks the smallest numeric form the values fit. Form 0x00 covers namespace 0 with an id up to
// 255. Form 0x01 covers a namespace up to 255 with an id up to 65535. Everything else uses form
// 0x02. Example: ns=2;i=1001 is written as 0x01, 0x02, 0xE9, 0x03.
void Writer::nodeId(const NodeId& id) {
    switch (id.kind) {
    case NodeId::Kind::Numeric:
        if (id.ns == 0 && id.numeric <= 0xFF) {
            u8(0x00);
            u8(static_cast<std::uint8_t>(id.numeric));
        } else if (id.ns <= 0xFF && id.numeric <= 0xFFFF) {
            u8(0x01);
            u8(static_cast<std::uint8_t>(id.ns));
            u16(static_cast<std::uint16_t>(id.numeric));
        } else {
            u8(0x02);
            u16(id.ns);
            u32(id.numeric);
        }
        break;
    case NodeId::Kind::String:
        u8(0x03);
        u16(id.ns);
        string(id.text);
        break;
    case NodeId::Kind::Guid:
        u8(0x04);
        u16(id.ns);
        // The Guid text is written raw, with no length prefix, so it must hold exactly the 16
        // bytes Reader::nodeId reads back.
        raw(id.text);
        break;
    case NodeId::Kind::Opaque:
        u8(0x05);
        u16(id.ns);
        byteString(id.text);
        break;
    }
}

// Writes the default NodeId as the type id, then encoding 0, meaning no body, which
// Reader::extensionObject accepts.
void Writer::nullExtensionObject() {
    nodeId(NodeId{});
    u8(0x00);
}

// Overwrites four bytes already written, used to fill in the size at offset 4 once the full length
// is known. offset + 4 must not exceed the buffer size.
void Writer::patchU32(std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[offset + i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ------------------------------------------------------------------ Reader

void Reader::need(std::size_t n) const {
    // Every read checks left_ first, so a short buffer ends in DecodeError rather than a read past
    // the end.
    if (n > left_) throw DecodeError("message truncated");
}

// Returns a view into the input, not a copy. It stays valid only while the buffer the Reader was
// built over is alive.
std::string_view Reader::bytes(std::size_t n) {
    need(n);
    std::string_view out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return out;
}

std::uint8_t Reader::u8() {
    need(1);
    --left_;
    return *p_++;
}

std::uint16_t Reader::u16() {
    need(2);
    const std::uint16_t v = static_cast<std::uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    left_ -= 2;
    return v;
}

std::uint32_t Reader::u32() {
    need(4);
    std::uint32_t v = 0;
    // Builds the value from the highest byte down. Example: bytes 78 56 34 12 give 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p_[i];
    p_ += 4;
    left_ -= 4;
    return v;
}

std::uint64_t Reader::u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
    p_ += 8;
    left_ -= 8;
    return v;
}

// Reinterprets the little-endian 32-bit pattern as an IEEE float through memcpy.
float Reader::f32() {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double Reader::f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Length -1 is the null string and returns empty, so null and empty cannot be told apart
// afterwards. Any other negative length throws. cap is checked before bytes() confirms that the
// data is present.
std::string Reader::string(std::size_t cap) {
    const std::int32_t n = i32();
    if (n < 0) {
        if (n != -1) throw DecodeError("negative string length");
        return {};
    }
    if (static_cast<std::size_t>(n) > cap) throw DecodeError("string too long (" + std::to_string(n) + " bytes)");
    return std::string(bytes(static_cast<std::size_t>(n)));
}

// The null array, -1, returns 0. A count above kMaxArrayLength, or one whose minimum encoded size
// exceeds the bytes left, throws before any element is decoded, so a large count never drives a
// reserve or loop. Example: 10 elements of at least 8 bytes with 50 bytes left throws "message
// truncated". A minElementSize of 0 counts as 1.
std::size_t Reader::arrayLength(std::size_t minElementSize) {
    const std::int32_t n = i32();
    if (n < 0) {
        if (n != -1) throw DecodeError("negative array length");
        return 0;
    }
    const auto count = static_cast<std::size_t>(n);
    if (count > kMaxArrayLength) throw DecodeError("array too long (" + std::to_string(count) + " elements)");
    if (count * std::max<std::size_t>(minElementSize, 1) > left_) throw DecodeError("message truncated");
    return count;
}

// The low six bits select the form. Forms 0x00 to 0x02 leave kind at NodeId's default. String and
// opaque ids are capped at 4096 bytes, and a Guid takes 16 raw bytes. Either of the two high bits
// marks an ExpandedNodeId, which is rejected only after the body has been read.
NodeId Reader::nodeId() {
    const std::uint8_t encoding = u8();
    NodeId id;
    switch (encoding & 0x3F) {
    case 0x00:
        id.numeric = u8();
        break;
    case 0x01:
        id.ns = u8();
        id.numeric = u16();
        break;
    case 0x02:
        id.ns = u16();
        id.numeric = u32();
        break;
    case 0x03:
        id.ns = u16();
        id.kind = NodeId::Kind::String;
        id.text = string(4096);
        break;
    case 0x04:
        id.ns = u16();
        id.kind = NodeId::Kind::Guid;
        id.text = std::string(bytes(16));
        break;
    case 0x05:
        id.ns = u16();
        id.kind = NodeId::Kind::Opaque;
        id.text = string(4096);
        break;
    default:
        throw DecodeError("invalid NodeId encoding " + std::to_string(encoding));
    }
    if ((encoding & 0xC0) != 0) throw DecodeError("expanded NodeId where a NodeId belongs");
    return id;
}

// Skips by fixed sizes per form: 1, 3 and 6 bytes for the numeric forms, a namespace plus a string
// for the string and opaque forms, and 2 + 16 for a Guid. The two optional trailers follow the id
// in the order shown.
void Reader::expandedNodeId() {
    const std::uint8_t encoding = u8();
    switch (encoding & 0x3F) {
    case 0x00: skip(1); break;
    case 0x01: skip(3); break;
    case 0x02: skip(6); break;
    case 0x03: skip(2); skipString(); break;
    case 0x04: skip(18); break;
    case 0x05: skip(2); skipString(); break;
    default: throw DecodeError("invalid ExpandedNodeId encoding " + std::to_string(encoding));
    }
    if ((encoding & 0x80) != 0) skipString();  // namespace uri
    if ((encoding & 0x40) != 0) (void)u32();  // server index
}

// Bit 0x01 is the locale and bit 0x02 the text, and they are skipped in that order.
void Reader::localizedText() {
    const std::uint8_t mask = u8();
    if ((mask & 0x01) != 0) skipString();
    if ((mask & 0x02) != 0) skipString();
}

void Reader::qualifiedName() {
    (void)u16();
    skipString();
}

// The inner diagnostic (0x40) recurses with depth + 1, so kMaxNesting stops a deep chain. The 0x08
// field is read before 0x04, following wire order rather than bit order.
void Reader::diagnosticInfo(int depth) {
    if (depth > kMaxNesting) throw DecodeError("diagnostic info nested too deeply");
    const std::uint8_t mask = u8();
    if ((mask & 0x01) != 0) (void)i32();  // symbolic id
    if ((mask & 0x02) != 0) (void)i32();  // namespace uri
    if ((mask & 0x08) != 0) (void)i32();  // locale
    if ((mask & 0x04) != 0) (void)i32();  // localized text
    if ((mask & 0x10) != 0) skipString(); // additional info
    if ((mask & 0x20) != 0) (void)u32();  // inner status code
    if ((mask & 0x40) != 0) diagnosticInfo(depth + 1);
}

// Skips the type id, then the body. Encodings 1 and 2 carry a length-prefixed body, where 0 or -1
// means no bytes. Example: encoding 0x01 with length 12 skips 12 bytes.
void Reader::extensionObject() {
    (void)nodeId();
    const std::uint8_t encoding = u8();
    if (encoding == 0x01 || encoding == 0x02) {
        const std::int32_t n = i32();
        if (n > 0) skip(static_cast<std::size_t>(n));
        else if (n < -1) throw DecodeError("negative extension object length");
    } else if (encoding != 0x00) {
        throw DecodeError("invalid extension object encoding " + std::to_string(encoding));
    }
}

// --------------------------------------------------------------- transport

Header decodeHeader(const void* data, std::size_t size, std::uint32_t maxSize) {
    // Reads a 3-letter type, a chunk letter and the total size. Only MSG may use 'C'
    // (intermediate) or 'A' (abort); every other type must be 'F'. The size includes the header
    // itself, so it must lie between kHeaderSize and maxSize.
    Reader r(data, size);
    Header h;
    h.type = std::string(r.bytes(3));
    h.chunk = static_cast<char>(r.u8());
    h.size = r.u32();
    if (h.type != "ACK" && h.type != "ERR" && h.type != "OPN" && h.type != "MSG" && h.type != "CLO" &&
        h.type != "HEL" && h.type != "RHE") {
        throw DecodeError("unknown message type");
    }
    if (h.chunk != 'F' && !(h.type == "MSG" && (h.chunk == 'C' || h.chunk == 'A'))) {
        throw DecodeError("invalid chunk type for " + h.type);
    }
    if (h.size < kHeaderSize) throw DecodeError("message size " + std::to_string(h.size) + " too small");
    if (h.size > maxSize) throw DecodeError("message size " + std::to_string(h.size) + " too large");
    return h;
}

// Writes a zero size at offset 4 and patches it with the total length, header included, after the
// endpoint URL. Both buffer sizes, the message size and the chunk count are the local limits
// offered to the server.
std::string encodeHello(const std::string& endpointUrl) {
    Writer w;
    w.raw("HELF");
    w.u32(0);
    w.u32(0);  // protocol version
    w.u32(kReceiveBufferSize);
    w.u32(kReceiveBufferSize);
    w.u32(kMaxMessageSize);
    w.u32(kMaxChunkCount);
    w.string(endpointUrl);
    w.patchU32(4, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

// Only the two buffer sizes are checked, against kMinChunkSize. The protocol version, maximum
// message size and chunk count are returned as received.
Acknowledge decodeAcknowledge(std::string_view body) {
    Reader r(body);
    Acknowledge a;
    a.protocolVersion = r.u32();
    a.receiveBufferSize = r.u32();
    a.sendBufferSize = r.u32();
    a.maxMessageSize = r.u32();
    a.maxChunkCount = r.u32();
    if (a.receiveBufferSize < kMinChunkSize || a.sendBufferSize < kMinChunkSize) {
        throw DecodeError("acknowledge with a buffer size below 8192");
    }
    return a;
}

ErrorMessage decodeError(std::string_view body) {
    Reader r(body);
    ErrorMessage e;
    e.error = r.u32();
    // The reason is capped at 4096 bytes. A null reason comes back empty.
    e.reason = r.string(4096);
    return e;
}

// ---------------------------------------------------------- secure channel

std::string encodeOpenRequest(std::uint32_t channelId, std::uint32_t sequenceNumber, std::uint32_t requestId,
                              const RequestHeader& header, bool renew, std::uint32_t lifetimeMs) {
    // Builds a complete OPN message. The asymmetric header carries policy None with a null
    // certificate and thumbprint, followed by the sequence number, the request id and the
    // OpenSecureChannel request. renew sends request type 1 instead of 0. The size is patched
    // last.
    Writer w;
    w.raw("OPNF");
    w.u32(0);
    w.u32(channelId);
    w.string(kSecurityPolicyNone);
    w.i32(-1);  // sender certificate
    w.i32(-1);  // receiver certificate thumbprint
    w.u32(sequenceNumber);
    w.u32(requestId);
    w.nodeId(NodeId::num(0, ids::kOpenSecureChannelRequest));
    requestHeader(w, header);
    w.u32(0);               // client protocol version
    w.u32(renew ? 1 : 0);   // issue / renew
    w.u32(1);               // security mode None
    w.i32(-1);              // client nonce
    w.u32(lifetimeMs);
    w.patchU32(4, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

// Requires the response to use policy None. A ServiceFault comes back as a response whose result
// is bad: a good code is replaced with 0x80010000, BadUnexpectedError in statusText's table, so
// the caller sees a failure. On success, a token naming a channel other than the header's channel
// throws.
OpenResponse decodeOpenResponse(std::string_view body) {
    Reader r(body);
    OpenResponse o;
    o.channelId = r.u32();
    const std::string policy = r.string(4096);
    if (policy != kSecurityPolicyNone) throw DecodeError("secure channel opened with another security policy");
    (void)r.string();  // sender certificate
    (void)r.string();  // receiver thumbprint
    (void)r.u32();     // sequence number
    o.requestId = r.u32();
    const NodeId type = r.nodeId();
    if (type == NodeId::num(0, ids::kServiceFault)) {
        o.header = responseHeader(r);
        if (!isBad(o.header.serviceResult)) o.header.serviceResult = 0x80010000u;
        return o;
    }
    if (!(type == NodeId::num(0, ids::kOpenSecureChannelResponse))) {
        throw DecodeError("unexpected response " + type.toString() + " to OpenSecureChannel");
    }
    o.header = responseHeader(r);
    if (isBad(o.header.serviceResult)) return o;
    (void)r.u32();  // server protocol version
    const std::uint32_t tokenChannel = r.u32();
    o.tokenId = r.u32();
    (void)r.i64();  // created at
    o.revisedLifetimeMs = r.u32();
    (void)r.string();  // server nonce
    if (tokenChannel != o.channelId) throw DecodeError("security token for another channel");
    return o;
}

// Wraps a service body in one final chunk with a symmetric header: channel and token ids, then the
// sequence number and request id. Only the first three chars of type are used, for example MSG or
// CLO.
std::string encodeMessage(const char* type, std::uint32_t channelId, std::uint32_t tokenId,
                          std::uint32_t sequenceNumber, std::uint32_t requestId, std::string_view serviceBody) {
    Writer w;
    w.raw(std::string_view(type, 3));
    w.u8('F');
    w.u32(0);
    w.u32(channelId);
    w.u32(tokenId);
    w.u32(sequenceNumber);
    w.u32(requestId);
    w.raw(serviceBody);
    w.patchU32(4, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

// payload views the rest of body, so it is valid only while body's storage lives.
MessageChunk decodeMessageChunk(std::string_view body) {
    Reader r(body);
    MessageChunk c;
    c.channelId = r.u32();
    c.tokenId = r.u32();
    c.sequenceNumber = r.u32();
    c.requestId = r.u32();
    c.payload = r.bytes(r.left());
    return c;
}

// The first chunk fixes the request and channel ids, and every later chunk must match them. An
// abort chunk turns its error payload into a DecodeError. The size test subtracts first, so
// nothing overflows as long as message_ stays within maxSize_, which this test itself keeps true.
// Example: with maxSize_ 100 and 90 bytes held, a 20-byte payload throws. After the 'F' chunk, any
// further add throws.
void ChunkAssembler::add(char chunk, std::string_view body) {
    if (done_) throw DecodeError("chunk after the final one");
    const MessageChunk c = decodeMessageChunk(body);
    if (chunks_ == 0) {
        requestId_ = c.requestId;
        channelId_ = c.channelId;
    } else if (c.requestId != requestId_ || c.channelId != channelId_) {
        throw DecodeError("chunks of different messages interleaved");
    }
    if (chunk == 'A') {
        const ErrorMessage e = decodeError(c.payload);
        throw DecodeError("server aborted the response: " + statusText(e.error) +
                          (e.reason.empty() ? "" : " " + e.reason));
    }
    if (chunk != 'F' && chunk != 'C') throw DecodeError("invalid chunk type");
    if (++chunks_ > maxChunks_) throw DecodeError("response has too many chunks");
    if (c.payload.size() > maxSize_ - message_.size()) throw DecodeError("response too large");
    message_.append(c.payload);
    done_ = chunk == 'F';
}

// ----------------------------------------------------------------- services

std::string encodeCreateSession(const RequestHeader& header, const std::string& endpointUrl,
                                const std::string& sessionName, std::string_view clientNonce,
                                double sessionTimeoutMs) {
    // Returns the body only, without a transport header. The session timeout is sent as a double,
    // and kMaxMessageSize as the maximum response size.
    Writer w;
    w.nodeId(NodeId::num(0, ids::kCreateSessionRequest));
    requestHeader(w, header);
    applicationDescription(w);
    w.nullString();  // server uri
    w.string(endpointUrl);
    w.string(sessionName);
    w.byteString(clientNonce);
    w.i32(-1);  // client certificate
    w.f64(sessionTimeoutMs);
    w.u32(kMaxMessageSize);
    return w.take();
}

// Expects the Reader to sit after the response header, where decodeServiceResponse leaves it. On a
// bad result nothing more is read. Otherwise every endpoint, certificate and signature field is
// consumed, with certificates capped at kMaxMessageSize.
CreateSessionResponse decodeCreateSessionResponse(Reader& r, const ResponseHeader& header) {
    CreateSessionResponse s;
    s.header = header;
    if (isBad(header.serviceResult)) return s;
    s.sessionId = r.nodeId();
    s.authenticationToken = r.nodeId();
    s.revisedSessionTimeoutMs = r.f64();
    (void)r.string();  // server nonce
    (void)r.string(kMaxMessageSize);  // server certificate
    const std::size_t endpoints = r.arrayLength(8);
    bool fromNoneEndpoint = false;
    for (std::size_t i = 0; i < endpoints; ++i) {
        r.skipString();  // endpoint url
        skipApplicationDescription(r);
        (void)r.string(kMaxMessageSize);  // certificate
        const std::uint32_t mode = r.u32();
        const std::string policy = r.string(4096);
        const bool none = mode == 1 && endsWith(policy, "#None");
        const std::size_t tokens = r.arrayLength(8);
        for (std::size_t t = 0; t < tokens; ++t) {
            std::string policyId = r.string(4096);
            const std::uint32_t tokenType = r.u32();
            r.skipString();  // issued token type
            r.skipString();  // issuer endpoint url
            r.skipString();  // security policy uri
            // The first anonymous token (type 0) is kept, unless a later one comes from an
            // endpoint with mode 1 and a policy ending in "#None"; after that nothing replaces it.
            // Example: a signed endpoint offering "first", then a None endpoint offering "second",
            // gives "second". With the two endpoints swapped, the result is still "second".
            if (tokenType == 0 && (!s.anonymousOffered || (none && !fromNoneEndpoint))) {
                s.anonymousPolicyId = std::move(policyId);
                s.anonymousOffered = true;
                fromNoneEndpoint = none;
            }
        }
        r.skipString();  // transport profile
        (void)r.u8();    // security level
    }
    const std::size_t certs = r.arrayLength(8);
    for (std::size_t i = 0; i < certs; ++i) {
        (void)r.string(kMaxMessageSize);
        (void)r.string(kMaxMessageSize);
    }
    r.skipString();  // signature algorithm
    (void)r.string(kMaxMessageSize);
    (void)r.u32();   // max request message size
    return s;
}

std::string encodeActivateSession(const RequestHeader& header, const std::string& anonymousPolicyId) {
    Writer w;
    w.nodeId(NodeId::num(0, ids::kActivateSessionRequest));
    requestHeader(w, header);
    nullSignature(w);
    w.i32(-1);  // client software certificates
    w.i32(-1);  // locale ids
    w.nodeId(NodeId::num(0, ids::kAnonymousIdentityToken));
    w.u8(0x01);
    // The body length is 4 bytes for the string's length prefix plus the policy id bytes. Example:
    // a 9-byte id gives 13.
    w.i32(static_cast<std::int32_t>(4 + anonymousPolicyId.size()));
    w.string(anonymousPolicyId);
    nullSignature(w);
    return w.take();
}

std::string encodeCloseSession(const RequestHeader& header) {
    Writer w;
    w.nodeId(NodeId::num(0, ids::kCloseSessionRequest));
    requestHeader(w, header);
    w.u8(1);  // delete subscriptions
    return w.take();
}

// The CloseSecureChannel request has no fields beyond the request header.
std::string encodeCloseSecureChannel(const RequestHeader& header) {
    Writer w;
    w.nodeId(NodeId::num(0, ids::kCloseSecureChannelRequest));
    requestHeader(w, header);
    return w.take();
}

// Each item is written as node, attribute id, null index range, then a u16 0 and a null string.
// Those last two form the empty data-encoding QualifiedName.
std::string encodeRead(const RequestHeader& header, const std::vector<ReadItem>& items) {
    Writer w;
    w.nodeId(NodeId::num(0, ids::kReadRequest));
    requestHeader(w, header);
    w.f64(0.0);  // max age: a fresh value
    w.u32(3);    // timestamps to return: neither
    w.i32(static_cast<std::int32_t>(items.size()));
    for (const ReadItem& item : items) {
        w.nodeId(item.node);
        w.u32(item.attributeId);
        w.nullString();  // index range
        w.u16(0);        // data encoding: default
        w.nullString();
    }
    return w.take();
}

// Accepts only numeric namespace-0 type ids. rest is left at the service body for the
// type-specific decoder and reads from message's storage, which must outlive the result. A
// ServiceFault with a good code is forced to 0x80010000, so callers can rely on isBad alone.
ServiceResponse decodeServiceResponse(std::string_view message) {
    ServiceResponse out{0, {}, Reader(message)};
    const NodeId type = out.rest.nodeId();
    if (type.ns != 0 || type.kind != NodeId::Kind::Numeric) throw DecodeError("unexpected response type " + type.toString());
    out.typeId = type.numeric;
    out.header = responseHeader(out.rest);
    if (out.typeId == ids::kServiceFault && !isBad(out.header.serviceResult)) {
        out.header.serviceResult = 0x80010000u;
    }
    return out;
}

// The low six bits give the type, 0x80 marks an array and 0x40 array dimensions, which are valid
// only together with 0x80. Array elements are decoded into a scratch Variant and dropped, so an
// array comes back only as kind Other with array set. Example: mask 0x8B is an array of type 11.
Variant decodeVariant(Reader& r, int depth) {
    if (depth > kMaxNesting) throw DecodeError("variant nested too deeply");
    Variant v;
    const std::uint8_t mask = r.u8();
    v.type = mask & 0x3F;
    if (v.type == 0) {
        if (mask != 0) throw DecodeError("invalid empty variant");
        return v;
    }
    if (v.type > 25) throw DecodeError("unknown variant type " + std::to_string(v.type));
    if ((mask & 0x80) == 0) {
        if ((mask & 0x40) != 0) throw DecodeError("array dimensions on a scalar variant");
        scalarInto(r, v.type, v, depth);
        return v;
    }
    v.array = true;
    v.kind = Variant::Kind::Other;
    const std::size_t n = r.arrayLength(minScalarSize(v.type));
    Variant element;
    for (std::size_t i = 0; i < n; ++i) scalarInto(r, v.type, element, depth);
    if ((mask & 0x40) != 0) {
        const std::size_t dims = r.arrayLength(4);
        for (std::size_t i = 0; i < dims; ++i) (void)r.i32();
    }
    return v;
}

// Fields are read in wire order: value, status, source timestamp, source picoseconds, server
// timestamp, server picoseconds. That is why 0x10 comes before 0x08. Only the value and status are
// kept.
DataValue decodeDataValue(Reader& r, int depth) {
    if (depth > kMaxNesting) throw DecodeError("data value nested too deeply");
    DataValue d;
    const std::uint8_t mask = r.u8();
    if ((mask & 0xC0) != 0) throw DecodeError("invalid data value mask");
    if ((mask & 0x01) != 0) {
        d.hasValue = true;
        d.value = decodeVariant(r, depth + 1);
    }
    if ((mask & 0x02) != 0) d.status = r.u32();
    if ((mask & 0x04) != 0) (void)r.i64();
    if ((mask & 0x10) != 0) (void)r.u16();
    if ((mask & 0x08) != 0) (void)r.i64();
    if ((mask & 0x20) != 0) (void)r.u16();
    return d;
}

// Decodes one DataValue per result, in the order they arrive. The trailing diagnostic infos are
// consumed so the Reader ends after the body.
ReadResponse decodeReadResponse(Reader& r, const ResponseHeader& header) {
    ReadResponse out;
    out.header = header;
    if (isBad(header.serviceResult)) return out;
    const std::size_t n = r.arrayLength(1);
    out.results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.results.push_back(decodeDataValue(r));
    const std::size_t diagnostics = r.arrayLength(1);
    for (std::size_t i = 0; i < diagnostics; ++i) r.diagnosticInfo();
    return out;
}

// ----------------------------------------------------------- test encoders

std::string encodeVariant(const Variant& v) {
    // Writes only scalar types 0 to 13, in the layout scalarInto reads. Type 0 writes just the
    // mask byte. Type 10 narrows real to a 32-bit float before writing its bits.
    Writer w;
    w.u8(v.type);
    switch (v.type) {
    case 0: break;
    case 1: w.u8(v.boolean ? 1 : 0); break;
    case 2: w.u8(static_cast<std::uint8_t>(v.integer)); break;
    case 3: w.u8(static_cast<std::uint8_t>(v.unsignedValue)); break;
    case 4: w.u16(static_cast<std::uint16_t>(v.integer)); break;
    case 5: w.u16(static_cast<std::uint16_t>(v.unsignedValue)); break;
    case 6: w.i32(static_cast<std::int32_t>(v.integer)); break;
    case 7: w.u32(static_cast<std::uint32_t>(v.unsignedValue)); break;
    case 8: w.i64(v.integer); break;
    case 9: w.u64(v.unsignedValue); break;
    case 10: {
        const float f = static_cast<float>(v.real);
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        w.u32(bits);
        break;
    }
    case 11: w.f64(v.real); break;
    case 12: w.string(v.text); break;
    case 13: w.i64(v.dateTime); break;
    default: throw DecodeError("cannot encode variant type " + std::to_string(v.type));
    }
    return w.take();
}

std::string encodeDataValue(const DataValue& d) {
    Writer w;
    // A status of 0 leaves the status bit clear and writes no status field.
    w.u8(static_cast<std::uint8_t>((d.hasValue ? 0x01 : 0) | (d.status != 0 ? 0x02 : 0)));
    if (d.hasValue) w.raw(encodeVariant(d.value));
    if (d.status != 0) w.u32(d.status);
    return w.take();
}

}  // namespace kor::vux::opcua::wire
