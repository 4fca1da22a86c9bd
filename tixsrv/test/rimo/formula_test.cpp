// Formula normalisation and the refusal of cyclic dependencies.

#include "rimoTestSupport.hpp"

namespace rimotest::formula {

using namespace kor::rimo;
using rimotest::RimoTest;
using kor::config::TixConfigFault;
using kor::config::TixConfigOperation;

class FormulaTest : public RimoTest {
protected:
    // A double point "path" whose metadata instance "md<path>" carries formula.
    // The formula is stored after the creation, so dependencies may be
    // points that do not exist (yet).
    void pointWithFormula(const std::string& path, const std::string& formula) {
        const std::string name = "md" + path;
        saveMetadata<double>(name, "", true);
        TixRimo rimo;
        rimo.CreateDataPoint<double>(kor::vux::Uri("tix.rimo:" + path), name);
        saveMetadata<double>(name, formula, true);
    }
    // Tries to create "path" with formula; returns the exception's class
    // name, or "" when the creation succeeded. The refusal's recorded source
    // is kept in `thrownIn` ("<file> <function>").
    std::string tryCreate(const std::string& path, const std::string& formula, std::string* what = nullptr) {
        const std::string name = "md" + path;
        saveMetadata<double>(name, formula, true);
        TixRimo rimo;
        thrownIn.clear();
        try {
            rimo.CreateDataPoint<double>(kor::vux::Uri("tix.rimo:" + path), name);
            return "";
        } catch (const kor::error::TixException& e) {
            if (what) *what = e.what();
            thrownIn = e.getTixFileName() + " " + e.getTixMethodName();
            return e.GetTypeName();
        }
    }

    // Where every refusal of the cycle check says it was raised, whichever
    // level of the walk raised it.
    static constexpr const char* kCycleCheck = "tixRimoUtil.hpp DetectCyclicDependencies";
    std::string thrownIn;
};

TEST_F(FormulaTest, DirectSelfReferenceIsRefusedBeforeAnyLookUp) {
    std::string what;
    config->resetCallCounts();
    EXPECT_EQ(tryCreate("/f/a", "{/f/missing} + {/f/a}", &what), "kor::rimo::TixRimoCyclicDependencyException");
    EXPECT_EQ(what, "The data point tix.rimo:/f/a formula expression contains references to the same data point.");
    EXPECT_EQ(thrownIn, kCycleCheck);
    EXPECT_TRUE(logs().has(rimotest::ERROR, "Data point: tix.rimo:/f/a contains cyclic dependencies in formula "));
    EXPECT_FALSE(described("/f/a"));
    EXPECT_FALSE(store->PointExists("/f/a"));
}

TEST_F(FormulaTest, IndirectReferenceIsRefusedWithTheRootUri) {
    pointWithFormula("/f/b", "{/f/a} * 2");   // b names a, which does not exist yet as a point
    std::string what;
    EXPECT_EQ(tryCreate("/f/a", "{/f/b} + 1", &what), "kor::rimo::TixRimoCyclicDependencyException");
    EXPECT_EQ(what, "The data point tix.rimo:/f/a formula expression contains references to the same data point.");
    EXPECT_EQ(thrownIn, kCycleCheck);
    EXPECT_FALSE(described("/f/a"));
}

TEST_F(FormulaTest, LoopThatAvoidsTheRootEnds) {
    // b -> c -> b, and the new point a names b: the walk must end, and a is
    // accepted because no path leads back to a.
    pointWithFormula("/f/c", "{/f/d}");
    pointWithFormula("/f/d", "{/f/c}");
    pointWithFormula("/f/b", "{/f/c}");
    EXPECT_EQ(tryCreate("/f/a", "{/f/b}"), "");
    EXPECT_TRUE(described("/f/a"));
}

TEST_F(FormulaTest, ChainWithoutFormulaIsAccepted) {
    pointWithFormula("/f/c", "");
    pointWithFormula("/f/b", "{/f/c}");
    EXPECT_EQ(tryCreate("/f/a", "{/f/b}"), "");
}

TEST_F(FormulaTest, MissingDependencyIsUndefinedWithItsConfigurationUri) {
    std::string what;
    EXPECT_EQ(tryCreate("/f/a", "{/f/nothing}", &what), "kor::rimo::TixRimoDpUndefinedException");
    EXPECT_EQ(what, "The data point tix.config://redis/rimo/datapoints/f/nothing with this name does not exist.");
    EXPECT_EQ(thrownIn, kCycleCheck);
    EXPECT_TRUE(logs().has(rimotest::DEBUG,
                           "Data point uri:tix.config://redis/rimo/datapoints/f/nothing does not have configuration."));
}

TEST_F(FormulaTest, EmptyOrForeignDescriptionOfADependencyIsUndefined) {
    // b exists with a description; the service answers its look-up with
    // nothing, or with a record of another class: no description to use.
    pointWithFormula("/f/b", "");
    for (const auto fault : {TixConfigFault::Empty, TixConfigFault::WrongClass}) {
        SCOPED_TRACE(static_cast<int>(fault));
        logs().clear();
        config->injectFault(TixConfigOperation::RetrieveConfig, fault, 1, "/f/b");
        std::string what;
        EXPECT_EQ(tryCreate("/f/a", "{/f/b}", &what), "kor::rimo::TixRimoDpUndefinedException");
        EXPECT_EQ(what, "The data point tix.config://redis/rimo/datapoints/f/b with this name does not exist.");
        EXPECT_EQ(thrownIn, kCycleCheck);
        EXPECT_TRUE(logs().has(rimotest::DEBUG,
                               "Data point uri:tix.config://redis/rimo/datapoints/f/b does not have configuration."));
        EXPECT_FALSE(described("/f/a"));
        config->clearFaults();
    }
}

TEST_F(FormulaTest, EmptyOrForeignMetadataOfADependencyIsNotFollowed) {
    // b's formula names the root, but b's metadata comes back empty or of no
    // metadata class: b is skipped without a record and the root accepted.
    int n = 0;
    for (const auto fault : {TixConfigFault::Empty, TixConfigFault::WrongClass}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const std::string root = "/f/a" + std::to_string(n);
        const std::string dep = "/f/b" + std::to_string(n++);
        pointWithFormula(dep, "{" + root + "}");
        logs().clear();
        config->injectFault(TixConfigOperation::RetrieveMetadata, fault, 1, "md" + dep);
        EXPECT_EQ(tryCreate(root, "{" + dep + "}"), "") << thrownIn;
        EXPECT_TRUE(described(root));
        EXPECT_FALSE(logs().hasContaining(rimotest::DEBUG, dep + " does not have"));
        config->clearFaults();
    }
}

TEST_F(FormulaTest, DependencyLookUpFailuresAreTranslated) {
    pointWithFormula("/f/b", "");
    struct Case {
        TixConfigFault fault;
        const char* type;
        std::string text;
    };
    for (const auto& c :
         {Case{TixConfigFault::ConfigError, "kor::rimo::TixRimoException", "Unexpected config exception occurred: "},
          Case{TixConfigFault::Timeout, "kor::rimo::TixRimoTimeoutException",
               "Timeout while trying to connect to config server and retrieving data point info for tix.rimo:/f/b "
               ".Check the config service settings"}}) {
        config->injectFault(TixConfigOperation::RetrieveConfig, c.fault, 1, "/f/b");
        std::string what;
        EXPECT_EQ(tryCreate("/f/a", "{/f/b}", &what), c.type);
        EXPECT_EQ(what.substr(0, c.text.size()), c.text);
        EXPECT_EQ(thrownIn, kCycleCheck);
        config->clearFaults();
    }
}

TEST_F(FormulaTest, DependencyOfAnotherTypeOrWithoutFormulaIsNotFollowed) {
    // b is an int point whose formula names a: not followed from a double root.
    saveMetadata<int>("mdInt", "", true);
    TixRimo rimo;
    rimo.CreateDataPoint<int>(kor::vux::Uri("tix.rimo:/f/b"), "mdInt");
    saveMetadata<int>("mdInt", "{/f/a}");
    // c has a description and metadata without a formula field.
    saveMetadata<double>("mdPlain");
    rimo.CreateDataPoint<double>(kor::vux::Uri("tix.rimo:/f/c"), "mdPlain");
    EXPECT_EQ(tryCreate("/f/a", "{/f/b} + {/f/c}"), "");
    EXPECT_TRUE(logs().has(rimotest::DEBUG,
                           "Data point uri:tix.rimo:/f/c does not have formula. Skipping checking cyclic dependency."));
}

TEST_F(FormulaTest, NormalisationLowersNamesAndTheStoredTextIsCheckedToo) {
    // "/F/A" is another point (the store is case-sensitive) with no formula;
    // the formula as read passes, the normalised one names the root itself.
    pointWithFormula("/F/A", "");
    std::string what;
    EXPECT_EQ(tryCreate("/f/a", "{/F/A} + 1", &what), "kor::rimo::TixRimoCyclicDependencyException");
    EXPECT_EQ(thrownIn, kCycleCheck);

    auto md = std::make_shared<kor::config::classes::meta::MdRimo<double>>();
    setField(*md, "formula", "{/X/Y} + {/Z}*2");
    TixRimoUtil::NormalizeFormula<double>(*md);
    EXPECT_EQ(md->get_formula(), "{/x/y} + {/z}*2");
    // Metadata without a formula field is left alone.
    kor::config::classes::meta::MdRimo<double> none;
    TixRimoUtil::NormalizeFormula<double>(none);
    EXPECT_THROW(none.get_formula(), kor::config::TixPathNotFound);
}

TEST_F(FormulaTest, MalformedNamesNeverBecomeKeys) {
    for (const std::string& bad : std::vector<std::string>{"{../etc}", "{/a//b}", "{/a b}", "{}", "{/a/./b}", "{" + std::string(600, 'x') + "}",
                                  "{/a\nb}"}) {
        SCOPED_TRACE(bad);
        config->resetCallCounts();
        std::string what;
        EXPECT_EQ(tryCreate("/f/a", bad, &what), "kor::rimo::TixRimoException");
        EXPECT_EQ(what.substr(0, 36), "Invalid data point name in formula: ");
        EXPECT_EQ(config->callCount(TixConfigOperation::RetrieveConfig), 0u);
    }
}

}  // namespace rimotest::formula
