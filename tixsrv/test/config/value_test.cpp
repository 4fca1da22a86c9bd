// Typed configuration values: property-tree and binary forms, validation
// after loading.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <locale>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <kor/config/TixConfig.hpp>

namespace kc = kor::config;
using boost::property_tree::ptree;

namespace {

ptree ValueTree(const std::string& text) {
    ptree tree;
    tree.push_back(std::make_pair("value", ptree(text)));
    return tree;
}

std::shared_ptr<kc::MdBase<long>> LongLimits(long min, long max) {
    auto md = std::make_shared<kc::MdBase<long>>();
    md->setChecked(true);
    md->minLimit = min;
    md->maxLimit = max;
    return md;
}

}  // namespace

TEST(TixDataPoint, PtreeText) {
    kc::TixDataPoint<long> l(nullptr);
    l.value = -42;
    EXPECT_EQ(l.toPtree().get<std::string>("value"), "-42");
    kc::TixDataPoint<bool> b(nullptr);
    b.value = true;
    EXPECT_EQ(b.toPtree().get<std::string>("value"), "true");
    kc::TixDataPoint<std::string> s(nullptr);
    s.value = "a.b.c";
    EXPECT_EQ(s.toPtree().get_child("value").data(), "a.b.c");
    EXPECT_EQ(s.toPtree().size(), 1u);
}

TEST(TixDataPoint, LenientReading) {
    struct LongCase {
        const char* text;
        long value;
    };
    for (const auto& c : {LongCase{" 17 ", 17}, LongCase{"17x", 0}, LongCase{"", 0}, LongCase{"abc", 0},
                          LongCase{"-9223372036854775808", std::numeric_limits<long>::min()}}) {
        kc::TixDataPoint<long> point(nullptr);
        point.value = 99;
        point.fromPtree(ValueTree(c.text));
        EXPECT_EQ(point.value, c.value) << '"' << c.text << '"';
    }
    struct BoolCase {
        const char* text;
        bool value;
    };
    for (const auto& c : {BoolCase{"1", true}, BoolCase{"true", true}, BoolCase{" true ", true},
                          BoolCase{"0", false}, BoolCase{"false", false}, BoolCase{"", false},
                          BoolCase{"yes", false}, BoolCase{"2", false}}) {
        kc::TixDataPoint<bool> point(nullptr);
        point.value = !c.value;
        point.fromPtree(ValueTree(c.text));
        EXPECT_EQ(point.value, c.value) << '"' << c.text << '"';
    }
}

TEST(TixDataPoint, MissingValueChildIsBadPathAndChangesNothing) {
    kc::TixDataPoint<long> point(nullptr);
    point.value = 5;
    ptree tree;
    tree.put("other", "1");
    EXPECT_THROW(point.fromPtree(tree), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(point.value, 5);
}

TEST(TixDataPoint, RefusedValueStaysStored) {
    kc::TixDataPoint<long> point(LongLimits(0, 10));
    try {
        point.fromPtree(ValueTree("12"));
        FAIL() << "no exception";
    } catch (const kc::TixConfigLimitOutOfBoundsException& e) {
        EXPECT_STREQ(e.what(), "The value is outside the allowed range");
    }
    EXPECT_EQ(point.value, 12);
}

TEST(TixDataPoint, MetadataOfAnotherClassOrNoneAcceptsAnything) {
    auto other = std::make_shared<kc::MdBase<int>>();
    other->allowedValues = {1};
    kc::TixDataPoint<long> point(other);
    point.fromPtree(ValueTree("5"));
    EXPECT_EQ(point.value, 5);
    kc::TixDataPoint<std::string> text(nullptr);
    text.fromBinary(std::string(10, 'x'));
    EXPECT_EQ(text.value.size(), 10u);
}

TEST(TixDataPoint, BinaryFormIsBigEndian) {
    kc::TixDataPoint<long> point(nullptr);
    point.value = 1;
    EXPECT_EQ(point.toBinary(), std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8));
    point.fromBinary(std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8));
    EXPECT_EQ(point.value, 1);
    point.fromBinary(std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
    EXPECT_EQ(point.value, -2);
    point.value = 0x0102030405060708L;
    EXPECT_EQ(point.toBinary(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));

    kc::TixDataPoint<bool> flag(nullptr);
    flag.value = true;
    EXPECT_EQ(flag.toBinary(), std::string("\x01", 1));
    flag.fromBinary(std::string("\x00", 1));
    EXPECT_FALSE(flag.value);
}

TEST(TixDataPoint, BinaryOfTheWrongLengthOrBadBoolByteIsRefused) {
    kc::TixDataPoint<long> point(nullptr);
    point.value = 77;
    for (const std::string& bytes : {std::string(), std::string(7, '\0'), std::string(9, '\0'), std::string(64, 'x')}) {
        EXPECT_THROW(point.fromBinary(bytes), kc::TixConfigException) << bytes.size();
        EXPECT_EQ(point.value, 77);
    }
    kc::TixDataPoint<bool> flag(nullptr);
    flag.value = true;
    for (const std::string& bytes : {std::string(), std::string(2, '\x01'), std::string("\x02", 1),
                                    std::string("\xff", 1)}) {
        EXPECT_THROW(flag.fromBinary(bytes), kc::TixConfigException);
        EXPECT_TRUE(flag.value);
    }
}

TEST(TixDataPoint, BinaryLoadValidatesAfterStoring) {
    auto md = std::make_shared<kc::MdBase<std::string>>();
    md->maxSize = 3;
    kc::TixDataPoint<std::string> text(md);
    try {
        text.fromBinary("abcd");
        FAIL() << "no exception";
    } catch (const kc::TixConfigLimitOutOfBoundsException& e) {
        EXPECT_STREQ(e.what(), "The vector is longer than the maximum size");
    }
    EXPECT_EQ(text.value, "abcd");

    kc::TixDataPoint<long> point(LongLimits(0, 10));
    EXPECT_THROW(point.fromBinary(std::string("\x00\x00\x00\x00\x00\x00\x00\x0c", 8)),
                 kc::TixConfigLimitOutOfBoundsException);
    EXPECT_EQ(point.value, 12);
}

TEST(TixDataPoint, NumbersUseTheClassicLocale) {
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    kc::TixDataPoint<long> point(nullptr);
    point.value = 1234567;
    const auto text = point.toPtree().get_child("value").data();
    point.fromPtree(ValueTree("7654321"));
    const long read = point.value;
    std::locale::global(previous);
    EXPECT_EQ(text, "1234567");
    EXPECT_EQ(read, 7654321);
}

TEST(TixDataPoint, AdjustHighEndianSwapsEachElement) {
    unsigned char data[] = {1, 2, 3, 4, 5, 6, 7};
    kc::TixDataPointBase::adjustHighEndian(data, sizeof data, 2);
    const unsigned char expected[] = {2, 1, 4, 3, 6, 5, 7};
    EXPECT_EQ(0, std::memcmp(data, expected, sizeof data));
}
