// The OPC UA codec and the address parser, without a network.
#include "Address.hpp"
#include "Codec.hpp"

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxException.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kor::vux::opcua;
using namespace kor::vux::opcua::wire;

std::string u32le(std::uint32_t v) {
    Writer w;
    w.u32(v);
    return w.take();
}

// A response header with the given result and nothing else in it.
void responseHeader(Writer& w, std::uint32_t result = 0) {
    w.i64(0);
    w.u32(1);
    w.u32(result);
    w.u8(0);     // diagnostic info: none
    w.i32(-1);   // string table
    w.nullExtensionObject();
}

std::string readResponse(const std::vector<DataValue>& results) {
    Writer w;
    w.nodeId(NodeId::num(0, ids::kReadResponse));
    responseHeader(w);
    w.i32(static_cast<std::int32_t>(results.size()));
    for (const DataValue& d : results) w.raw(encodeDataValue(d));
    w.i32(-1);
    return w.take();
}

TEST(OpcUaCodec, VariantScalarsRoundTrip) {
    struct Case {
        std::uint8_t type;
        Variant::Kind kind;
        std::int64_t integer;
        std::uint64_t unsignedValue;
        double real;
        std::string text;
    };
    const std::vector<Case> cases{
        {1, Variant::Kind::Boolean, 0, 0, 0, ""},
        {2, Variant::Kind::Integer, -128, 0, 0, ""},
        {3, Variant::Kind::Unsigned, 0, 255, 0, ""},
        {4, Variant::Kind::Integer, -32768, 0, 0, ""},
        {5, Variant::Kind::Unsigned, 0, 65535, 0, ""},
        {6, Variant::Kind::Integer, std::numeric_limits<std::int32_t>::min(), 0, 0, ""},
        {7, Variant::Kind::Unsigned, 0, 4000000000u, 0, ""},
        {8, Variant::Kind::Integer, std::numeric_limits<std::int64_t>::min(), 0, 0, ""},
        {9, Variant::Kind::Unsigned, 0, std::numeric_limits<std::uint64_t>::max(), 0, ""},
        {10, Variant::Kind::Real, 0, 0, -1.5, ""},
        {11, Variant::Kind::Real, 0, 0, 12.125, ""},
        {12, Variant::Kind::String, 0, 0, 0, "Operational"},
        {13, Variant::Kind::DateTime, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        Variant v;
        v.type = c.type;
        v.boolean = true;
        v.integer = c.integer;
        v.unsignedValue = c.unsignedValue;
        v.real = c.real;
        v.text = c.text;
        v.dateTime = 133000000000000000LL;
        const std::string bytes = encodeVariant(v);
        Reader r(bytes);
        const Variant back = decodeVariant(r);
        EXPECT_EQ(r.left(), 0u);
        EXPECT_EQ(back.kind, c.kind);
        EXPECT_FALSE(back.array);
        switch (c.kind) {
        case Variant::Kind::Boolean: EXPECT_TRUE(back.boolean); break;
        case Variant::Kind::Integer: EXPECT_EQ(back.integer, c.integer); break;
        case Variant::Kind::Unsigned: EXPECT_EQ(back.unsignedValue, c.unsignedValue); break;
        case Variant::Kind::Real: EXPECT_EQ(back.real, c.real); break;
        case Variant::Kind::String: EXPECT_EQ(back.text, c.text); break;
        case Variant::Kind::DateTime: EXPECT_EQ(back.dateTime, 133000000000000000LL); break;
        default: ADD_FAILURE();
        }
    }
}

TEST(OpcUaCodec, ArraysAndOtherTypesAreSkippedWhole) {
    Writer v;
    v.u8(0x80 | 0x40 | 11);  // Double array with dimensions
    v.i32(2);
    v.f64(1.0);
    v.f64(2.0);
    v.i32(1);
    v.i32(2);
    v.u8(21);  // LocalizedText
    v.u8(0x03);
    v.string("en");
    v.string("hello");
    v.u8(7);  // UInt32 after both
    v.u32(5);
    Reader r(v.bytes());
    const Variant a = decodeVariant(r);
    EXPECT_TRUE(a.array);
    const Variant t = decodeVariant(r);
    EXPECT_EQ(t.kind, Variant::Kind::Other);
    EXPECT_EQ(t.type, 21);
    const Variant u = decodeVariant(r);
    EXPECT_EQ(u.unsignedValue, 5u);
    EXPECT_EQ(r.left(), 0u);
}

TEST(OpcUaCodec, ReadResponseCarriesValuesAndStatuses) {
    DataValue good;
    good.hasValue = true;
    good.value.type = 7;
    good.value.unsignedValue = 42;
    DataValue bad;
    bad.status = 0x80340000u;
    const std::string message = readResponse({good, bad});
    ServiceResponse s = decodeServiceResponse(message);
    EXPECT_EQ(s.typeId, ids::kReadResponse);
    const ReadResponse r = decodeReadResponse(s.rest, s.header);
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.results[0].value.unsignedValue, 42u);
    EXPECT_FALSE(isBad(r.results[0].status));
    EXPECT_TRUE(isBad(r.results[1].status));
    EXPECT_EQ(statusText(r.results[1].status), "BadNodeIdUnknown (0x80340000)");
}

TEST(OpcUaCodec, NodeIdsUseTheShortestEncoding) {
    struct Case {
        NodeId id;
        std::size_t size;
    };
    const std::vector<Case> cases{
        {NodeId::num(0, 13), 2},
        {NodeId::num(4, 1001), 4},
        {NodeId::num(300, 1001), 7},
        {NodeId::num(4, 70000), 7},
        {NodeId::str(4, "MAIN.M2act1.stat.sState"), 3 + 4 + 23},
    };
    for (const Case& c : cases) {
        Writer w;
        w.nodeId(c.id);
        EXPECT_EQ(w.size(), c.size) << c.id.toString();
        Reader r(w.bytes());
        EXPECT_EQ(r.nodeId(), c.id);
    }
}

TEST(OpcUaCodec, HeadersAreChecked) {
    const std::string ack = encodeHello("opc.tcp://127.0.0.1:4840/");
    EXPECT_EQ(decodeHeader(ack.data(), ack.size(), kReceiveBufferSize).type, "HEL");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> bad{
        {"truncated", "ACKF"},
        {"unknown type", "XYZF" + u32le(16)},
        {"bad chunk letter", "ACKC" + u32le(28)},
        {"size below the header", "MSGF" + u32le(4)},
        {"oversized", "MSGF" + u32le(kReceiveBufferSize + 1)},
        {"huge", "MSGF" + u32le(0xFFFFFFFFu)},
    };
    for (const Case& c : bad) {
        EXPECT_THROW(decodeHeader(c.bytes.data(), c.bytes.size(), kReceiveBufferSize), DecodeError) << c.name;
    }
}

TEST(OpcUaCodec, MalformedBodiesAreDecodeErrors) {
    Writer longString;
    longString.i32(1 << 30);
    longString.raw("abc");
    Writer longArray;
    longArray.nodeId(NodeId::num(0, ids::kReadResponse));
    responseHeader(longArray);
    longArray.i32(1000);  // 1000 results announced, none there
    Writer badVariant;
    badVariant.nodeId(NodeId::num(0, ids::kReadResponse));
    responseHeader(badVariant);
    badVariant.i32(1);
    badVariant.u8(0x01);
    badVariant.u8(63);  // no such built-in type
    Writer deep;
    deep.nodeId(NodeId::num(0, ids::kReadResponse));
    deep.i64(0);
    deep.u32(1);
    deep.u32(0);
    for (int i = 0; i < 20; ++i) deep.u8(0x40);  // inner diagnostics, nested
    deep.u8(0);
    struct Case {
        const char* name;
        std::string message;
    };
    const std::vector<Case> cases{
        {"empty", ""},
        {"string longer than the message", longString.bytes()},
        {"array longer than the message", longArray.bytes()},
        {"unknown variant type", badVariant.bytes()},
        {"diagnostics nested too deeply", deep.bytes()},
        {"cut in the header", readResponse({}).substr(0, 10)},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(
            {
                ServiceResponse s = decodeServiceResponse(c.message);
                (void)decodeReadResponse(s.rest, s.header);
                Reader r(c.message);
                (void)r.string();
            },
            DecodeError)
            << c.name;
    }
    EXPECT_THROW(decodeAcknowledge(u32le(0) + u32le(100) + u32le(100) + u32le(0) + u32le(0)), DecodeError);
}

TEST(OpcUaCodec, ErrorMessagesDecode) {
    Writer w;
    w.u32(0x807F0000u);
    w.string("no such thing");
    const ErrorMessage e = decodeError(w.bytes());
    EXPECT_EQ(e.error, 0x807F0000u);
    EXPECT_EQ(e.reason, "no such thing");
    EXPECT_EQ(statusText(e.error), "BadTcpMessageTypeInvalid (0x807F0000)");
}

std::string chunkBody(std::uint32_t requestId, std::string_view payload) {
    Writer w;
    w.u32(9);  // channel
    w.u32(1);  // token
    w.u32(100);
    w.u32(requestId);
    w.raw(payload);
    return w.take();
}

TEST(OpcUaCodec, ChunksReassemble) {
    const std::string message = readResponse({});
    ChunkAssembler a;
    a.add('C', chunkBody(5, message.substr(0, 7)));
    EXPECT_FALSE(a.done());
    a.add('C', chunkBody(5, message.substr(7, 3)));
    a.add('F', chunkBody(5, message.substr(10)));
    ASSERT_TRUE(a.done());
    EXPECT_EQ(a.message(), message);
    EXPECT_EQ(a.requestId(), 5u);
    EXPECT_THROW(a.add('F', chunkBody(5, "")), DecodeError);
}

TEST(OpcUaCodec, ChunkCapsAndAbortsAreEnforced) {
    {
        ChunkAssembler a(1024, 3);
        a.add('C', chunkBody(1, "a"));
        a.add('C', chunkBody(1, "b"));
        a.add('C', chunkBody(1, "c"));
        EXPECT_THROW(a.add('F', chunkBody(1, "d")), DecodeError);
    }
    {
        ChunkAssembler a(10, 100);
        a.add('C', chunkBody(1, "0123456789"));
        EXPECT_THROW(a.add('F', chunkBody(1, "x")), DecodeError);
    }
    {
        ChunkAssembler a;
        a.add('C', chunkBody(1, "a"));
        EXPECT_THROW(a.add('F', chunkBody(2, "b")), DecodeError);
    }
    {
        Writer abort;
        abort.u32(0x80B90000u);
        abort.string("too big");
        ChunkAssembler a;
        try {
            a.add('A', chunkBody(1, abort.bytes()));
            FAIL();
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find("BadResponseTooLarge"), std::string::npos) << e.what();
        }
    }
}

TEST(OpcUaCodec, CreateSessionPicksTheAnonymousPolicyOfANoneEndpoint) {
    auto endpoint = [](Writer& w, std::uint32_t mode, const char* policy,
                       std::vector<std::pair<std::string, std::uint32_t>> tokens) {
        w.string("opc.tcp://x:1/");
        w.string("urn:s");
        w.string("urn:p");
        w.u8(0x02);
        w.string("server");
        w.u32(0);
        w.i32(-1);
        w.i32(-1);
        w.i32(-1);
        w.i32(-1);  // certificate
        w.u32(mode);
        w.string(policy);
        w.i32(static_cast<std::int32_t>(tokens.size()));
        for (auto& [id, type] : tokens) {
            w.string(id);
            w.u32(type);
            w.i32(-1);
            w.i32(-1);
            w.i32(-1);
        }
        w.string("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
        w.u8(0);
    };
    Writer w;
    w.nodeId(NodeId::num(0, ids::kCreateSessionResponse));
    responseHeader(w);
    w.nodeId(NodeId::num(1, 77));
    w.nodeId(NodeId::str(1, "token"));
    w.f64(30000);
    w.i32(32);
    w.raw(std::string(32, 'n'));
    w.i32(-1);
    w.i32(2);
    endpoint(w, 3, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", {{"anon-signed", 0}, {"user", 1}});
    endpoint(w, 1, kSecurityPolicyNone, {{"user", 1}, {"open", 0}});
    w.i32(-1);
    w.i32(-1);
    w.i32(-1);
    w.u32(0);
    ServiceResponse s = decodeServiceResponse(w.bytes());
    const CreateSessionResponse c = decodeCreateSessionResponse(s.rest, s.header);
    EXPECT_TRUE(c.anonymousOffered);
    EXPECT_EQ(c.anonymousPolicyId, "open");
    EXPECT_EQ(c.authenticationToken, NodeId::str(1, "token"));
    EXPECT_EQ(c.revisedSessionTimeoutMs, 30000);
    EXPECT_EQ(s.rest.left(), 0u);
}

TEST(OpcUaCodec, ServiceFaultIsABadResult) {
    Writer w;
    w.nodeId(NodeId::num(0, ids::kServiceFault));
    responseHeader(w, 0x80250000u);
    const ServiceResponse s = decodeServiceResponse(w.bytes());
    EXPECT_EQ(s.typeId, ids::kServiceFault);
    EXPECT_TRUE(isBad(s.header.serviceResult));
}

TEST(OpcUaAddress, ParsesEndpointAndNodes) {
    const Address a = parseAddress("opc.ps://127.0.0.1:7677/#4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.M2act1.stat.sState");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 7677);
    EXPECT_EQ(a.endpointUrl, "opc.tcp://127.0.0.1:7677/");
    ASSERT_EQ(a.nodes.size(), 2u);
    EXPECT_EQ(a.nodes[0], NodeId::str(4, "MAIN.M2act1.stat.nCycleCounter"));
    EXPECT_EQ(a.nodes[1], NodeId::str(4, "MAIN.M2act1.stat.sState"));

    const Address b = parseAddress("opc.ps://plc:4840/#4,1001; 2,x1 ;0,4294967296;");
    ASSERT_EQ(b.nodes.size(), 3u);
    EXPECT_EQ(b.nodes[0], NodeId::num(4, 1001));
    EXPECT_EQ(b.nodes[1], NodeId::str(2, "x1"));
    EXPECT_EQ(b.nodes[2], NodeId::str(0, "4294967296"));  // too large for a numeric id

    const Address c = parseAddress("opc.ps://[::1]:4841/#4,MAIN%2Ex");
    EXPECT_EQ(c.endpointUrl, "opc.tcp://[::1]:4841/");
    EXPECT_EQ(c.nodes[0], NodeId::str(4, "MAIN.x"));
}

TEST(OpcUaAddress, BadAddressesAreRefusedWithoutTheirCredentials) {
    const std::vector<std::string> bad{
        "opc.ps://user:secret@127.0.0.1:7677/",
        "opc.ps://user:secret@127.0.0.1:7677/#",
        "opc.ps://user:secret@127.0.0.1:7677/#4",
        "opc.ps://user:secret@127.0.0.1:7677/#x,y",
        "opc.ps://user:secret@127.0.0.1:7677/#70000,y",
        "opc.ps://user:secret@127.0.0.1:7677/#4,",
        "opc.ps://user:secret@127.0.0.1:99999/#4,x",
        "opc.ps://user:secret@127.0.0.1:0/#4,x",
        "yrk.ps://user:secret@127.0.0.1:7677/#4,x",
        "opc.ps://user:secret@127.0.0.1:7677/#4," + std::string(2000, 'x'),
    };
    for (const std::string& text : bad) {
        try {
            (void)parseAddress(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const kor::vux::VuxException& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(redactAddress("opc.ps://u:p@h:1/#4,a@b"), "opc.ps://h:1/#4,a@b");
    EXPECT_EQ(redactAddress("opc.ps://h:1/#4,a@b"), "opc.ps://h:1/#4,a@b");
}

// The library's static registration alone makes the transport known.
TEST(OpcUaTransport, LinkingTheLibraryRegistersTheLoader) {
    auto vux = kor::vux::TixFactory::getInstance().loadVux("opc.ps", {});
    ASSERT_TRUE(vux);
    EXPECT_EQ(vux->getName(), "opc.ps");
}

}  // namespace
