/*
 * Tests the request/reply codec and typed argument access with GoogleTest. One part round-trips
 * requests and replies through encode and decode. The bad-request cases use raw protobuf messages,
 * each one change away from a minimal valid request, and check the exact error text and id. The
 * rest checks that every truncated frame either decodes or throws DecodeError, that bad replies
 * are rejected, and that Arguments accessors explain a mismatch.
 */
#include <kor/vux/rr/Codec.hpp>

#include <gtest/gtest.h>

#include "rr_wire.pb.h"

#include <string>

namespace {

using namespace kor::vux::rr;
using wire::DecodeError;

// Covers each argument kind, including a record holding every scalar kind and an Encoded value.
// Its explicit length keeps the zero byte that a plain literal would cut off.
TEST(RrCodec, RequestRoundTripKeepsEveryArgumentType) {
    wire::Request in;
    in.id = 0x1234567890abcdefULL;
    in.service = "TrackCmds";
    in.operation = "Preset";
    in.arguments = Arguments{1.5, std::int64_t{-7}, true, std::string("J2000"),
                             Record{{"ra", 0.0}, {"dec", -1.55}, {"epoch", std::string("J2000")}, {"n", std::int64_t{3}}, {"on", false}},
                             Encoded{"qeif::PresetArgs", std::string("\0\1\2", 3)}};
    const std::string frame = wire::encodeRequest(in);
    const wire::Request out = wire::decodeRequest(frame.data(), frame.size());
    EXPECT_EQ(out.id, in.id);
    EXPECT_EQ(out.service, in.service);
    EXPECT_EQ(out.operation, in.operation);
    EXPECT_EQ(out.arguments, in.arguments);
}

// Both statuses must survive with the same id and text.
TEST(RrCodec, ReplyRoundTrip) {
    for (bool ok : {true, false}) {
        const std::string frame = wire::encodeReply(wire::Reply{42, ok, "Request rejected in state On/NotOperational/NotReady"});
        const wire::Reply r = wire::decodeReply(frame.data(), frame.size());
        EXPECT_EQ(r.id, 42u);
        EXPECT_EQ(r.ok, ok);
        EXPECT_EQ(r.text, "Request rejected in state On/NotOperational/NotReady");
    }
}

// Serializes a raw protobuf message, which bypasses encodeRequest so that frames it would never
// build can be made.
std::string frameOf(const wire::pb::Request& m) { return m.SerializeAsString(); }

// Each bad case changes one thing from this request, so the expected message names exactly that
// change. Its version must be the one decodeRequest accepts.
wire::pb::Request valid() {
    wire::pb::Request m;
    m.set_version(1);
    m.set_id(9);
    m.set_service("S");
    m.set_operation("Op");
    return m;
}

struct BadCase {
    const char* name;
    std::string frame;
    const char* message;
    // The id that the DecodeError must carry: 0 when the check comes before the id is known or
    // when the id itself is 0, otherwise 9 from valid().
    std::uint64_t id;
};

std::vector<BadCase> badCases() {
    std::vector<BadCase> cases;
    cases.push_back({"Garbage", std::string("\xff\xff\xff\xff", 4), "malformed request", 0});
    // The expected text spells out the byte count, kMaxFrameBytes + 1, so it has to follow that
    // constant.
    cases.push_back({"Oversized", std::string(wire::kMaxFrameBytes + 1, '\0'), "request too large (1048577 bytes)", 0});
    {
        auto m = valid();
        m.set_version(2);
        // The id 9 is present because decodeRequest reads the id before checking the version.
        cases.push_back({"Version", frameOf(m), "unsupported protocol version 2", 9});
    }
    // An empty frame parses with all defaults, so the version check fails first, with id 0.
    cases.push_back({"Empty", std::string(), "unsupported protocol version 0", 0});
    {
        auto m = valid();
        m.set_id(0);
        cases.push_back({"NoId", frameOf(m), "request without id", 0});
    }
    {
        auto m = valid();
        m.clear_service();
        cases.push_back({"NoService", frameOf(m), "request without service", 9});
    }
    {
        auto m = valid();
        m.clear_operation();
        cases.push_back({"NoOperation", frameOf(m), "request without operation", 9});
    }
    {
        auto m = valid();
        m.set_operation(std::string(wire::kMaxNameBytes + 1, 'x'));
        cases.push_back({"LongName", frameOf(m), "name too long", 9});
    }
    {
        auto m = valid();
        // The loop condition "i <= kMaxArguments" adds kMaxArguments + 1 arguments, one over the
        // cap.
        for (std::size_t i = 0; i <= wire::kMaxArguments; ++i) m.add_arguments()->set_number(1);
        cases.push_back({"TooManyArguments", frameOf(m), "too many arguments", 9});
    }
    {
        auto m = valid();
        m.add_arguments()->set_flag(true);
        m.add_arguments(); // no value
        // The argument with no value is the second one, and messages count arguments from 1.
        cases.push_back({"ArgumentWithoutValue", frameOf(m), "argument 2 without a value", 9});
    }
    {
        auto m = valid();
        auto* f = m.add_arguments()->mutable_record()->add_fields();
        f->set_name("ra");
        // The name is set but no value is, which reaches fromScalar's default case.
        cases.push_back({"FieldWithoutValue", frameOf(m), "field \"ra\" without a value", 9});
    }
    {
        auto m = valid();
        auto* r = m.add_arguments()->mutable_record();
        for (int i = 0; i < 2; ++i) {
            auto* f = r->add_fields();
            f->set_name("ra");
            f->mutable_value()->set_number(1);
        }
        cases.push_back({"DuplicateField", frameOf(m), "duplicate field \"ra\"", 9});
    }
    {
        auto m = valid();
        auto* r = m.add_arguments()->mutable_record();
        // kMaxFields + 1 fields with distinct names, so the count check and not the duplicate
        // check fires.
        for (std::size_t i = 0; i <= wire::kMaxFields; ++i) {
            auto* f = r->add_fields();
            f->set_name("f" + std::to_string(i));
            f->mutable_value()->set_flag(true);
        }
        cases.push_back({"TooManyFields", frameOf(m), "too many fields", 9});
    }
    return cases;
}

// SCOPED_TRACE names the failing case, and ADD_FAILURE catches a frame that decodes without error.
TEST(RrCodec, BadRequestsGiveTheirErrorText) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        try {
            wire::decodeRequest(c.frame.data(), c.frame.size());
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.id(), c.id);
        }
    }
}

// Every prefix shorter than the full frame is tried. The test passes as long as no exception other
// than DecodeError escapes; a prefix that happens to decode is accepted.
TEST(RrCodec, EveryTruncationOfAValidRequestDecodesOrThrowsDecodeError) {
    wire::Request in{77, "TrackCmds", "Preset", Arguments{Record{{"ra", 0.1}, {"dec", 0.2}, {"epoch", std::string("J2000")}}, 3.0}};
    const std::string frame = wire::encodeRequest(in);
    for (std::size_t n = 0; n < frame.size(); ++n) {
        try {
            (void)wire::decodeRequest(frame.data(), n);
        } catch (const DecodeError&) {
        }
    }
}

// Checks three rejections: bytes that do not parse, a frame over kMaxFrameBytes, and a status that
// is neither OK nor ERROR.
TEST(RrCodec, BadReplies) {
    EXPECT_THROW(wire::decodeReply("\xff\xff", 2), DecodeError);
    const std::string big(wire::kMaxFrameBytes + 1, 'a');
    EXPECT_THROW(wire::decodeReply(big.data(), big.size()), DecodeError);
    wire::pb::Reply r;
    r.set_id(1);
    r.set_status(static_cast<wire::pb::Reply::Status>(7));
    const std::string f = r.SerializeAsString();
    EXPECT_THROW(wire::decodeReply(f.data(), f.size()), DecodeError);
}

TEST(RrArguments, TypedAccessExplainsMismatches) {
    const Arguments a{std::string("x"), std::int64_t{4}, Record{{"ra", std::string("zero")}}};
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Accessors take indexes from 0, while messages count from 1, so flag(1) reports "argument 2".
    // text(3) is past the three arguments and reports it as missing.
    const Case cases[] = {
        {[&] { a.number(0); }, "argument 1: expected number, got text"},
        {[&] { a.flag(1); }, "argument 2: expected flag, got integer"},
        {[&] { a.text(3); }, "argument 4: missing"},
        {[&] { a.expectCount(1); }, "operation takes 1 argument(s), got 3"},
        {[&] { a.record(2).number("ra", "argument 3"); }, "argument 3 field \"ra\": expected number, got text"},
        {[&] { a.record(2).number("dec", "argument 3"); }, "argument 3: missing field \"dec\""},
        {[&] { a.encoded(2); }, "argument 3: expected encoded record, got record"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(a.number(1), 4.0); // an integer serves where a number is wanted
    // numberOr returns the default when the field is absent rather than throwing.
    EXPECT_EQ(a.record(2).numberOr("dec", 1.25), 1.25);
}

} // namespace
