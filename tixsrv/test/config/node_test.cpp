// Configuration document nodes: kinds, access by name and index, typed
// reads and assignments, and their exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <yaml-cpp/binary.h>

#include <kor/configng/TixConfigDocument.hpp>

namespace cg = kor::configng;
using Node = cg::TixConfigNode<cg::TixConfigInstanceNodeBase>;

namespace {

// A document with a map, a sequence and leaves, read the way a daemon reads
// its configuration file.
cg::TixConfigDocument SampleDocument() {
    // "twice" is given two times on purpose; a later test shows that the first occurrence wins.
    return cg::TixConfigDocument::LoadFromString(
        "cfg:\n"
        "  modname: trackest\n"
        "  period_ms: 1000\n"
        "  ratio: 0.25\n"
        "  list: [a, b, c]\n"
        "  empty_map: {}\n"
        "  empty_seq: []\n"
        "  twice: first\n"
        "  twice: second\n");
}

// Returns what() of an E; any other std::exception gives "wrong exception:" with its demangled
// type, and no throw gives "no exception", so a failed comparison shows what happened instead.
template <typename E, typename F>
std::string MessageOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + boost::core::demangle(typeid(e).name()) + ": " + e.what();
    }
    return "no exception";
}

// The demangled spelling of std::string differs between standard libraries, so expected texts
// build it here rather than hard-coding it.
const std::string kStringName = boost::core::demangle(typeid(std::string).name());

}  // namespace

TEST(ConfigNode, ScalarConstructorGivesEmptyScalarWithoutPath) {
    // A node built from a kind alone has no path and empty text; the default constructor also
    // gives a scalar, whose kind value is 1.
    const Node node(cg::TixConfigNodeKind::SCALAR);
    EXPECT_EQ(node.GetKind(), cg::TixConfigNodeKind::SCALAR);
    EXPECT_EQ(static_cast<int>(node.GetKind()), 1);
    EXPECT_EQ(node.GetPath(), "");
    EXPECT_EQ(node.GetScalarValueImpl().GetText(), "");
    EXPECT_EQ(Node().GetKind(), cg::TixConfigNodeKind::SCALAR);
}

TEST(ConfigNode, ErrorTextsOfRequestsThatDoNotFitTheKind) {
    const auto document = SampleDocument();
    // These are references into the document, which must outlive them.
    const Node& cfg = document.Instances()["cfg"];
    const Node& leaf = cfg["modname"];
    const Node& list = cfg["list"];

    struct Case {
        const char* behaviour;
        std::function<void()> action;
        std::string expected;
    };
    // Each request that does not fit the node's kind throws TixConfigTypeError with one fixed
    // text, whatever the node's path.
    const Case cases[] = {
        {"size of a scalar", [&] { (void)leaf.GetSize(); }, "GetSize() not supported on non sequence/map nodes"},
        {"scalar value of a map", [&] { (void)cfg.GetScalarValueImpl(); },
         "Invalid access to scalar value, node type is not SCALAR"},
        {"member by name on a sequence", [&] { (void)list["x"]; },
         "Member access by name not supported on non map nodes"},
        {"member by name on a scalar", [&] { (void)leaf["x"]; },
         "Member access by name not supported on non map nodes"},
        {"element by index on a map", [&] { (void)cfg[std::uint64_t{0}]; },
         "Member access by index not supported on non sequence nodes"},
        {"member existence on a sequence", [&] { (void)list.HasMember("a"); },
         "Member existence by name is supported only on MAP nodes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageOf<cg::TixConfigTypeError>(c.action), c.expected) << c.behaviour;
    }
}

TEST(ConfigNode, MissingMemberAndIndexAtSizeAreNotFound) {
    const auto document = SampleDocument();
    const Node& cfg = document.Instances()["cfg"];
    // Paths in messages join names with '/' from the instance down.
    EXPECT_EQ(MessageOf<cg::TixConfigNotFoundError>([&] { (void)cfg["nope"]; }),
              "Member nope not defined in node cfg");
    // With three elements, index 3 equals the size and is not found; 2 is the last valid index.
    EXPECT_EQ(MessageOf<cg::TixConfigNotFoundError>([&] { (void)cfg["list"][3]; }),
              "Element with index 3 not defined in node cfg/list");
    EXPECT_EQ(cfg["list"][2].GetValue<std::string>(), "c");
    // Names match byte for byte: no case folding, no trimming.
    EXPECT_FALSE(cfg.HasMember("ModName"));
    EXPECT_FALSE(cfg.HasMember("modname "));
    EXPECT_FALSE(cfg.HasMember(""));
}

TEST(ConfigNode, SizesAndFirstOfTwoEqualNames) {
    const auto document = SampleDocument();
    const Node& cfg = document.Instances()["cfg"];
    EXPECT_EQ(cfg["list"].GetSize(), 3u);
    EXPECT_EQ(cfg["empty_map"].GetSize(), 0u);
    EXPECT_EQ(cfg["empty_seq"].GetSize(), 0u);
    // Of two equal keys in one map, the first is the one kept.
    EXPECT_EQ(cfg["twice"].GetValue<std::string>(), "first");
}

TEST(ConfigNode, TypedReads) {
    const auto document = SampleDocument();
    const Node& cfg = document.Instances()["cfg"];
    EXPECT_EQ(cfg["period_ms"].GetValue<int>(), 1000);
    EXPECT_DOUBLE_EQ(cfg["ratio"].GetValue<double>(), 0.25);
    // Reading a number as text gives its text as written.
    EXPECT_EQ(cfg["period_ms"].GetValue<std::string>(), "1000");
}

TEST(ConfigNode, ConversionFailuresNameTypeNodeAndReason) {
    const auto document = SampleDocument();
    const Node& cfg = document.Instances()["cfg"];
    // A map or sequence refuses any conversion with "disallowed by converter"; a scalar that does
    // not parse quotes its text.
    EXPECT_EQ(MessageOf<cg::TixConfigValueError>([&] { (void)cfg.GetValue<int>(); }),
              "Data type conversion to int for node cfg failed, reason: disallowed by converter");
    EXPECT_EQ(MessageOf<cg::TixConfigValueError>([&] { (void)cfg["list"].GetValue<std::string>(); }),
              "Data type conversion to " + kStringName + " for node cfg/list failed, reason: disallowed by converter");
    EXPECT_EQ(MessageOf<cg::TixConfigValueError>([&] { (void)cfg["modname"].GetValue<int>(); }),
              "Data type conversion to int for node cfg/modname failed, reason: \"trackest\" is not a valid int");
    // "0.25" is refused rather than truncated to 0.
    EXPECT_EQ(MessageOf<cg::TixConfigValueError>([&] { (void)cfg["ratio"].GetValue<int>(); }),
              "Data type conversion to int for node cfg/ratio failed, reason: \"0.25\" is not a valid int");
    // A value error is a configuration error, not an infrastructure exception.
    EXPECT_THROW((void)cfg["modname"].GetValue<double>(), cg::TixConfigError);
}

TEST(ConfigNode, IntegerReadsRefuseOverflowAndJunk) {
    Node node;
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // int reads cover the full 32-bit range, a leading '+' and hex ("0x10" is 16), and refuse
    // overflow, trailing junk, empty text, a leading space and a doubled sign. The minimum is
    // written -2147483647 - 1 because 2147483648 does not fit in int.
    const Case cases[] = {
        {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1}, {"+7", true, 7},
        {"0x10", true, 16},               {"2147483648", false, 0},               {"12abc", false, 0},
        {"", false, 0},                   {" 1", false, 0},                       {"--1", false, 0},
    };
    for (const auto& c : cases) {
        // One node is reused: each case replaces its text, with the type left undefined.
        node.GetScalarValueImpl().SetText(c.text, kor::common::BASIC_TYPE_UNDEFINED);
        if (c.ok) {
            EXPECT_EQ(node.GetValue<int>(), c.value) << c.text;
        } else {
            EXPECT_THROW((void)node.GetValue<int>(), cg::TixConfigValueError) << c.text;
        }
    }
}

TEST(ConfigNode, AssignmentsStoreTextAndType) {
    Node node;
    // An assignment stores both the text ("42", "false") and the matching basic type.
    node.SetValue<int>(42);
    EXPECT_EQ(node.GetValue<std::string>(), "42");
    EXPECT_EQ(node.GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_INT32);
    node.SetValue<double>(0.1);
    EXPECT_EQ(node.GetValue<double>(), 0.1);
    node.SetValue<bool>(false);
    EXPECT_EQ(node.GetValue<std::string>(), "false");
    EXPECT_EQ(node.GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_BOOLEAN);
    node.SetValue<std::string>("text");
    EXPECT_EQ(node.GetValue<std::string>(), "text");
    // Copies are handles on one node.
    Node copy = node;
    copy.SetValue<std::string>("changed");
    EXPECT_EQ(node.GetValue<std::string>(), "changed");
}

TEST(ConfigNode, AssignmentToANonScalarFails) {
    Node map(cg::TixConfigNodeKind::MAP);
    // The node has no document here, so the path in the message is set by hand.
    map.SetPath("cfg/sub");
    EXPECT_EQ(MessageOf<cg::TixConfigValueError>([&] { map.SetValue<int>(1); }),
              "Could not assign value of type int to node cfg/sub, reason: disallowed by converter");
    EXPECT_EQ(MessageOf<cg::TixConfigValueError>([&] { map.SetValue<std::string>("x"); }),
              "Could not assign value of type " + kStringName + " to node cfg/sub, reason: disallowed by converter");
}

TEST(ConfigNode, BinaryLeafStoresBase64AndReadsBytes) {
    Node node;
    node.SetDataType(cg::TixConfigDataType(kor::common::BASIC_TYPE_BINARY));
    // The explicit length keeps the leading NUL and all 12 bytes; a plain C-string constructor
    // would stop at the NUL.
    const std::string bytes("\x00\x01\xfe\xff binary", 12);
    node.SetValue<std::string>(bytes);
    // On a binary leaf the stored text is the Base64 form of the bytes, and a read decodes it back
    // to the same bytes.
    EXPECT_EQ(node.GetScalarValueImpl().GetText(),
              YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(node.GetValue<std::string>(), bytes);
    // The leaf stays binary after the assignment.
    EXPECT_EQ(node.GetDataType().GetBasicDataType(), 36);
}

TEST(ConfigNode, InvalidBase64InABinaryLeafIsAnError) {
    Node node;
    node.SetPath("cfg/blob");
    node.SetDataType(cg::TixConfigDataType(kor::common::BASIC_TYPE_BINARY));
    node.GetScalarValueImpl().SetText("not base64!", kor::common::BASIC_TYPE_UNDEFINED);
    const auto message = MessageOf<cg::TixConfigValueError>([&] { (void)node.GetValue<std::string>(); });
    // rfind at position 0 tests for a prefix only; the decoder's detail after "Invalid Base64" is
    // not pinned.
    EXPECT_EQ(message.rfind("Data type conversion to " + kStringName + " for node cfg/blob failed, reason: Invalid Base64", 0),
              0u)
        << message;
}

TEST(ConfigNode, ReferencesReachTheDocument) {
    auto document = SampleDocument();
    // On a non-const document, Instances() gives nodes whose assignments change the document
    // itself.
    document.Instances()["cfg"]["modname"].SetValue<std::string>("other");
    EXPECT_EQ(document.Instances()["cfg"]["modname"].GetValue<std::string>(), "other");
}
