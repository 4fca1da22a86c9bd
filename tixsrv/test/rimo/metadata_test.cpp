// The metadata switch.

#include "rimoTestSupport.hpp"

namespace rimotest::metadata {

using namespace kor::rimo;
using rimotest::RimoTest;
using kor::config::TixConfigFault;
using kor::config::TixConfigOperation;

namespace {
// `U` is the point's full URI, which announcements and error texts quote; `P` is its path, which
// `descriptionUri` and the injected faults' match strings use.
const std::string U = "tix.rimo:/m/p";
const std::string P = "/m/p";
}  // namespace

class MetadataTest : public RimoTest {
protected:
    // The point is created from a value, which leaves its description naming "ConfDoubleStd" as
    // the later expectations show; announcements and logs are then cleared so a test sees only
    // what its own `SetMetadata` produces.
    std::shared_ptr<TixRimoDataPoint<double>> point() {
        auto p = create<double>(U, 1.0);
        store->ClearAnnouncements();
        logs().clear();
        return p;
    }
    // A fresh handle (empty caches) of the point.
    std::shared_ptr<TixRimoDataPoint<double>> freshPoint() {
        TixRimo rimo;
        return rimo.GetDataPoint<double>(kor::vux::Uri(U));
    }
    std::string describedName() {
        auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
            descriptionUri(P), -1);
        return info ? info->get_metaDataInstanceName() : std::string("<none>");
    }
};

TEST_F(MetadataTest, SwitchToAnotherInstanceUpdatesDescriptionAnnouncesAndCaches) {
    auto p = point();
    // The instance must exist in the configuration service before the point can be switched to it.
    auto md = saveMetadata<double>("WithMaxAge");
    p->SetMetadata("WithMaxAge");
    EXPECT_EQ(describedName(), "WithMaxAge");
    // Metadata changes are announced on channel "rimo:ch:2"; the text before the first space is
    // skipped and the rest compared, here the instance name followed by the URI.
    auto msgs = channelMessages(2);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].substr(msgs[0].find(' ') + 1), "WithMaxAge " + U);
    auto cached = p->GetMetadata();
    EXPECT_EQ(cached->getInstanceName(), "WithMaxAge");
    EXPECT_TRUE(cached->isChecked());
}

TEST_F(MetadataTest, SwitchToTheSameInstanceAnnouncesTheNameOnly) {
    auto p = point();
    auto before = p->GetMetadata();
    // Counts are reset after `point()` so that only calls made by `SetMetadata` are counted.
    config->resetCallCounts();
    p->SetMetadata("ConfDoubleStd");
    EXPECT_EQ(config->callCount(TixConfigOperation::UpdateConfig), 0u);
    auto msgs = channelMessages(2);
    ASSERT_EQ(msgs.size(), 1u);
    // For the instance the point already names, the announcement carries the name alone, without
    // the URI.
    EXPECT_EQ(msgs[0].substr(msgs[0].find(' ') + 1), "ConfDoubleStd");
    // The description is not updated, yet the cached metadata is replaced by a new object.
    EXPECT_NE(p->GetMetadata().get(), before.get());
    EXPECT_TRUE(p->GetMetadata()->isChecked());
}

TEST_F(MetadataTest, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string instance;
        const char* type;
        std::string text;
    };
    // Each case gives a set-up step, the instance to switch to, the expected exception type name
    // and the `what()` text; a trailing '*' turns the text into a prefix, since the config error's
    // own message follows "What:". An empty answer from the service is refused with the same text
    // as an instance of another class.
    const std::vector<Case> cases{
        {"instance of another class", [this] { saveMetadata<bool>("BoolMd"); }, "BoolMd", "kor::rimo::TixRimoException",
         "Invalid meta data type for uri: " + U},
        {"instance unknown to the service", [] {}, "Unknown", "kor::rimo::TixRimoException",
         "Unexpected config exception occurred while retrieving meta data for Unknown What:*"},
        {"service returns nothing",
         [this] { config->injectFault(TixConfigOperation::RetrieveMetadata, TixConfigFault::Empty, 1, "X1"); }, "X1",
         "kor::rimo::TixRimoException", "Invalid meta data type for uri: " + U},
        {"service time-out",
         [this] { config->injectFault(TixConfigOperation::RetrieveMetadata, TixConfigFault::Timeout, 1, "X2"); }, "X2",
         "kor::rimo::TixRimoTimeoutException",
         "Timeout while trying to connect to config server and retrieving meta data for X2 .Check the config service settings"},
        {"formula naming the point", [this] { saveMetadata<double>("SelfRef", "{/m/p}"); }, "SelfRef",
         "kor::rimo::TixRimoCyclicDependencyException",
         "The data point " + U + " formula expression contains references to the same data point."},
    };
    // One point and one cached metadata object serve every case, so each case also shows that the
    // refusals before it left the state untouched.
    auto p = point();
    auto before = p->GetMetadata();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            p->SetMetadata(c.instance);
            ADD_FAILURE();
        } catch (const TixRimoException& e) {
            EXPECT_EQ(e.GetTypeName(), c.type);
            const std::string what = e.what();
            // Prefix match: for "…Unknown What:*" only the characters before the '*' are compared
            // with the start of `what`.
            if (c.text.back() == '*')
                EXPECT_EQ(what.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1));
            else
                EXPECT_EQ(what, c.text);
        }
        // After a refusal, the cached object, the stored description and the channel are all
        // unchanged.
        EXPECT_EQ(p->GetMetadata().get(), before.get());
        EXPECT_EQ(describedName(), "ConfDoubleStd");
        EXPECT_TRUE(channelMessages(2).empty());
        // Faults are cleared so that a fault from one case, for example one matching "X1", cannot
        // reach the next.
        config->clearFaults();
    }
    // Logs are not cleared between cases, so this checks that at least one refusal logged the type
    // error at ERROR level.
    EXPECT_TRUE(logs().has(rimotest::ERROR, "Invalid meta data type for uri: " + U));
}

// When `UpdateConfig` reports `PathNotFound`, the description is saved anew; it still carries the
// new instance name and has its "uri" field set to the point's URI.
TEST_F(MetadataTest, MissingDescriptionIsSavedAnewKeepingTheInstanceName) {
    auto p = point();
    saveMetadata<double>("Other");
    config->injectFault(TixConfigOperation::UpdateConfig, TixConfigFault::PathNotFound);
    p->SetMetadata("Other");
    EXPECT_EQ(describedName(), "Other");
    auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
        descriptionUri(P), -1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getValueInternal<std::string>("uri", ""), U);
    EXPECT_TRUE(logs().has(rimotest::TRACE, "Updating config for data point uri: " + U + " failed. Saving new config data"));
}

// A time-out while updating the description is rethrown as `TixRimoTimeoutException` with the
// "retrieving/updating configuration" text, and the point's cached metadata stays on the old
// instance.
TEST_F(MetadataTest, DescriptionUpdateTimeOutIsTranslated) {
    auto p = point();
    saveMetadata<double>("Other");
    config->injectFault(TixConfigOperation::UpdateConfig, TixConfigFault::Timeout);
    try {
        p->SetMetadata("Other");
        FAIL();
    } catch (const TixRimoTimeoutException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Timeout while trying to connect to config server and retrieving/updating configuration for " + U +
                      " .Check the config service settings");
    }
    EXPECT_EQ(p->GetMetadata()->getInstanceName(), "ConfDoubleStd");
}

// `saveMetadata` without a formula and without `withFormulaField` stores no formula field at all,
// so the cyclic check is skipped with a DEBUG record and the switch goes ahead.
TEST_F(MetadataTest, InstanceWithoutFormulaFieldSwitchesAfterADebugRecord) {
    auto p = point();
    saveMetadata<double>("Plain");
    p->SetMetadata("Plain");
    EXPECT_TRUE(logs().has(rimotest::DEBUG,
                           "Data point uri:" + U + " does not have formula. Skipping checking cyclic dependency."));
    EXPECT_EQ(describedName(), "Plain");
}

TEST_F(MetadataTest, EmptyAnswersOfTheServiceCountAsMissing) {
    struct Fault {
        TixConfigOperation op;
        TixConfigFault fault;
        int count;
        std::string match;
    };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::string instance;
        bool savedAnew;  // the description was saved anew rather than updated
    };
    // As the expectations show, a count of 1 fails only the first matching read, the one of the
    // present description; a count of 2 also fails the second, the read before the update, which
    // forces a new description to be saved.
    const std::vector<Case> cases{
        // The present metadata cannot be read: the switch counts as a change,
        // even to the instance the point already names.
        {"no present description", {{TixConfigOperation::RetrieveConfig, TixConfigFault::Empty, 1, P}},
         "ConfDoubleStd", false},
        {"present description of another class",
         {{TixConfigOperation::RetrieveConfig, TixConfigFault::WrongClass, 1, P}}, "ConfDoubleStd", false},
        {"no present metadata", {{TixConfigOperation::RetrieveMetadata, TixConfigFault::Empty, 1, "ConfDoubleStd"}},
         "Other", false},
        // No description to update: a new one is saved.
        {"no description to update", {{TixConfigOperation::RetrieveConfig, TixConfigFault::Empty, 2, P}}, "Other",
         true},
        {"description to update of another class",
         {{TixConfigOperation::RetrieveConfig, TixConfigFault::WrongClass, 2, P}}, "Other", true},
        // ... and without the text metadata instance for its "uri" field.
        {"no text metadata for the new description",
         {{TixConfigOperation::RetrieveConfig, TixConfigFault::Empty, 2, P},
          {TixConfigOperation::RetrieveMetadata, TixConfigFault::Empty, 1, "ConfStringStd"}},
         "Other", true},
    };
    // The point and the target instance are made once; each case resets the description itself.
    create<double>(U, 1.0);
    saveMetadata<double>("Other");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A point whose description names the default instance, its
        // metadata already cached in the handle.
        editDescription(P, [](auto& info) { info.set_metaDataInstanceName("ConfDoubleStd"); });
        auto p = freshPoint();
        // Caching the metadata before the faults are injected makes the faults hit only the reads
        // done by `SetMetadata`.
        p->GetMetadata();
        store->ClearAnnouncements();
        logs().clear();
        for (const auto& f : c.faults) config->injectFault(f.op, f.fault, f.count, f.match);

        p->SetMetadata(c.instance);

        // Every case counts as a change, even the first two, which switch to the instance already
        // named.
        EXPECT_TRUE(logs().has(rimotest::TRACE, "Metadata instance name changed for data point uri:" + U));
        EXPECT_EQ(logs().has(rimotest::TRACE, "Updating config for data point uri: " + U +
                                                  " failed. Saving new config data"),
                  c.savedAnew);
        EXPECT_EQ(describedName(), c.instance);
        auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
            descriptionUri(P), -1);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->getValueInternal<std::string>("uri", ""), U);
        const auto msgs = channelMessages(2);
        ASSERT_EQ(msgs.size(), 1u);
        // Each case gets the full announcement, name plus URI, unlike the name-only message of an
        // unchanged switch.
        EXPECT_EQ(msgs[0].substr(msgs[0].find(' ') + 1), c.instance + " " + U);
        EXPECT_EQ(p->GetMetadata()->getInstanceName(), c.instance);
        config->clearFaults();
    }
}

}  // namespace rimotest::metadata
