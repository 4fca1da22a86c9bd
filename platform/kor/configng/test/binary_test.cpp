// Binary leaves: strict Base64 and the scalar conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <yaml-cpp/binary.h>

#include <kor/configng/TixConfigScalarValue.hpp>
#include <kor/configng/TixConfigError.hpp>

namespace cg = kor::configng;

// Lengths 0 to 39 cover every remainder modulo 3, so encodings with zero, one and two padding
// characters all round-trip.
TEST(Base64, RoundTripsAndSkipsWhiteSpace) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
        const cg::Binary binary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        const auto text = binary.ToBase64();
        EXPECT_EQ(cg::Binary::FromBase64(text), binary) << n;
    }
    // White space, including line ends inside the text, is skipped before decoding.
    EXPECT_EQ(cg::Binary::FromBase64("aGVs\n bG8=\r\n").As<std::string>(), "hello");
    EXPECT_EQ(cg::Binary::FromBase64("").size(), 0u);
}

// Each case must throw TixConfigValueError with exactly the listed message; a case that decodes
// counts as a failure.
TEST(Base64, InvalidInputThrowsWhereTheLibraryReturnsEmpty) {
    // yaml-cpp's own decoder answers these with an empty result; ours refuses.
    EXPECT_TRUE(YAML::DecodeBase64("a!b=").empty());
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"a!b=", "Invalid Base64 data: unexpected character at offset 1"},
        {"abc", "Invalid Base64 data: length 3 is not a multiple of 4"},
        {"a=bc", "Invalid Base64 data: misplaced padding"},
        {"ab==abcd", "Invalid Base64 data: misplaced padding"},
        {"a===", "Invalid Base64 data: misplaced padding"},
        {"====", "Invalid Base64 data: misplaced padding"},
        {"aGVsbG9=", "Invalid Base64 data: non-zero padding bits"},
        {"aGVsbH==", "Invalid Base64 data: non-zero padding bits"},
        {"\xc3\xa9\xc3\xa9", "Invalid Base64 data: unexpected character at offset 0"},
    };
    for (const auto& c : cases) {
        try {
            (void)cg::Binary::FromBase64(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const cg::TixConfigValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

// Reads plain texts through each typed As.
TEST(ScalarValue, StrictTypedReads) {
    const auto as = [](const char* text) { return cg::TixConfigScalarValue(text); };
    EXPECT_EQ(as("-12").As<long>(), -12);
    EXPECT_EQ(as("9223372036854775807").As<long>(), std::numeric_limits<long>::max());
    // One past the largest long is out of range, not wrapped.
    EXPECT_THROW((void)as("9223372036854775808").As<long>(), cg::TixConfigValueError);
    EXPECT_DOUBLE_EQ(as("1e-3").As<double>(), 1e-3);
    EXPECT_DOUBLE_EQ(as("+2.5").As<double>(), 2.5);
    EXPECT_TRUE(std::isinf(as(".inf").As<double>()));
    EXPECT_TRUE(std::isnan(as(".nan").As<double>()));
    EXPECT_THROW((void)as("1e999").As<double>(), cg::TixConfigValueError);
    EXPECT_THROW((void)as("1.5x").As<double>(), cg::TixConfigValueError);
    EXPECT_THROW((void)as("").As<double>(), cg::TixConfigValueError);
    EXPECT_THROW((void)as("+-1").As<double>(), cg::TixConfigValueError);
    EXPECT_TRUE(as("true").As<bool>());
    EXPECT_FALSE(as("off").As<bool>());
    EXPECT_THROW((void)as("maybe").As<bool>(), cg::TixConfigValueError);
    EXPECT_EQ(as("aGk=").As<cg::Binary>().As<std::string>(), "hi");
}

TEST(ScalarValue, DoublesKeepTheirValueAsText) {
    for (double v : {0.1, 1.0 / 3.0, -1e-300, 5e-05, std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        cg::TixConfigScalarValue s;
        s = v;
        // Exact equality: FormatDouble's text must read back to the very same double, infinities
        // included.
        EXPECT_EQ(s.As<double>(), v) << s.GetText();
    }
    cg::TixConfigScalarValue s;
    // NaN never equals itself, so its text is checked instead.
    s = std::nan("");
    EXPECT_EQ(s.GetText(), ".nan");
}
