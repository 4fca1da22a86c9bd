// Typed configuration metadata: defaults, validation order and rules, class
// names, copies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <kor/config/TixConfig.hpp>

namespace kc = kor::config;
namespace meta = kor::config::classes::meta;
using kor::common::datatypes::TixMatrix2D;

namespace {

// Runs validate and returns "" when it passes, else the exception's text
// prefixed by the kind of refusal.
template <typename T>
std::string Verdict(const kc::MdBase<T>& metadata, const T& value) {
    // Exceptions of any other type pass through Verdict and fail the calling test.
    try {
        metadata.validate(value);
        return "";
    } catch (const kc::TixConfigAllowedValuesException& e) {
        return std::string("allowed: ") + e.what();
    } catch (const kc::TixConfigLimitOutOfBoundsException& e) {
        return std::string("limits: ") + e.what();
    }
}

// Expected verdicts, each with the prefix Verdict adds for the exception's kind.
const std::string kNotAllowed = "allowed: The value is not one of the allowed values";
const std::string kOutside = "limits: The value is outside the allowed range";
const std::string kTooLong = "limits: The vector is longer than the maximum size";

}  // namespace

TEST(MdBaseDefaults, AcceptEveryValueOfTheType) {
    // Wrong defaults would make every later checked write fail.
    kc::MdBase<double> d;
    // Defaults span the whole type: the lowest value is the minimum and the greatest the maximum,
    // with a size bound of 1024 * 1024.
    EXPECT_EQ(d.minLimit, std::numeric_limits<double>::lowest());
    EXPECT_EQ(d.maxLimit, std::numeric_limits<double>::max());
    EXPECT_EQ(d.defaultValue, 0.0);
    EXPECT_TRUE(d.allowedValues.empty());
    EXPECT_FALSE(d.checked);
    EXPECT_EQ(d.maxSize, 1024u * 1024u);
    ASSERT_NE(d.configRecord, nullptr);
    // A new point is checked: ordinary values, negative ones and NaN still pass.
    d.setChecked(true);
    // The limits form [minLimit, maxLimit), so ±1e300 passes; NaN passes too.
    for (double v : {-1.0, 0.0, 1e300, -1e300, std::nan("")}) {
        EXPECT_EQ(Verdict(d, v), "") << v;
    }
    // The greatest value is the excluded upper limit, and infinity is above it.
    EXPECT_EQ(Verdict(d, std::numeric_limits<double>::max()), kOutside);
    EXPECT_EQ(Verdict(d, std::numeric_limits<double>::infinity()), kOutside);

    kc::MdBase<int> i;
    i.setChecked(true);
    EXPECT_EQ(i.minLimit, std::numeric_limits<int>::min());
    EXPECT_EQ(Verdict(i, -1), "");
    // The lower limit is inclusive: int's minimum, the default minLimit, passes.
    EXPECT_EQ(Verdict(i, std::numeric_limits<int>::min()), "");

    kc::MdBase<float> f;
    f.setChecked(true);
    EXPECT_EQ(Verdict(f, -1.0f), "");

    kc::MdBase<std::string> s;
    EXPECT_EQ(s.defaultValue, "");
    // 1000 characters are far below the default size bound of 1048576.
    EXPECT_EQ(Verdict(s, std::string(1000, 'x')), "");

    meta::MdRimoBoolean b;
    EXPECT_FALSE(b.defaultValue);
    b.setChecked(true);
    EXPECT_EQ(Verdict<bool>(b, true), "");
    EXPECT_EQ(Verdict<bool>(b, false), "");
}

TEST(MdBaseValidate, AllowedValuesAndHalfOpenLimits) {
    kc::MdBase<int> m;
    // Unchecked and with no allowed values, any value passes.
    EXPECT_EQ(Verdict(m, 3), "");
    m.allowedValues = {1, 5};
    // Allowed values apply even while checked is false.
    EXPECT_EQ(Verdict(m, 3), kNotAllowed);
    EXPECT_EQ(Verdict(m, 5), "");

    kc::MdBase<long> l;
    l.setChecked(true);
    l.minLimit = 0;
    l.maxLimit = 10;
    struct Case {
        long value;
        std::string verdict;
    };
    // Limits 0 and 10 give [0, 10): 0 and 9 pass, while 10 (the excluded maximum) and -1 are
    // refused.
    for (const auto& c : {Case{0, ""}, Case{9, ""}, Case{10, kOutside}, Case{-1, kOutside}}) {
        EXPECT_EQ(Verdict(l, c.value), c.verdict) << c.value;
    }
    // Once unchecked, the limits are ignored and 10 passes.
    l.setChecked(false);
    EXPECT_EQ(Verdict(l, 10L), "");

    // An empty range refuses everything.
    kc::MdBase<double> d;
    d.setChecked(true);
    d.minLimit = 5;
    d.maxLimit = 5;
    // minLimit equal to maxLimit leaves [5, 5), which holds no value.
    EXPECT_EQ(Verdict(d, 5.0), kOutside);
}

TEST(MdBaseValidate, AllowedValuesAreCheckedBeforeLimits) {
    kc::MdBase<int> m;
    m.allowedValues = {1, 2};
    m.setChecked(true);
    m.minLimit = 0;
    m.maxLimit = 10;
    // 42 is outside both the set and the limits, but the set is tested first, so it is reported as
    // not allowed.
    EXPECT_EQ(Verdict(m, 42), kNotAllowed);
    EXPECT_EQ(Verdict(m, 2), "");
}

TEST(MdBaseValidate, NaNPassesAllowedValuesAndLimits) {
    kc::MdBase<double> m;
    m.allowedValues = {1.0, 2.0};
    m.setChecked(true);
    m.minLimit = 0.0;
    m.maxLimit = 1.5;
    EXPECT_EQ(Verdict(m, std::nan("")), "");
}

TEST(MdBaseValidate, BoolChecksOnlyAllowedValues) {
    kc::MdBase<bool> m;
    m.setChecked(true);
    // minLimit above maxLimit would refuse everything for other types; for bool, limits are not
    // applied.
    m.minLimit = true;
    m.maxLimit = false;
    EXPECT_EQ(Verdict(m, true), "");
    m.allowedValues = {false};
    EXPECT_EQ(Verdict(m, true), kNotAllowed);
    EXPECT_EQ(Verdict(m, false), "");
}

TEST(MdBaseValidate, TextSizeIsCheckedWhetherOrNotChecked) {
    kc::MdBase<std::string> m;
    // The length bound is inclusive (4 of 4 passes) and applies with checked false.
    m.maxSize = 4;
    EXPECT_EQ(Verdict(m, std::string("abcd")), "");
    EXPECT_EQ(Verdict(m, std::string("abcde")), kTooLong);
    m.allowedValues = {"Ab", "b"};
    // Case-sensitive, byte-wise.
    EXPECT_EQ(Verdict(m, std::string("ab")), kNotAllowed);
    EXPECT_EQ(Verdict(m, std::string("Ab")), "");
    // Allowed values come first even for a text that is also too long.
    EXPECT_EQ(Verdict(m, std::string("abcdef")), kNotAllowed);
}

TEST(MdBaseValidate, VectorsOnlyByCountAndMatricesNever) {
    meta::MdRimoArray<double> v;
    v.maxSize = 2;
    // Neither the allowed values nor the checked flag restrict a vector's elements; only its
    // length is compared with maxSize.
    v.allowedValues = {{1.0}};
    v.setChecked(true);
    EXPECT_EQ(Verdict<std::vector<double>>(v, {9.0, 8.0}), "");
    EXPECT_EQ(Verdict<std::vector<double>>(v, {1.0, 2.0, 3.0}), kTooLong);

    meta::MdRimoBinary bin;
    bin.maxSize = 3;
    // Binary data follows the same length rule: 3 bytes pass at maxSize 3, 4 are refused.
    EXPECT_EQ(Verdict<std::vector<unsigned char>>(bin, {1, 2, 3}), "");
    EXPECT_EQ(Verdict<std::vector<unsigned char>>(bin, {1, 2, 3, 4}), kTooLong);

    meta::MdRimoMatrix<int> mat;
    // A 10 by 10 matrix passes even with maxSize 0 and checked on: matrices are not validated.
    mat.maxSize = 0;
    mat.setChecked(true);
    EXPECT_EQ(Verdict(mat, TixMatrix2D<int>(10, 10)), "");
}

TEST(MdBaseValidate, RefusalsCarryTheThrowSite) {
    kc::MdBase<int> m;
    m.allowedValues = {1};
    try {
        m.validate(2);
        FAIL() << "no exception";
    } catch (const kc::TixConfigAllowedValuesException& e) {
        // A refusal records the method, file and exception class that raised it.
        EXPECT_EQ(e.getTixMethodName(), "validateAllowedValues");
        EXPECT_EQ(e.getTixFileName(), "mdBase.hpp");
        EXPECT_EQ(e.getTixClassName(), "kor::config::TixConfigAllowedValuesException");
    }
    m.allowedValues.clear();
    m.setChecked(true);
    // minLimit stays at int's minimum and maxLimit 0 excludes 0 itself, so 2 is out of range.
    m.maxLimit = 0;
    try {
        m.validate(2);
        FAIL() << "no exception";
    } catch (const kc::TixConfigLimitOutOfBoundsException& e) {
        EXPECT_EQ(e.getTixMethodName(), "validateLimits");
    }
    kc::MdBase<std::string> s;
    // maxSize 0 refuses any non-empty text, here one character.
    s.maxSize = 0;
    try {
        s.validate("x");
        FAIL() << "no exception";
    } catch (const kc::TixConfigLimitOutOfBoundsException& e) {
        EXPECT_EQ(e.getTixMethodName(), "validateSizeVector");
    }
}

TEST(MdRimo, ClassNamesAndTypes) {
    EXPECT_EQ(meta::MdRimoArray<double>().getClassName(), "MdRimoArray");
    EXPECT_EQ(meta::MdRimo<double>().getClassName(), "MdRimo");
    EXPECT_EQ(meta::MdRimoBoolean().getClassName(), "MdRimoBoolean");
    EXPECT_EQ(meta::MdRimoBinary().getClassName(), "MdRimoBinary");
    EXPECT_EQ(meta::MdRimoMatrix<float>().getClassName(), "MdRimoMatrix");
    // getType codes fixed by these checks: 11 for text metadata, 36 for binary.
    EXPECT_EQ(meta::MdRimo<std::string>().getType(), 11);
    EXPECT_EQ(meta::MdRimoBinary().getType(), 36);
    EXPECT_EQ(meta::MdRimo<double>().getTypeImplementation(), kor::common::BASIC_TYPE_DOUBLE);
    // An int point's implementation type agrees with the factory's lookup of its registration
    // class name.
    EXPECT_EQ(meta::MdRimo<int>().getTypeImplementation(),
              kc::TixDataPointMetadataFactory::getTypeFromString(kc::MdBase<int>::getRegistrationClassName()));
}

TEST(MdRimo, CopiesCopyValuesAndShareTheRecord) {
    meta::MdRimo<double> original;
    original.allowedValues = {1.0};
    original.setInstanceName("inst");
    // The copy gets its own allowed values, flag and instance name; changing them leaves the
    // original untouched.
    meta::MdRimo<double> copy(original);
    copy.allowedValues.insert(2.0);
    copy.setChecked(true);
    EXPECT_EQ(original.allowedValues.size(), 1u);
    EXPECT_FALSE(original.checked);
    EXPECT_EQ(copy.getInstanceName(), "inst");

    // configRecord is a shared pointer that copies share, so a value written through the copy is
    // seen through the original.
    EXPECT_EQ(copy.configRecord, original.configRecord);
    copy.configRecord->setValue<long>("maxAge", 60);
    EXPECT_EQ(original.configRecord->getValueInternal<long>("maxAge", 0), 60);
}

TEST(MdRimo, FormulaComesFromTheRecord) {
    meta::MdRimo<double> m;
    // The formula lives in the record; until it is set, reading it throws TixPathNotFound.
    EXPECT_THROW((void)m.get_formula(), kc::TixPathNotFound);
    m.configRecord->setValue<std::string>("formula", "{a} + 1", std::make_shared<kc::MdBase<std::string>>());
    EXPECT_EQ(m.get_formula(), "{a} + 1");
}
