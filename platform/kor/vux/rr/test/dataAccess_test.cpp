// Data access through the factory, served by the in-process data source.
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/rr/da/DataAccessSync.hpp>
#include <kor/vux/rr/da/FakeDataAccess.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>

#include <qelcsif/PowerMeasurements.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace kor::vux;
using DA = rr::da::DataAccessSync;
using DaTraits = VuxTypeTraits<DA, false>;
using Meas = qelcsif::PowerMeasurements;
using MeasTraits = VuxTypeTraits<Meas, true>;

class DataAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& f = TixFactory::getInstance();
        f.registerVux("opc.ps", f.loadVux("inproc.da", {}));
        rr::da::fake::clear();
    }
    void TearDown() override {
        rr::da::fake::clear();
        TixFactory::getInstance().unregisterVux("opc.ps");
    }
    std::unique_ptr<DA> client(const std::string& address) {
        std::vector<rr::qos::ReplyTime> qos{rr::qos::ReplyTime(3000)};
        Uri uri(address);
        return loadVuxForUri(address, {}).getVux(uri)->createClient<DA>(DaTraits::libraryName, DaTraits::name, uri,
                                                                         qos, {});
    }
};

TEST_F(DataAccessTest, ReadFillsTheRecordOfTheAddress) {
    const std::string address = "opc.ps://127.0.0.1:7677/#4,MAIN.x";
    rr::da::fake::setValue(address, "value", "12.5");
    auto c = client(address);
    ASSERT_TRUE(c);
    auto record = c->createRecord<Meas>(MeasTraits::libraryName, MeasTraits::name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getValue(), 0.0);
    Properties aux;
    c->read(*record, aux);
    EXPECT_EQ(record->getValue(), 12.5);
    EXPECT_EQ(rr::da::fake::readCount(address), 1u);
}

TEST_F(DataAccessTest, FailuresAreVuxExceptionsAndLeaveTheRecord) {
    const std::string address = "opc.ps://127.0.0.1:7677/#4,MAIN.y";
    auto c = client(address);
    auto record = c->createRecord<Meas>(MeasTraits::libraryName, MeasTraits::name);
    record->setValue(3.0);
    EXPECT_THROW(c->read(*record), VuxException);  // nothing there
    rr::da::fake::setValue(address, "value", "not a number");
    EXPECT_THROW(c->read(*record), VuxException);
    EXPECT_EQ(record->getValue(), 3.0);
    rr::da::fake::setValue(address, "value", "4");
    rr::da::fake::setFailure(address, "link down");
    try {
        c->read(*record);
        FAIL() << "read did not fail";
    } catch (const VuxException& e) {
        EXPECT_STREQ(e.what(), "link down");
    }
    EXPECT_EQ(record->getValue(), 3.0);
}

TEST_F(DataAccessTest, WrongRecordTypeNamesAreRefused) {
    auto c = client("opc.ps://127.0.0.1:7677/#4,z");
    EXPECT_THROW(c->createRecord<Meas>("qe_interfaces", "qelcsif::AltMeasurements"), VuxException);
}

} // namespace
