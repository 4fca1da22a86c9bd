/*
 * Checks through the generic TypeSupport interface that each listed topic type is registered under
 * its name, carries every field through protobuf bytes, the C struct and a copy, rejects malformed
 * bytes and bad field texts, and that track samples keep their own common part. Every lookup goes
 * through support(), which first touches a trait so the library's load-time registrations have
 * run. Round trips are judged by comparing toText output, so only fields in a type's field table
 * are checked.
 */
#include <kor/vux/TypeSupport.hpp>
#include <qeif/AltSv.hpp>
#include <qeif/AuxSv.hpp>
#include <qeif/AzSv.hpp>
#include <qeif/FlSv.hpp>
#include <qeif/M1crSv.hpp>
#include <qeif/M5PosSv.hpp>
#include <qeif/PowerSv.hpp>
#include <qeif/TrackSv.hpp>
#include <qeif/TrackTarget.hpp>
#include <qelcsif/AltMeasurements.hpp>
#include <qelcsif/AuxMeasurements.hpp>
#include <qelcsif/AzMeasurements.hpp>
#include <qelcsif/FlMeasurements.hpp>
#include <qelcsif/M1CrMeasurements.hpp>
#include <qelcsif/M5PosMeasurements.hpp>
#include <qelcsif/PowerMeasurements.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <vector>

using kor::vux::TypeSupport;

namespace {

// The fixed list of names the tests expect to find registered; a type the library registers but
// that is absent here goes untested.
const std::vector<std::string>& allTypeNames() {
    static const std::vector<std::string> names = {
        "qeif::TrackSv",  "qeif::TrackTarget", "qeif::PowerSv",  "qeif::M5PosSv",
        "qeif::AuxSv",    "qeif::AzSv",        "qeif::AltSv",    "qeif::M1crSv",
        "qeif::FlSv",     "qelcsif::PowerMeasurements", "qelcsif::M5PosMeasurements",
        "qelcsif::AuxMeasurements", "qelcsif::AzMeasurements", "qelcsif::AltMeasurements",
        "qelcsif::M1CrMeasurements", "qelcsif::FlMeasurements"};
    return names;
}

// A value for each field that differs from the default.
std::string valueFor(const std::string& field) {
    // Flags take "1"; text fields get a text that includes the field name so each differs from the
    // others.
    if (field == "common.valid" || field == "quality") {
        return "1";
    }
    if (field == "state" || field == "message" || field == "common.displayValue") {
        return "Operational::Tracking " + field;
    }
    // A fractional timestamp checks that the fraction survives each conversion.
    if (field == "common.timestamp") {
        return "1765612800.25";
    }
    // Other fields are doubles taken from the name length, e.g. "ra" gives -3.5 and "targetAlt"
    // -10.5; std::to_string writes six decimals, "-3.500000", which parseDouble accepts.
    return std::to_string(-1.5 - static_cast<double>(field.size()));
}

// Throws rather than returning null so an unregistered type fails the test with its name in the
// message.
const TypeSupport& support(const std::string& name) {
    // The library registers its types when it loads.
    (void)kor::vux::VuxTypeTraits<qeif::TrackSv>::typeSupport();
    const TypeSupport* s = kor::vux::findTypeSupport(name);
    if (s == nullptr) {
        throw std::runtime_error("not registered: " + name);
    }
    return *s;
}

TEST(TypeSupport, EveryTopicTypeIsRegisteredUnderItsName) {
    for (const auto& name : allTypeNames()) {
        SCOPED_TRACE(name);
        const TypeSupport& s = support(name);
        EXPECT_EQ(s.name(), name);
        EXPECT_STREQ(s.libraryName(), "qe_interfaces");
        EXPECT_NE(s.ddsDescriptor(), nullptr);
    }
    // The trait's support and the registry's entry must be the same object, not two copies.
    EXPECT_EQ(&kor::vux::VuxTypeTraits<qelcsif::M1CrMeasurements>::typeSupport(),
              &support("qelcsif::M1CrMeasurements"));
    EXPECT_STREQ(kor::vux::VuxTypeTraits<qeif::M1crSv>::name, "qeif::M1crSv");
}

TEST(TypeSupport, EveryFieldSurvivesBothWireForms) {
    for (const auto& name : allTypeNames()) {
        SCOPED_TRACE(name);
        const TypeSupport& s = support(name);
        auto sample = s.create();
        for (const auto& field : s.fieldNames()) {
            // Every listed field must accept its value; a failure names the field whose setter or
            // valueFor disagrees.
            ASSERT_TRUE(s.assign(sample.get(), field, valueFor(field))) << field;
        }
        const std::string text = s.toText(sample.get());

        std::string bytes;
        ASSERT_TRUE(s.encode(sample.get(), bytes));
        auto decoded = s.decode(bytes.data(), bytes.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(s.toText(decoded.get()), text);

        // The C struct buffer is whole max_align_t units, rounded up, so it is aligned for any
        // member; with 16-byte units a 40-byte struct gets 3.
        std::vector<std::max_align_t> dds((s.ddsSampleSize() + sizeof(std::max_align_t) - 1) /
                                          sizeof(std::max_align_t));
        // toDds borrows text pointers from sample, so sample stays alive until fromDds has copied
        // them back.
        s.toDds(sample.get(), dds.data());
        auto back = s.fromDds(dds.data());
        ASSERT_TRUE(back);
        EXPECT_EQ(s.toText(back.get()), text);

        auto copy = s.copy(sample.get());
        EXPECT_EQ(s.toText(copy.get()), text);
    }
}

// Each byte string is malformed protobuf, so every type's decoder must return null rather than a
// partial sample.
TEST(TypeSupport, BadBytesDecodeToNothing) {
    const std::vector<std::string> bad = {
        std::string("\x12\x7f" "abc", 5),                          // length beyond the end
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),  // varint too long
        std::string("\x00\x01", 2),                                // field number 0
        std::string("\x0b", 1),                                    // start-group without an end
    };
    for (const auto& name : allTypeNames()) {
        for (const auto& bytes : bad) {
            SCOPED_TRACE(name);
            EXPECT_EQ(support(name).decode(bytes.data(), bytes.size()), nullptr);
        }
    }
}

// A failed assign must return false; "1e-3" checks that exponent form is accepted and stored
// exactly.
TEST(TypeSupport, AssignRefusesUnknownFieldsAndBadTexts) {
    const TypeSupport& s = support("qeif::PowerSv");
    auto sample = s.create();
    EXPECT_FALSE(s.assign(sample.get(), "nope", "1"));
    EXPECT_FALSE(s.assign(sample.get(), "age", "12abc"));
    EXPECT_FALSE(s.assign(sample.get(), "age", ""));
    EXPECT_FALSE(s.assign(sample.get(), "quality", "yes"));
    EXPECT_TRUE(s.assign(sample.get(), "age", "1e-3"));
    EXPECT_DOUBLE_EQ(static_cast<qeif::PowerSv*>(sample.get())->getAge(), 1e-3);
    const TypeSupport& m = support("qelcsif::FlMeasurements");
    auto meas = m.create();
    EXPECT_TRUE(m.assign(meas.get(), "value", "101325"));
    // A type with one field prints it with no separator.
    EXPECT_EQ(m.toText(meas.get()), "value=101325");
}

// Changing a copy or clone must never reach the original's common part, and vice versa.
TEST(TopicTypes, CopiesAndClonesOwnTheirCommonPart) {
    qeif::TrackSv a;
    a.getCommon()->setDisplayValue("Idle");
    qeif::TrackSv b = a;
    b.getCommon()->setDisplayValue("Tracking");
    EXPECT_EQ(a.getCommon()->getDisplayValue(), "Idle");
    auto c = a.clone();
    c->getCommonSvParameters()->setValid(true);
    EXPECT_FALSE(a.getCommon()->getValid());
    // After assignment the two compare equal by value while still holding separate common objects.
    b = a;
    EXPECT_EQ(b, a);

    qeif::TrackTarget t;
    t.getCommon()->setTimestamp(5.0);
    auto u = t.clone();
    u->getCommon()->setTimestamp(6.0);
    EXPECT_EQ(t.getCommon()->getTimestamp(), 5.0);

    qelcsif::PowerMeasurements m;
    m.setValue(12.5);
    std::shared_ptr<qelcsif::PowerMeasurements> shared = m.clone();
    EXPECT_EQ(shared->getValue(), 12.5);
}

}  // namespace
