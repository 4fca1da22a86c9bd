// Point creation, its rollback, and relative keys.

#include "rimoTestSupport.hpp"

namespace rimotest::create {

using namespace kor::rimo;
using rimotest::RimoTest;
using Op = kor::rimo::MemoryStore::Op;
using kor::config::TixConfigFault;
using kor::config::TixConfigOperation;

namespace {
// U and P name the same point: U is the full URI with the tix.rimo scheme that creation takes, and
// P is the bare path that the store, described() and descriptionUri() take.
const std::string U = "tix.rimo:/c/p";
const std::string P = "/c/p";
}  // namespace

// Adds nothing to RimoTest. Every test here uses the store, config, logs and create/described
// helpers it inherits.
class CreateTest : public RimoTest {};

TEST_F(CreateTest, ByValueWritesDefaultThenValueAndAnnounces) {
    auto p = create<int>(U, 42);
    ASSERT_TRUE(p);
    EXPECT_TRUE(described(P));
    TixRimo rimo;
    EXPECT_TRUE(rimo.DataPointExists(kor::vux::Uri(U)));
    // Creation by value writes the point's default before the requested value. The history
    // therefore holds two entries in write order: "0" at quality 2, then "42" at quality 0. The
    // timestamps must not decrease between them.
    auto history = store->History(P);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].quality, 2);
    EXPECT_EQ(history[0].text, "0");
    EXPECT_EQ(history[1].quality, 0);
    EXPECT_EQ(history[1].text, "42");
    EXPECT_LE(history[0].timestamp, history[1].timestamp);
    auto msgs = published(P);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].messageType, 4);
    EXPECT_EQ(msgs[1].messageType, 4);
    // Channel 1 carries one creation message. Only the text after its first space is compared with
    // U, so whatever precedes that space is not checked.
    auto created = channelMessages(1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].substr(created[0].find(' ') + 1), U);
    // The creation message comes after the default value and before the given value.
    auto all = store->Announcements();
    // Three announcements in all: the two value publications on the point plus the creation
    // message. Index 1 is the creation message, on the same channel that channelMessages(1) reads.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].channel, "rimo:ch:1");
    // The description names the default instance.
    auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
        descriptionUri(P), -1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_metaDataInstanceName(), "ConfIntStd");
}

// Each basic type starts from a non-trivial default, including a 100000-character string, and is
// then overwritten. A NaN double is stored as the text "nan".
TEST_F(CreateTest, EveryPointTypeCanBeCreatedAndWritten) {
    create<int>("/c/i", -1)->WriteValue(7, 1, TixRimoDpQuality(0), false);
    create<double>("/c/d", -1.5)->WriteValue(std::numeric_limits<double>::quiet_NaN(), 1, TixRimoDpQuality(0), false);
    create<float>("/c/f", 2.5f)->WriteValue(3.5f, 1, TixRimoDpQuality(0), false);
    create<bool>("/c/b", true)->WriteValue(false, 1, TixRimoDpQuality(0), false);
    create<std::string>("/c/s", std::string(100000, 'x'))->WriteValue("done", 1, TixRimoDpQuality(0), false);
    EXPECT_EQ(store->ReadValue("/c/i")->text, "7");
    EXPECT_EQ(store->ReadValue("/c/d")->text, "nan");
    EXPECT_EQ(store->ReadValue("/c/f")->text, "3.5");
    EXPECT_EQ(store->ReadValue("/c/b")->text, "false");
    EXPECT_EQ(store->ReadValue("/c/s")->text, "done");
}

TEST_F(CreateTest, RelativeKeysResolveUnderTheProcessBase) {
    // The relative base is process-wide state. Setting it between two creations of the same
    // relative key "cfg/version" yields two separate absolute points, and nothing lands at
    // "/cfg/version".
    TixRimoUtil::SetRelativeUriBase("tix.rimo:/kor/gan/trackest/");
    create<std::string>("cfg/version", std::string("1.0"));
    TixRimoUtil::SetRelativeUriBase("tix.rimo:/kor/gan/trackctr/");
    create<std::string>("cfg/version", std::string("2.0"));
    EXPECT_EQ(store->ReadValue("/kor/gan/trackest/cfg/version")->text, "1.0");
    EXPECT_EQ(store->ReadValue("/kor/gan/trackctr/cfg/version")->text, "2.0");
    EXPECT_FALSE(store->PointExists("/cfg/version"));
    TixRimo rimo;
    // The base set last (trackctr) is still in force, so the relative look-up resolves there.
    // GetRequestedUri still returns the text the caller passed.
    auto p = rimo.GetDataPoint<std::string>(kor::vux::Uri("cfg/version"));
    EXPECT_EQ(p->uri.string(), "tix.rimo:/kor/gan/trackctr/cfg/version");
    EXPECT_EQ(p->GetRequestedUri().string(), "cfg/version");
}

TEST_F(CreateTest, RefusalsLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* type;
        std::string text;
    };
    // Each case arranges one refusal before creation and names the exception class and message
    // expected. The two metadata cases inject their fault for the instance "ConfIntStd", which a
    // by-value int creation uses by default.
    const std::vector<Case> cases{
        {"writes disabled", [] { TixRimoGlobal::GetGlobalFactory().writeEnabled = false; },
         "kor::rimo::TixRimoWriteDisabledException", ""},
        {"default metadata missing",
         [this] { config->injectFault(TixConfigOperation::RetrieveMetadata, TixConfigFault::Empty, 1, "ConfIntStd"); },
         "kor::rimo::TixRimoUndefinedMetadataException", ""},
        {"default metadata of another class",
         [this] {
             config->injectFault(TixConfigOperation::RetrieveMetadata, TixConfigFault::WrongClass, 1, "ConfIntStd");
         },
         "kor::rimo::TixRimoUndefinedMetadataException", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs are cleared per case. The check after the loop therefore sees only the last case,
        // the wrong-class metadata, which is the case that writes the casting ERROR.
        logs().clear();
        c.arrange();
        try {
            create<int>(U, 1);
            ADD_FAILURE();
        } catch (const TixRimoException& e) {
            EXPECT_EQ(e.GetTypeName(), c.type);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        // A refused creation must leave neither a description nor point data behind.
        EXPECT_FALSE(described(P));
        EXPECT_FALSE(store->PointExists(P));
        // The switch and faults are reset only after the checks, so one case's arrangement cannot
        // leak into the next.
        TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
        config->clearFaults();
    }
    EXPECT_TRUE(logs().hasContaining(rimotest::ERROR, "For data point uri:" + U +
                                                        " dynamic casting to correct meta data type failed for instance name: ConfIntStd"));
}

TEST_F(CreateTest, WriteDisabledRefusesEvenBeforeTheDefaultMetadataWhenNamed) {
    TixRimoGlobal::GetGlobalFactory().writeEnabled = false;
    TixRimo rimo;
    config->resetCallCounts();
    // The write switch is checked before the named metadata is read. The call counts are reset
    // just before, and RetrieveMetadata must stay at zero.
    EXPECT_THROW(rimo.CreateDataPoint<int>(kor::vux::Uri(U), "ConfIntStd"), TixRimoWriteDisabledException);
    EXPECT_EQ(config->callCount(TixConfigOperation::RetrieveMetadata), 0u);
}

TEST_F(CreateTest, UnknownInstanceNameIsInvalidMetadata) {
    TixRimo rimo;
    try {
        // An instance name with no metadata behind it is refused. The message carries the full URI
        // even though the request used the bare path, and no description is kept.
        rimo.CreateDataPoint<int>(kor::vux::Uri("/c/p"), "NoSuchInstance");
        FAIL();
    } catch (const TixRimoException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid meta data type for uri: " + U);
    }
    EXPECT_FALSE(described(P));
}

TEST_F(CreateTest, FailureAfterTheDescriptionRollsBackWhatItCreated) {
    struct Case {
        const char* name;
        Op op;
    };
    // A failure is injected at each of the three steps after the description is saved. Each must
    // surface unchanged, log an ERROR with its text, and remove both the description and the
    // point.
    for (const Case& c : {Case{"provider create", Op::CreatePoint}, Case{"default value write", Op::WriteValue},
                          Case{"default value announcement", Op::Publish}}) {
        SCOPED_TRACE(c.name);
        logs().clear();
        store->FailOn(c.op, [] { return rimotest::make<std::runtime_error>("injected failure"); });
        try {
            create<int>(U, 1);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "injected failure");
        }
        EXPECT_TRUE(logs().has(rimotest::ERROR, "Failing to create data point " + U + ": injected failure"));
        EXPECT_FALSE(described(P));
        EXPECT_FALSE(store->PointExists(P));
        store->ClearFailures();
    }
    // After the failures the point can be created normally.
    create<int>(U, 5);
    EXPECT_EQ(store->ReadValue(P)->text, "5");
}

// A store that refuses or does not answer fails the creation: the caller is
// told, and the creation writes the ERROR of any failure after the
// description, with the store's text; nothing of the point stays.
TEST_F(CreateTest, AStoreFailureIsAnErrorOfTheCreation) {
    using Make = std::function<std::exception_ptr()>;
    struct Case {
        const char* name;
        Make failure;
        const char* text;
    };
    for (const Case& c :
         {Case{"refused", [] { return rimotest::make<TixRimoStorageError>("WRONGTYPE Operation against a key"); },
               "WRONGTYPE Operation against a key"},
          Case{"no answer", [] { return rimotest::make<kor::vux::TimeoutException>("no answer within 2000 ms"); },
               "no answer within 2000 ms"}}) {
        SCOPED_TRACE(c.name);
        logs().clear();
        // The failure hits the default value write, which comes after the description is saved, so
        // the rollback path runs for both the refusal and the time-out.
        store->FailOn(Op::WriteValue, c.failure);
        try {
            create<int>(U, 1);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            // Either store exception class is accepted as long as it reaches the caller. On
            // failure, its text is printed.
            EXPECT_TRUE(dynamic_cast<const TixRimoStorageError*>(&e) != nullptr ||
                        dynamic_cast<const kor::vux::TimeoutException*>(&e) != nullptr)
                << e.what();
        }
        // Two separate checks: the ERROR carries the "Failing to create" prefix, and some ERROR
        // carries the store's own text.
        EXPECT_TRUE(logs().hasContaining(rimotest::ERROR, "Failing to create data point " + U + ": "));
        EXPECT_TRUE(logs().hasContaining(rimotest::ERROR, c.text));
        EXPECT_FALSE(described(P));
        store->ClearFailures();
    }
    create<int>(U, 5);
    EXPECT_EQ(store->ReadValue(P)->text, "5");
}

TEST_F(CreateTest, RollbackNeverRemovesAnotherCreatorsDescriptionOrPoint) {
    // Another creator made description and point first (for instance in
    // another process, after this one found the point absent).
    create<int>(U, 9);
    store->FailOn(Op::WriteValue, [] { return rimotest::make<std::runtime_error>("injected failure"); });
    TixRimo rimo;
    EXPECT_THROW(rimo.CreateDataPoint<int>(kor::vux::Uri(U), "ConfIntStd"), std::runtime_error);
    EXPECT_TRUE(described(P));
    EXPECT_TRUE(store->PointExists(P));
}

TEST_F(CreateTest, FailedRemovalWarnsAndKeepsTheFirstFailure) {
    store->FailOn(Op::CreatePoint, [] { return rimotest::make<std::runtime_error>("injected failure"); });
    // The rollback's removal of the description also fails. That failure is only logged as WARN,
    // and the caller still gets the first runtime_error from CreatePoint.
    config->injectFault(TixConfigOperation::RemoveConfig, TixConfigFault::ConfigError);
    EXPECT_THROW(create<int>(U, 1), std::runtime_error);
    EXPECT_TRUE(logs().hasContaining(rimotest::WARN, "Failed to remove data point configuration for " + U + ": "));
}

TEST_F(CreateTest, PointOfAnotherTypeIsRefusedAndRolledBack) {
    // Point data of type double without a description (left by an earlier
    // failure elsewhere): creating an int point there is refused.
    store->CreatePoint(P, kor::common::BASIC_TYPE_DOUBLE);
    TixRimo rimo;
    try {
        rimo.CreateDataPoint<int>(kor::vux::Uri(U), "ConfIntStd");
        FAIL();
    } catch (const TixRimoException& e) {
        EXPECT_EQ(std::string(e.what()), "CreateDataPoint: Invalid data point type for uri:" + U + ". Actual type: " +
                                             kor::common::basicDataTypeToString(kor::common::BASIC_TYPE_DOUBLE));
    }
    EXPECT_FALSE(described(P));
    // The description made during the attempt is removed, but the pre-existing data is left in
    // place.
    EXPECT_TRUE(store->PointExists(P));   // not ours to remove
}

TEST_F(CreateTest, PointWithoutDescriptionCountsAsAbsentAndIsRepaired) {
    create<int>(U, 1);
    // With only the description removed, DataPointExists reports false although the store still
    // holds data. A new creation then succeeds and writes 2.
    kor::config::TixConfigClient::RemoveConfig(descriptionUri(P));
    TixRimo rimo;
    EXPECT_FALSE(rimo.DataPointExists(kor::vux::Uri(U)));
    create<int>(U, 2);
    EXPECT_TRUE(rimo.DataPointExists(kor::vux::Uri(U)));
    EXPECT_EQ(store->ReadValue(P)->text, "2");
}

TEST_F(CreateTest, LimitsOfTheNamedInstanceAreEnforced) {
    // The metadata instance "Small" has limits 0 and 10 and is marked checked. Writing 9 passes,
    // while writing 10, the maximum itself, is refused.
    auto md = std::make_shared<kor::config::classes::meta::MdRimo<int>>();
    md->setInstanceName("Small");
    md->minLimit = 0;
    md->maxLimit = 10;
    md->setChecked(true);
    kor::config::TixConfigClient::SaveOrUpdateMetadata("redis", md);
    TixRimo rimo;
    auto p = rimo.CreateDataPoint<int>(kor::vux::Uri(U), "Small");
    p->WriteValue(9, 1, TixRimoDpQuality(0), false);
    EXPECT_THROW(p->WriteValue(10, 1, TixRimoDpQuality(0), false), TixRimoDpConstraintsException);
}

}  // namespace rimotest::create
