/*
 * Checks network::uri against a table of valid addresses and a list of invalid ones. Each valid
 * string must parse, print back unchanged and split into the expected scheme, user info, host,
 * port, path, query and fragment. Each invalid string must both throw and, through the error_code
 * overload, set the code and leave the uri empty. Further tests confirm that kor::vux::Uri is the
 * same type, and cover numeric ports, syntax-based equality with ordering and hashing, copies and
 * moves, resolution against a base, and normalisation.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <kor/vux/Uri.hpp>
#include <network/uri.hpp>

namespace {

// Expected components; nullopt = absent.
struct Valid {
    // text is both the parser input and the exact result expected from string().
    std::string text;
    std::optional<std::string> scheme, userInfo, host, port, path, query, fragment;
};

// A function-local static, so the table is built once on first call and shared by reference.
const std::vector<Valid>& validCases() {
    static const std::vector<Valid> cases = {
        {"tix.rimo:/kor/gan/trackest/mon/state", "tix.rimo", {}, {}, {}, "/kor/gan/trackest/mon/state", {}, {}},
        {"tix.rimo:///kor/gan/x", "tix.rimo", {}, "", {}, "/kor/gan/x", {}, {}},
        {"tix.config://redis/rimo/datapoints/kor/gan/trackest/cfg/version", "tix.config", {}, "redis", {},
         "/rimo/datapoints/kor/gan/trackest/cfg/version", {}, {}},
        {"yrk.rr://localhost:12081/", "yrk.rr", {}, "localhost", "12081", "/", {}, {}},
        {"yrk.ps://127.0.0.1:12345/track_meas", "yrk.ps", {}, "127.0.0.1", "12345", "/track_meas", {}, {}},
        {"dds.ps:///track_sv", "dds.ps", {}, "", {}, "/track_sv", {}, {}},
        {"opc.ps://host:7677/#4,NAME;4,NAME", "opc.ps", {}, "host", "7677", "/", {}, "4,NAME;4,NAME"},
        {"opc.ps://10.0.0.5:4840/#4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.x", "opc.ps", {}, "10.0.0.5", "4840", "/",
         {}, "4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.x"},
        {"cfg/x", {}, {}, {}, {}, "cfg/x", {}, {}},
        {"cfg/version", {}, {}, {}, {}, "cfg/version", {}, {}},
        {"mon/state", {}, {}, {}, {}, "mon/state", {}, {}},
        {"/kor/gan/x", {}, {}, {}, {}, "/kor/gan/x", {}, {}},
        {"state", {}, {}, {}, {}, "state", {}, {}},
        {"http://user:pw@example.org:80/a/b?q=1&r=2#frag", "http", "user:pw", "example.org", "80", "/a/b", "q=1&r=2",
         "frag"},
        {"yrk.rr://[::1]:12081/", "yrk.rr", {}, "[::1]", "12081", "/", {}, {}},
        {"tix.rimo:", "tix.rimo", {}, {}, {}, "", {}, {}},
        {"a%20b", {}, {}, {}, {}, "a%20b", {}, {}},
        {"?only=query", {}, {}, {}, {}, "", "only=query", {}},
    };
    return cases;
}

// Folds an accessor pair into the table's form, keeping an absent component distinct from an empty
// one.
std::optional<std::string> component(bool present, network::string_view view) {
    return present ? std::optional<std::string>(view.to_string()) : std::nullopt;
}

TEST(Uri, ValidAddressesAndTheirComponents) {
    for (const auto& c : validCases()) {
        SCOPED_TRACE(c.text);
        const network::uri u(c.text);
        // Construction must not rewrite the text, so no case folding or dot removal happens here;
        // that only shows in comparison and normalize.
        EXPECT_EQ(u.string(), c.text);
        EXPECT_EQ(component(u.has_scheme(), u.scheme()), c.scheme);
        EXPECT_EQ(component(u.has_user_info(), u.user_info()), c.userInfo);
        EXPECT_EQ(component(u.has_host(), u.host()), c.host);
        EXPECT_EQ(component(u.has_port(), u.port()), c.port);
        // Path has no presence check and is compared as plain text.
        EXPECT_EQ(u.path().to_string(), c.path.value_or(""));
        EXPECT_EQ(component(u.has_query(), u.query()), c.query);
        EXPECT_EQ(component(u.has_fragment(), u.fragment()), c.fragment);
        // A uri is absolute exactly when it has a scheme, so every schemeless row must be
        // relative.
        EXPECT_EQ(u.is_absolute(), c.scheme.has_value());
    }
}

TEST(Uri, InvalidAddressesRaiseSyntaxErrors) {
    // The list covers empty input, spaces, malformed schemes, an unclosed IPv6 bracket,
    // non-numeric ports, bad or truncated percent escapes, characters outside the URI set, a
    // second '#', control and non-ASCII bytes, and a backslash.
    const std::vector<std::string> invalid = {
        "",
        "a b",
        "tix.rimo:/with space",
        "://no-scheme",
        ":x",
        "1abc:/digit-first-scheme",
        "http://[::1/",
        "http://host:port/",
        "http://host:12a/",
        "cfg/%zz",
        "cfg/x%4",
        "cfg/\"quoted\"",
        "cfg/<x>",
        "cfg/x#a#b",
        "http://a^b/",
        std::string("cfg/\0x", 6),
        "cfg/\x01",
        "cfg/\xc3\xa9",
        "cfg\\x",
        "{}",
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE(text);
        // Both error paths are checked: the throwing constructor, and the error_code overload,
        // which must set ec and yield an empty uri instead.
        EXPECT_THROW(network::uri{text}, network::uri_syntax_error);
        std::error_code ec;
        const network::uri u(text, ec);
        EXPECT_TRUE(ec);
        EXPECT_TRUE(u.empty());
    }
    // FAIL() runs only if the parse succeeds. The thrown type must derive from std::system_error
    // and carry uri_error::invalid_syntax and a fixed message.
    try {
        network::uri u("not a uri");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), network::uri_error::invalid_syntax);
        EXPECT_STREQ(e.what(), "Unable to parse URI string.");
    }
}

TEST(Uri, KorVuxUriIsTheSameType) {
    // Compile-time proof that the alias is the same type. The path view compares with literals and
    // converts to std::string for concatenation.
    static_assert(std::is_same_v<kor::vux::Uri, network::uri>);
    const kor::vux::Uri u("dds.ps:///track_sv");
    EXPECT_EQ(u.path(), "/track_sv");
    EXPECT_EQ(std::string(u.path()), "/track_sv");
    const std::string name = "RIMO::write(" + std::string(u.path()) + ")";
    EXPECT_EQ(name, "RIMO::write(/track_sv)");
}

TEST(Uri, PortAsNumber) {
    EXPECT_EQ(network::uri("yrk.rr://localhost:12081/").port<int>(), 12081);
    // A missing port and the out-of-range 99999 both yield 0 rather than throwing.
    EXPECT_EQ(network::uri("yrk.rr://localhost/").port<int>(), 0);
    EXPECT_EQ(network::uri("yrk.rr://localhost:99999/").port<int>(), 0);
}

TEST(Uri, ComparisonIsSyntaxBased) {
    // Equality is syntax-based: scheme and host case fold, dot segments drop, and percent-escape
    // hex case is ignored.
    EXPECT_EQ(network::uri("TIX.Rimo://Redis/a"), network::uri("tix.rimo://redis/a"));
    EXPECT_EQ(network::uri("tix.rimo:/a/./b/../c"), network::uri("tix.rimo:/a/c"));
    EXPECT_EQ(network::uri("cfg/a%2f"), network::uri("cfg/a%2F"));
    // Paths keep their case.
    EXPECT_NE(network::uri("tix.rimo:/A"), network::uri("tix.rimo:/a"));
    EXPECT_NE(network::uri("cfg/x"), network::uri("cfg/y"));
    // The string operand is parsed for comparison; unparsable text compares unequal instead of
    // throwing.
    EXPECT_TRUE(network::uri("cfg/x") == "cfg/x");
    EXPECT_TRUE(network::uri("cfg/x") != "not a uri");
    // At string_comparison level the raw text is compared, so scheme case alone makes the two
    // differ.
    EXPECT_EQ(network::uri("tix.rimo:/A").compare(network::uri("TIX.rimo:/A"),
                                                  network::uri_comparison_level::string_comparison) != 0,
              true);

    // Ordering makes cfg/a the first key. The two spellings collapse to one entry in the hash set,
    // so the hash agrees with the case-folding equality.
    std::map<network::uri, int> ordered{{network::uri("cfg/b"), 2}, {network::uri("cfg/a"), 1}};
    EXPECT_EQ(ordered.begin()->second, 1);
    std::unordered_set<network::uri> hashed{network::uri("TIX.RIMO:/x"), network::uri("tix.rimo:/x")};
    EXPECT_EQ(hashed.size(), 1u);
}

TEST(Uri, CopiesAndMovesKeepComponents) {
    network::uri a("opc.ps://host:7677/#4,NAME;4,NAME");
    network::uri copy(a);
    network::uri moved(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT: a moved-from uri is empty
    EXPECT_EQ(a.path(), "");
    EXPECT_EQ(copy.host(), "host");
    EXPECT_EQ(moved.fragment(), "4,NAME;4,NAME");
    // Reassigning copy afterwards must leave assigned untouched, so the two share no state.
    network::uri assigned;
    assigned = copy;
    copy = network::uri("cfg/x");
    EXPECT_EQ(assigned.port(), "7677");
    EXPECT_EQ(copy.path(), "cfg/x");
    std::ostringstream os;
    // Stream insertion writes the same text as string().
    os << assigned;
    EXPECT_EQ(os.str(), "opc.ps://host:7677/#4,NAME;4,NAME");
}

TEST(Uri, ResolveAndMakeRelative) {
    // The base ends in '/', so resolve appends to trackest/, and make_relative strips that same
    // prefix back off.
    const network::uri base("tix.rimo:/kor/gan/trackest/");
    EXPECT_EQ(network::uri("cfg/version").resolve(base).string(), "tix.rimo:/kor/gan/trackest/cfg/version");
    EXPECT_EQ(network::uri("tix.rimo:/kor/gan/trackest/cfg/version").make_relative(base).string(), "cfg/version");
    // A relative base or an empty base both make resolve throw uri_builder_error.
    EXPECT_THROW(network::uri("cfg/x").resolve(network::uri("relative/base")), network::uri_builder_error);
    EXPECT_THROW(network::uri("cfg/x").resolve(network::uri()), network::uri_builder_error);
}

TEST(Uri, NormalizeLowersSchemeAndHost) {
    // Only scheme and host are lowered; the path keeps its case.
    EXPECT_EQ(network::uri("YRK.RR://LocalHost:1/P").normalize(network::uri_comparison_level::syntax_based).string(),
              "yrk.rr://localhost:1/P");
}

}  // namespace
