// The value write path: the checks, the skip flag, the branches and the
// announcements, and the write to an external target.

#include <opentelemetry/trace/provider.h>

#include "rimoTestSupport.hpp"

namespace rimotest::write {

using namespace kor::rimo;
using rimotest::RimoTest;
using Op = kor::rimo::MemoryStore::Op;

namespace {

const std::string U = "tix.rimo:/w/p";
const std::string P = "/w/p";

// Quality 0, the quality most of these writes use.
const auto q0 = TixRimoDpQuality(0);

}  // namespace

class WriteTest : public RimoTest {
protected:
    // A double point on its own metadata instance (checked limits [0, 10),
    // allowed values optional).
    std::shared_ptr<TixRimoDataPoint<double>> point(std::function<void(kor::config::classes::meta::MdRimo<double>&)> edit =
                                                         nullptr) {
        // Builds the "WriteMd" instance, lets `edit` change it before it is saved, ensures
        // "/w/other" exists, then creates the point on that instance and clears announcements and
        // logs.
        auto md = std::make_shared<kor::config::classes::meta::MdRimo<double>>();
        md->setInstanceName("WriteMd");
        md->setInstanceVersion(1);
        md->minLimit = 0.0;
        md->maxLimit = 10.0;
        md->setChecked(true);
        if (edit) edit(*md);
        kor::config::TixConfigClient::SaveOrUpdateMetadata("redis", md);
        TixRimo rimo;
        // The point that formulas of these tests name.
        if (!rimo.DataPointExists(kor::vux::Uri("/w/other"))) create<double>("/w/other", 0.0);
        auto p = rimo.CreateDataPoint<double>(kor::vux::Uri(U), "WriteMd");
        store->ClearAnnouncements();
        logs().clear();
        return p;
    }
    // A look-up through a new `TixRimo`, so the handle starts with empty caches and rereads the
    // description.
    std::shared_ptr<TixRimoDataPoint<double>> fresh() {
        TixRimo rimo;
        return rimo.GetDataPoint<double>(kor::vux::Uri(U));
    }
};

TEST_F(WriteTest, OrdinaryWriteStoresAndAnnouncesTheValue) {
    auto p = point();
    // Arguments are value, timestamp, quality and the notification flag.
    p->WriteValue(2.5, 1234, q0, false);
    auto stored = store->ReadValue(P);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->timestamp, 1234);
    EXPECT_EQ(stored->quality, 0);
    EXPECT_EQ(stored->dataType, kor::common::BASIC_TYPE_DOUBLE);
    EXPECT_EQ(stored->text, "2.5");
    // The announcement is message type 0 and carries the double's 8 native bytes, which are copied
    // back with `memcpy` and compared.
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].messageType, 0);
    EXPECT_EQ(msgs[0].timestamp, 1234);
    EXPECT_EQ(msgs[0].elementSize, 8u);
    double v;
    ASSERT_EQ(msgs[0].value.size(), sizeof v);
    std::memcpy(&v, msgs[0].value.data(), sizeof v);
    EXPECT_EQ(v, 2.5);
    // The server alias is empty here, which leaves two spaces in the message text.
    EXPECT_TRUE(logs().has(rimotest::TRACE, "Server alias is  and was overridden: 0 for data point uri: " + U));
    EXPECT_TRUE(logs().has(rimotest::TRACE, "No tracing context was created for data point uri: " + U));
}

// `function` is the method expected to throw, and it also decides whether the formula check is
// turned on for the case.
struct CheckCase {
    const char* name;
    double value;
    std::function<void(kor::config::classes::meta::MdRimo<double>&)> edit;
    const char* type;
    std::string text;
    const char* function;
};

TEST_F(WriteTest, ChecksRefuseValuesWithExactTexts) {
    const std::vector<CheckCase> cases{
        {"upper limit is exclusive", 10.0, nullptr, "kor::rimo::TixRimoDpConstraintsException",
         "The value violates the data point " + U + " constraints.", "CheckConstraints"},
        {"below the lower limit", -0.5, nullptr, "kor::rimo::TixRimoDpConstraintsException",
         "The value violates the data point " + U + " constraints.", "CheckConstraints"},
        {"not an allowed value", 3.0, [](auto& md) { md.allowedValues = {0.0, 1.0, 5.0}; }, "kor::rimo::TixRimoException",
         "Unexpected config exception occurred: The value is not one of the allowed values", "CheckConstraints"},
        {"formula with the formula check on", 1.0, [](auto& md) { RimoTest::setField(md, "formula", "{/w/other}+1"); },
         "kor::rimo::TixRimoIllegalOperationException", "", "CheckWritePermission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store and a cleared configuration give every case its own "WriteMd" and
        // "/w/other".
        store = std::make_shared<MemoryStore>();
        InstallStore(store);
        config->clear();
        auto p = point(c.edit);
        // Only the "CheckWritePermission" case enables the formula check; the other cases run with
        // it off.
        TixRimoGlobal::GetGlobalFactory().formulaCheckEnabled = std::string(c.function) == "CheckWritePermission";
        try {
            p->WriteValue(c.value, 1, q0, false);
            ADD_FAILURE() << "no exception";
        } catch (const TixRimoException& e) {
            EXPECT_EQ(e.GetTypeName(), c.type);
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(e.getTixMethodName(), c.function);
            EXPECT_EQ(e.getTixFileName(), "tixRimoDataPoint.hpp");
        }
        EXPECT_TRUE(published(P).empty());
        // A refused write adds nothing to the history; its one entry comes from the point's
        // creation.
        EXPECT_EQ(store->History(P).size(), 1u);   // only the creation's default
        TixRimoGlobal::GetGlobalFactory().formulaCheckEnabled = false;
    }
}

TEST_F(WriteTest, TextLongerThanMaxSizeIsAConstraintViolation) {
    // The maximum size is set after the first save, so the instance is saved again with it.
    auto md = saveMetadata<std::string>("ShortText");
    md->setMaxSize(4);
    kor::config::TixConfigClient::SaveOrUpdateMetadata("redis", md);
    TixRimo rimo;
    auto p = rimo.CreateDataPoint<std::string>(kor::vux::Uri("/w/text"), "ShortText");
    // Four characters pass, five are refused, and an empty string is stored with element size 0
    // and no bytes.
    p->WriteValue("abcd", 1, q0, false);
    EXPECT_THROW(p->WriteValue("abcde", 1, q0, false), TixRimoDpConstraintsException);
    p->WriteValue("", 2, q0, false);
    auto stored = store->ReadValue("/w/text");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->elementSize, 0u);
    EXPECT_EQ(stored->bytes, "");
}

// With writing disabled the write fails before any check, so the skip flag stays set, nothing is
// announced and the exception has an empty text.
TEST_F(WriteTest, WriteDisabledRefusesBeforeAnyCheckAndKeepsTheSkipFlag) {
    auto p = point();
    TixRimoGlobal::GetGlobalFactory().writeEnabled = false;
    p->skipChecksOnce = true;
    try {
        p->WriteValue(1.0, 1, q0, false);
        FAIL();
    } catch (const TixRimoWriteDisabledException& e) {
        EXPECT_EQ(std::string(e.what()), "");
        EXPECT_EQ(e.getTixMethodName(), "WriteValue");
        EXPECT_EQ(e.GetTypeName(), "kor::rimo::TixRimoWriteDisabledException");
    }
    EXPECT_TRUE(p->skipChecksOnce.load());
    EXPECT_TRUE(published(P).empty());
}

TEST_F(WriteTest, SkipFlagSkipsChecksAndQualityEvaluationOnce) {
    auto p = point([](auto& md) {
        RimoTest::setField(md, "formula", "{/w/other}");
        RimoTest::setField(md, "qualityExpression", "q > 0");
    });
    TixRimoGlobal::GetGlobalFactory().formulaCheckEnabled = true;
    p->skipChecksOnce = true;
    // The skipped write succeeds, clears the flag and announces type 0; the second write, without
    // the flag, is stopped by the formula check.
    p->WriteValue(50.0, 1, q0, false);   // outside the limits, formula point
    EXPECT_FALSE(p->skipChecksOnce.load());
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].messageType, 0);   // quality expression ignored
    EXPECT_THROW(p->WriteValue(50.0, 2, q0, false), TixRimoIllegalOperationException);
}

// An exception from the store propagates, and the skip flag stays set for the next write.
TEST_F(WriteTest, FailedStoreKeepsTheSkipFlag) {
    auto p = point();
    p->skipChecksOnce = true;
    store->FailOn(Op::WriteValue, [] { return rimotest::make<std::runtime_error>("store down"); });
    EXPECT_THROW(p->WriteValue(1.0, 1, q0, false), std::runtime_error);
    EXPECT_TRUE(p->skipChecksOnce.load());
}

TEST_F(WriteTest, QualityExpressionSelectsMessageTypeOne) {
    // With a "qualityExpression" field present, the announcement type is 1 rather than 0.
    auto p = point([](auto& md) { RimoTest::setField(md, "qualityExpression", "q > 0"); });
    p->WriteValue(1.0, 1, q0, false);
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].messageType, 1);
}

// With the formula check on and no formula field, the write only logs a DEBUG record and goes
// ahead.
TEST_F(WriteTest, FormulaCheckWithoutFormulaFieldProceeds) {
    auto p = point();
    TixRimoGlobal::GetGlobalFactory().formulaCheckEnabled = true;
    auto h = fresh();
    h->WriteValue(1.0, 1, q0, false);
    EXPECT_TRUE(logs().has(rimotest::DEBUG, "Could not obtain formula from meta data for data point uri: " + U +
                                                ". Formula is considered empty."));
    EXPECT_EQ(published(P).size(), 1u);
}

TEST_F(WriteTest, NotificationOnlyAndDescriptionFlagPublishNotifications) {
    auto p = point();
    // The first notification comes from the write's own flag; the second comes from the
    // description's `isSubscriptionNotificationOnly`, read through a fresh handle.
    p->WriteValue(1.0, 7, TixRimoDpQuality(2), true);
    p.reset();   // the next look-up makes a handle with empty caches
    editDescription(P, [](auto& info) { info.set_isSubscriptionNotificationOnly(true); });
    auto h = fresh();
    h->WriteValue(2.0, 8, q0, false);
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 2u);
    // Notifications are type 4 with a single zero byte as value and the double data type, while
    // the stored value still follows the latest write.
    for (const auto& m : msgs) {
        EXPECT_EQ(m.messageType, 4);
        EXPECT_EQ(m.value, std::string(1, '\0'));
        EXPECT_EQ(m.dataType, kor::common::BASIC_TYPE_DOUBLE);
    }
    EXPECT_EQ(msgs[0].quality, 2);
    EXPECT_EQ(store->ReadValue(P)->text, "2");
}

TEST_F(WriteTest, ActiveSpanGivesTracingContext) {
    auto p = point();
    auto parent = std::make_shared<opentelemetry::trace::NoopSpan>(
        opentelemetry::trace::SpanContext("0123456789abcdef0123456789abcdef", "0123456789abcdef"));
    {
        // The `Scope` makes `parent` the active span for this write only.
        opentelemetry::trace::Scope scope(parent);
        p->WriteValue(1.0, 1, q0, false);
    }
    auto stored = store->ReadValue(P);
    ASSERT_TRUE(stored);
    // 36 characters cover "00-" (3), the 32-character trace id and the next '-' (1).
    EXPECT_EQ(stored->tracingContext.substr(0, 36), "00-0123456789abcdef0123456789abcdef-");
    p->WriteValue(1.0, 2, q0, false);
    // With no active span, the stored tracing context is empty.
    EXPECT_EQ(store->ReadValue(P)->tracingContext, "");
}

// ------------------------------------------------------------------ external target

class ExternalTest : public WriteTest {
protected:
    // Setting the server alias "ext1" in the description and taking a fresh handle makes writes go
    // to that external target.
    std::shared_ptr<TixRimoDataPoint<double>> extPoint() {
        point();
        editDescription(P, [](auto& info) { info.set_serverAlias("ext1"); });
        auto h = fresh();
        store->ClearAnnouncements();
        logs().clear();
        return h;
    }
};

TEST_F(ExternalTest, WriteGoesToTheTargetUnderTheLock) {
    auto p = extPoint();
    p->WriteValue(3.0, 99, TixRimoDpQuality(2), false);
    EXPECT_EQ(store->RawCount("ext1", P), 1u);
    auto stored = store->ReadValue(P);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dataLocation, 1);
    EXPECT_EQ(stored->numOfSlices, 1);
    // The data location key is "ext1:" followed by the raw value's key in the target.
    EXPECT_EQ(stored->dataLocationKey.substr(0, 5), "ext1:");
    const std::string key = stored->dataLocationKey.substr(5);
    auto raw = store->ReadRaw("ext1", P, key);
    ASSERT_TRUE(raw);
    double v;
    std::memcpy(&v, raw->data(), sizeof v);
    EXPECT_EQ(v, 3.0);
    EXPECT_FALSE(store->IsLocked(P));
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].messageType, 0);
    EXPECT_EQ(msgs[0].dataType, 11);
    // The data location message gives quality 0 even though the write used quality 2.
    EXPECT_EQ(msgs[0].quality, 0);   // the data location message carries quality 0
    EXPECT_EQ(msgs[0].dataLocation, 1);
    EXPECT_EQ(msgs[0].value, stored->dataLocationKey);
    EXPECT_EQ(msgs[0].numOfSlices, 1);
    // Order: raw value, lock, expiry, data location, unlock, announcement.
    std::vector<Op> relevant;
    for (auto op : store->CallLog())
        if (op == Op::WriteRaw || op == Op::Lock || op == Op::ExpireOldRaw || op == Op::WriteDataLocation ||
            op == Op::Unlock || op == Op::Publish)
            relevant.push_back(op);
    const std::vector<Op> expected{Op::WriteRaw, Op::Lock, Op::ExpireOldRaw, Op::WriteDataLocation, Op::Unlock, Op::Publish};
    ASSERT_GE(relevant.size(), expected.size());
    // Only the last six relevant operations are compared, because point creation may log some
    // before them.
    EXPECT_EQ(std::vector<Op>(relevant.end() - 6, relevant.end()), expected);
    // A second write gets a new key; the superseded raw value expires.
    p->WriteValue(3.0, 100, q0, false);
    EXPECT_NE(store->ReadValue(P)->dataLocationKey, stored->dataLocationKey);
    EXPECT_EQ(store->RawCount("ext1", P), 1u);
}

// A notification keeps the metadata's data type and the written quality, unlike the data location
// message.
TEST_F(ExternalTest, NotificationCarriesMetadataTypeAndQuality) {
    auto p = extPoint();
    p->WriteValue(3.0, 5, TixRimoDpQuality(2), true);
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].messageType, 4);
    EXPECT_EQ(msgs[0].dataType, kor::common::BASIC_TYPE_DOUBLE);
    EXPECT_EQ(msgs[0].quality, 2);
    EXPECT_EQ(msgs[0].dataLocation, 1);
}

TEST_F(ExternalTest, UnlockFalseWarnsAndStillAnnounces) {
    auto p = extPoint();
    store->UnlockReturnsFalse();
    p->WriteValue(3.0, 5, q0, false);
    // A false unlock only logs a warning whose id starts with "lock-"; the announcement still
    // follows.
    EXPECT_TRUE(logs().hasContaining(rimotest::WARN, "Unlocking  for data point uri: " + U + " failed with lock id:lock-"));
    EXPECT_EQ(published(P).size(), 1u);
}

TEST_F(ExternalTest, FailureUnderTheLockReleasesItOnce) {
    struct Case {
        const char* name;
        Op op;
        int unlocks;
    };
    // Each failure propagates unchanged and releases the lock exactly once; for the announcement,
    // the unlock has already run before `Publish`, so the count is still one.
    for (const Case& c : {Case{"data location write", Op::WriteDataLocation, 1}, Case{"expiry", Op::ExpireOldRaw, 1},
                          Case{"announcement", Op::Publish, 1}}) {
        SCOPED_TRACE(c.name);
        auto p = extPoint();
        // Unlocks are counted relative to this point, since `extPoint()` runs once per case on the
        // same store.
        const int before = store->Calls(Op::Unlock);
        store->FailOn(c.op, [] { return rimotest::make<std::runtime_error>("injected"); });
        try {
            p->WriteValue(3.0, 5, q0, false);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "injected");
        }
        EXPECT_EQ(store->Calls(Op::Unlock) - before, c.unlocks);
        EXPECT_FALSE(store->IsLocked(P));
        store->ClearFailures();
    }
}

TEST_F(ExternalTest, LockTimeOutFailsTheWriteWithoutDataLocation) {
    auto p = extPoint();
    const auto before = store->History(P).size();
    // When locking fails, nothing is written to the history, nothing is announced and no unlock is
    // attempted.
    store->FailOn(Op::Lock, [] { return rimotest::make<kor::vux::TimeoutException>("lock time-out"); });
    EXPECT_THROW(p->WriteValue(3.0, 5, q0, false), kor::vux::TimeoutException);
    EXPECT_EQ(store->History(P).size(), before);
    EXPECT_TRUE(published(P).empty());
    EXPECT_EQ(store->Calls(Op::Unlock), 0);
}

// `HoldLock` keeps "/x" taken, so `Lock` waits its 100 ms and then throws; another path locks at
// once, and `Unlock` succeeds only with the id `Lock` returned.
TEST(MemoryStoreLock, HeldLockTimesOutAndNeverReturnsAnId) {
    MemoryStore s;
    s.HoldLock("/x");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(s.Lock("/x", std::chrono::milliseconds(100), std::chrono::seconds(30)), kor::vux::TimeoutException);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    auto id = s.Lock("/y", std::chrono::milliseconds(100), std::chrono::seconds(30));
    EXPECT_TRUE(s.IsLocked("/y"));
    EXPECT_FALSE(s.Unlock("/y", "someone else"));
    EXPECT_TRUE(s.Unlock("/y", id));
}

// The metadata is cached but the description read comes back empty, so the write fails with
// `TixRimoDpUndefinedException` and nothing is announced.
TEST_F(WriteTest, VanishedDescriptionFailsTheWriteInsteadOfCrashing) {
    point();
    auto h = fresh();
    h->GetMetadata();   // metadata cached; the description is not
    config->injectFault(kor::config::TixConfigOperation::RetrieveConfig, kor::config::TixConfigFault::Empty);
    try {
        h->WriteValue(1.0, 1, q0, false);
        FAIL();
    } catch (const TixRimoDpUndefinedException& e) {
        EXPECT_EQ(std::string(e.what()), "The data point " + U + " with this name does not exist.");
    }
    EXPECT_TRUE(published(P).empty());
}

}  // namespace rimotest::write
