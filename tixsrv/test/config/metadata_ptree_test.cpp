// Property-tree form of scalar metadata.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <kor/config/TixConfig.hpp>

namespace kc = kor::config;
namespace meta = kor::config::classes::meta;
using boost::property_tree::ptree;

namespace {

// The typed children only: the base's children are the library's.
std::vector<std::string> TypedKeys(const ptree& tree) {
    // Keys come back in the tree's own order, so the tests that use this also fix the order in
    // which the writer emits them; base children such as className or maxSize are dropped.
    static const std::set<std::string> typed{"defaultValue", "maxLimit", "minLimit", "allowedValues", "checked"};
    std::vector<std::string> keys;
    for (const auto& child : tree) {
        if (typed.count(child.first)) keys.push_back(child.first);
    }
    return keys;
}

// A locale whose numbers group thousands, to show the form does not use it.
struct GroupingNumpunct : std::numpunct<char> {
    // With grouping "\3" and ',' a locale-aware stream would write 1234.5 as "1,234#5"; the '#'
    // decimal point makes any use of this facet plain in the text.
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_decimal_point() const override { return '#'; }
};

// Installs a global locale for one scope and restores the previous one on destruction, so the
// grouping locale cannot leak into later tests.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

}  // namespace

// Unchecked metadata with no allowed values emits defaultValue as its only typed child, while
// className is still written.
TEST(MetadataPtree, UncheckedWithoutAllowedValuesWritesOnlyTheDefault) {
    meta::MdRimo<int> m;
    m.defaultValue = 7;
    const auto tree = m.get_property_tree();
    EXPECT_EQ(TypedKeys(tree), std::vector<std::string>{"defaultValue"});
    EXPECT_EQ(tree.get<std::string>("defaultValue"), "7");
    EXPECT_EQ(tree.get<std::string>("className"), "MdRimo");
}

TEST(MetadataPtree, CheckedIntWithAllowedValuesRoundTrips) {
    meta::MdRimo<int> m;
    m.setChecked(true);
    m.minLimit = 0;
    m.maxLimit = 10;
    m.allowedValues = {3, 1, 2};
    const auto tree = m.get_property_tree();
    // The writer's typed order is defaultValue, maxLimit, minLimit, allowedValues, checked.
    EXPECT_EQ(TypedKeys(tree),
              (std::vector<std::string>{"defaultValue", "maxLimit", "minLimit", "allowedValues", "checked"}));
    EXPECT_EQ(tree.get<std::string>("maxLimit"), "10");
    EXPECT_EQ(tree.get<std::string>("minLimit"), "0");
    // allowedValues is a set, so elements are written sorted: inserted as {3, 1, 2}, they come out
    // as value0=1, value1=2, value2=3.
    EXPECT_EQ(tree.get<std::string>("allowedValues.value0"), "1");
    EXPECT_EQ(tree.get<std::string>("allowedValues.value1"), "2");
    EXPECT_EQ(tree.get<std::string>("allowedValues.value2"), "3");
    EXPECT_EQ(tree.get<std::string>("checked"), "true");

    meta::MdRimo<int> back;
    back.from_ptree(tree);
    EXPECT_EQ(back.minLimit, 0);
    EXPECT_EQ(back.maxLimit, 10);
    EXPECT_EQ(back.allowedValues, (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(back.checked);
}

TEST(MetadataPtree, ReaderEdgeCases) {
    {
        // A limit that is not the type's extreme switches the check on.
        ptree tree;
        // Only maxLimit is given; 5 differs from the int maximum, so the reader turns checked on
        // by itself.
        tree.put("maxLimit", "5");
        meta::MdRimo<int> m;
        m.from_ptree(tree);
        EXPECT_TRUE(m.checked);
        EXPECT_EQ(m.maxLimit, 5);
    }
    {
        meta::MdRimo<double> m;
        // An empty tree leaves every field at its default.
        m.from_ptree(ptree());
        EXPECT_FALSE(m.checked);
        EXPECT_EQ(m.defaultValue, 0.0);
    }
    {
        // Junk default: zero without an error; junk limit: bad data.
        ptree tree;
        // A default that does not parse is read as 0 and replaces the 9 set before, but a limit
        // that does not parse throws.
        tree.put("defaultValue", "abc");
        meta::MdRimo<int> m;
        m.defaultValue = 9;
        m.from_ptree(tree);
        EXPECT_EQ(m.defaultValue, 0);
        tree.put("maxLimit", "abc");
        EXPECT_THROW(m.from_ptree(tree), boost::property_tree::ptree_bad_data);
    }
    {
        // Allowed values stop at the first gap and are added to those present.
        ptree tree;
        // value1 is missing, so reading stops after value0 and value2 is ignored; the 4 is merged
        // with the 9 already present.
        tree.put("allowedValues.value0", "4");
        tree.put("allowedValues.value2", "6");
        meta::MdRimo<int> m;
        m.allowedValues = {9};
        m.from_ptree(tree);
        EXPECT_EQ(m.allowedValues, (std::set<int>{4, 9}));
    }
    {
        // "1" and "0" read as the flag as well; white space around numbers.
        ptree tree;
        // The flag also accepts "1", and spaces around a number are skipped.
        tree.put("checked", "1");
        tree.put("minLimit", " 3 ");
        meta::MdRimo<long> m;
        m.from_ptree(tree);
        EXPECT_TRUE(m.checked);
        EXPECT_EQ(m.minLimit, 3);
    }
}

TEST(MetadataPtree, FloatingDigitsAndNaN) {
    meta::MdRimo<double> d;
    d.defaultValue = 0.1;
    // Doubles are written with 17 significant digits and floats with 9, enough to read back the
    // exact value.
    EXPECT_EQ(d.get_property_tree().get<std::string>("defaultValue"), "0.10000000000000001");
    meta::MdRimo<float> f;
    f.defaultValue = 0.1f;
    EXPECT_EQ(f.get_property_tree().get<std::string>("defaultValue"), "0.100000001");

    // A NaN limit counts as not extreme.
    meta::MdRimo<double> n;
    // NaN is neither equal to nor below the type's lowest value, so even an empty tree leaves this
    // metadata checked.
    n.minLimit = std::nan("");
    n.from_ptree(ptree());
    EXPECT_TRUE(n.checked);
}

TEST(MetadataPtree, NaNIsRefusedAsAnAllowedValue) {
    ptree tree;
    tree.put("allowedValues.value0", "1");
    tree.put("allowedValues.value1", "nan");
    meta::MdRimo<double> m;
    // The loop shows that whatever the throw left in allowedValues holds no NaN.
    EXPECT_THROW(m.from_ptree(tree), boost::property_tree::ptree_bad_data);
    for (double v : m.allowedValues) {
        EXPECT_FALSE(std::isnan(v));
    }
}

TEST(MetadataPtree, NumbersUseTheClassicLocaleWhateverTheGlobalOne) {
    const GlobalLocale global(std::locale(std::locale::classic(), new GroupingNumpunct));
    ptree plain;
    plain.put("x", 1234.5);
    // ptree's own put follows the global locale, so this proves the facet is active; without it
    // the checks below would pass trivially.
    ASSERT_NE(plain.get<std::string>("x"), "1234.5") << "the global locale is not in effect";
    meta::MdRimo<double> m;
    m.setChecked(true);
    m.minLimit = 1234.5;
    m.maxLimit = 1e6;
    m.defaultValue = 2000000;
    const auto tree = m.get_property_tree();
    EXPECT_EQ(tree.get<std::string>("minLimit"), "1234.5");
    // 1e6 is written in fixed form, "1000000", with no exponent or separators.
    EXPECT_EQ(tree.get<std::string>("maxLimit"), "1000000");
    // maxSize is written as well, here its default of 1024 * 1024.
    EXPECT_EQ(tree.get<std::string>("maxSize"), "1048576");
    meta::MdRimo<double> back;
    back.from_ptree(tree);
    EXPECT_EQ(back.minLimit, 1234.5);
    EXPECT_EQ(back.maxLimit, 1e6);
    EXPECT_EQ(back.defaultValue, 2000000.0);
}

TEST(MetadataPtree, TextAndVectorFormsRoundTrip) {
    meta::MdRimo<std::string> s;
    // The '.' is ptree's path separator; the round trip shows that such a text stays one value.
    s.defaultValue = "a.b";
    s.allowedValues = {"a.b", "c"};
    s.setChecked(true);
    meta::MdRimo<std::string> back;
    back.from_ptree(s.get_property_tree());
    EXPECT_EQ(back.defaultValue, "a.b");
    EXPECT_EQ(back.allowedValues, s.allowedValues);
    EXPECT_TRUE(back.checked);

    // Array metadata round-trips its maxSize and checked flag.
    meta::MdRimoArray<int> v;
    v.maxSize = 5;
    v.setChecked(true);
    meta::MdRimoArray<int> vback;
    vback.from_ptree(v.get_property_tree());
    EXPECT_EQ(vback.maxSize, 5u);
    EXPECT_TRUE(vback.checked);
}
