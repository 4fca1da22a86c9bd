// The seven builds without their activities: configuration keys and
// defaults, the names that carry the unit word, the debug text of a sample,
// the state estimate and the data context's copy-in/copy-out.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unitCases.hpp"

namespace qe::measest::test {
namespace {

template <class C>
class EstimatorUnit : public ::testing::Test {};
TYPED_TEST_SUITE(EstimatorUnit, AllUnits, UnitNames);

TYPED_TEST(EstimatorUnit, RegistersEveryKeyWithTheUnitsDefaults) {
  const Expected e = TypeParam::expected();
  typename TypeParam::DataContext dc;
  const pov::Config& c = dc.GetConfig();
  const std::string local = "127.0.0.1:";
  EXPECT_EQ(c.GetParam<std::string>("cfg/version"), "0.4.0-pre1");
  EXPECT_EQ(c.GetParam<std::string>("cfg/modname"), e.modname);
  EXPECT_EQ(c.GetParam<std::string>("cfg/procname"), e.procname);
  EXPECT_EQ(c.GetParam<std::string>("cfg/filename"), "");
  EXPECT_EQ(c.GetParam<std::string>("cfg/log_level"), "INFO");
  EXPECT_EQ(c.GetParam<std::string>("cfg/log_properties"), e.modname + "/log.properties");
  EXPECT_EQ(c.GetParam<std::string>("cfg/sm_scxml"), "gan/sm.xml");
  EXPECT_EQ(c.GetParam<std::string>("cfg/sm_scxml_append"), e.modname + "/sm.xml");
  EXPECT_EQ(c.GetParam<std::string>("cfg/req_endpoint"), "yrk.rr://" + local + std::to_string(e.reqPort) + "/");
  EXPECT_EQ(c.GetParam<std::string>("cfg/rimo_uri_prefix"), "tix.rimo:/kor/gan/");
  EXPECT_EQ(c.GetParam<int>("cfg/rimo_conn_timeout"), 2);
  EXPECT_EQ(c.GetParam<int>("cfg/rimo_async_period"), 1000);
  EXPECT_FALSE(c.GetBoolParam("cfg/wuk_health_enabled"));
  EXPECT_EQ(c.GetParam<std::string>("cfg/pub/endpoint/" + e.unit + "_meas"),
            "yrk.ps://" + local + std::to_string(e.measPort) + "/" + e.unit + "_meas");
  EXPECT_EQ(c.GetParam<std::string>("cfg/pub/endpoint/" + e.unit + "_sv"),
            "yrk.ps://" + local + std::to_string(e.svPort) + "/" + e.unit + "_sv");
  EXPECT_EQ(c.GetParam<int>("cfg/updaterimo/period_ms"), 1000);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/period_ms"), 1000);
  EXPECT_EQ(c.GetParam<std::string>("cfg/estimate/opcua/endpoint"), "opc.ps://" + local + "7677/");
  EXPECT_EQ(c.GetParam<std::string>("cfg/estimate/opcua/attributes"),
            "#4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.M2act1.stat.sState");
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/opcua/sampling_interval_ms"), 1000);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/opcua/publishing_interval_ms"), 1000);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/vux/loop_period_ms"), 50);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/vux/polling_period_ms"), 1000);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/vux/call_timeout_ms"), 1000);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/vux/call_retry_period_ms"), 250);
  EXPECT_EQ(c.GetParam<int>("cfg/estimate/vux/outstanding_pub_req"), 0);
}

TYPED_TEST(EstimatorUnit, PrintsTheValueWithTheUnitsLabel) {
  const Expected e = TypeParam::expected();
  typename TypeParam::DataContext dc;
  gan::app::Application app(e.modname, dc);
  typename TypeParam::ActivityEstimate activity(TypeParam::ActivityEstimate::ID, app, dc);
  auto sample = std::make_shared<typename TypeParam::Measurements>();
  sample->setValue(12.5);
  EXPECT_EQ(activity.Print(sample), e.printOf12_5);
  // "%f" of the largest double: 309 digits and six decimals, all of them.
  sample->setValue(std::numeric_limits<double>::max());
  const std::string big = activity.Print(sample);
  EXPECT_NE(big.find("179769313486231570"), std::string::npos);
  EXPECT_NE(big.find(".000000"), std::string::npos);
  EXPECT_GT(big.size(), 316u);
  sample->setValue(-0.0000004);
  EXPECT_NE(activity.Print(sample).find("-0.000000"), std::string::npos);
}

TYPED_TEST(EstimatorUnit, TheDataContextStartsWithTheInitialValuesAndHandsOutClones) {
  typename TypeParam::DataContext dc;
  Stats stats;
  stats.cycle_time = 3.0;
  OpStateVar sv{"x", true, 4.0};
  auto sample = std::make_shared<typename TypeParam::Measurements>();
  dc.GetInfo(stats, sv, sample);
  EXPECT_EQ(stats.cycle_time, -1.0);
  EXPECT_EQ(sv.state, "NotOperational::Error");
  EXPECT_FALSE(sv.quality);
  EXPECT_EQ(sv.age, -1.0);
  EXPECT_EQ(sample, nullptr) << "no sample before the first cycle";

  auto stored = std::make_shared<typename TypeParam::Measurements>();
  stored->setValue(2.5);
  stats.cycle_time = 0.25;
  dc.SetInfo(stats, OpStateVar{"NotOperational::Error", true, 0.5}, stored);
  stored->setValue(9.0);  // the estimate activity's record goes on
  std::shared_ptr<typename TypeParam::Measurements> first, second;
  OpStateVar out;
  Stats outStats;
  dc.GetInfo(outStats, out, first);
  dc.GetInfo(outStats, out, second);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second) << "each copy is the caller's own";
  EXPECT_NE(first.get(), stored.get());
  EXPECT_EQ(outStats.cycle_time, 0.25);
  EXPECT_TRUE(out.quality);
  EXPECT_EQ(out.age, 0.5);
}

TYPED_TEST(EstimatorUnit, TheEstimateIsAlwaysErrorWithTheReadsQuality) {
  StateEstimation<typename TypeParam::Topics> estimation;
  for (const bool ok : {true, false}) {
    std::string state = "?";
    bool quality = !ok;
    estimation.Estimate(ok, true, true, true, true, true, state, quality);
    EXPECT_EQ(state, "NotOperational::Error");
    EXPECT_EQ(quality, ok);
  }
}

TYPED_TEST(EstimatorUnit, TheActionManagerNeedsTheFamilyApplication) {
  const Expected e = TypeParam::expected();
  typename TypeParam::DataContext dc;
  {
    pov::Application plain(e.modname, dc);
    ActionMgr<typename TypeParam::Topics> mgr(dc);
    EXPECT_THROW(mgr.CreateActions(plain), std::bad_cast);
    EXPECT_TRUE(mgr.GetActions().empty()) << "nothing registered before the check";
    EXPECT_TRUE(mgr.GetActionGroups().empty());
    EXPECT_THROW(mgr.CreateActivities(plain), std::bad_cast);
    EXPECT_TRUE(mgr.GetActivities().empty());
  }
  gan::app::Application app(e.modname, dc);
  ActionMgr<typename TypeParam::Topics> mgr(dc);
  mgr.CreateActions(app);
  EXPECT_FALSE(mgr.GetActions().empty()) << "the standard, application and family actions";
  mgr.CreateActivities(app);
  ASSERT_EQ(mgr.GetActivities().size(), 2u);
  EXPECT_EQ(mgr.GetActivities()[0]->getId(), "ActivityEstimate");
  EXPECT_EQ(mgr.GetActivities()[1]->getId(), "ActivityUpdateRimo");
}

// The names each build defines, with the unit word in them.
TEST(EstimatorNames, CarryTheUnitWord) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {qe::powerest::KEY_CONFIG_PUB_ENDPOINT_POWER_MEAS, "cfg/pub/endpoint/power_meas"},
      {qe::powerest::KEY_CONFIG_PUB_ENDPOINT_POWER_SV, "cfg/pub/endpoint/power_sv"},
      {qe::powerest::CONFIG_DEFAULT_PUB_ENDPOINT_POWER_MEAS, "yrk.ps://127.0.0.1:12357/power_meas"},
      {qe::powerest::KEY_MON_POWER_SV_STATE, "mon/estimate/sv/power/state"},
      {qe::powerest::KEY_MON_POWER_SV_QUALITY, "mon/estimate/sv/power/quality"},
      {qe::powerest::KEY_MON_POWER_SV_AGE, "mon/estimate/sv/power/age"},
      {qe::powerest::KEY_MON_ESTIMATE_STATS_POWER_CYCLE_TIME, "mon/estimate/stats/power/cycle_time"},
      {qe::powerest::KEY_MON_LCS_POWER, "mon/estimate/lcs/power/"},
      {qe::powerest::LOGGER_NAME, "powerest"},
      {qe::m5posest::CONFIG_DEFAULT_REQ_ENDPOINT, "yrk.rr://127.0.0.1:12082/"},
      {qe::m5posest::KEY_CONFIG_PUB_ENDPOINT_M5POS_SV, "cfg/pub/endpoint/m5pos_sv"},
      {qe::auxest::KEY_CONFIG_PUB_ENDPOINT_AUX_MEAS, "cfg/pub/endpoint/aux_meas"},
      {qe::auxest::KEY_MON_AUX_SV_STATE, "mon/estimate/sv/aux/state"},
      {qe::azest::KEY_MON_LCS_AZ, "mon/estimate/lcs/az/"},
      {qe::altest::KEY_MON_LCS_ALT, "mon/estimate/lcs/alt/"},
      {qe::m1crest::KEY_CONFIG_PUB_ENDPOINT_M1CR_SV, "cfg/pub/endpoint/m1cr_sv"},
      {qe::m1crest::CONFIG_DEFAULT_PROCNAME, "qeM1crEst"},
      {qe::m1crest::KEY_MON_ESTIMATE_STATS_M1CR_CYCLE_TIME, "mon/estimate/stats/m1cr/cycle_time"},
      {qe::flest::CONFIG_DEFAULT_PUB_ENDPOINT_FL_MEAS, "yrk.ps://127.0.0.1:12351/fl_meas"},
      {qe::flest::KEY_MON_FL_SV_AGE, "mon/estimate/sv/fl/age"},
      {qe::powerest::NOT_OPERATIONAL_NOT_READY, "NotOperational::NotReady"},
      {qe::powerest::OPERATIONAL_MOVING, "Operational::Moving"},
  };
  for (const auto& [value, expected] : names) EXPECT_EQ(value, expected);

  EXPECT_EQ(qe::powerest::KEY_MON_LCS_POWER_ATTRIBUTES.size(), 22u);
  EXPECT_EQ(qe::powerest::KEY_MON_LCS_POWER_ATTRIBUTES.front(), "bha1_overtemperature");
  EXPECT_EQ(qe::powerest::KEY_MON_LCS_POWER_ATTRIBUTES.back(), "temperature_hexapod");
  EXPECT_EQ(qe::altest::KEY_MON_LCS_ALT_ATTRIBUTES, qe::powerest::KEY_MON_LCS_POWER_ATTRIBUTES);
  EXPECT_EQ(qe::azest::KEY_MON_LCS_AZ_ATTRIBUTES, std::vector<std::string>{"encoder_position"});
  EXPECT_EQ(qe::m1crest::KEY_MON_LCS_M1CR_ATTRIBUTES, std::vector<std::string>{"m1cr_position"});
  EXPECT_EQ(qe::flest::KEY_MON_LCS_FL_ATTRIBUTES, std::vector<std::string>{"pressure"});

  const std::vector<std::string> str = {"cfg/pub/endpoint/fl_meas", "cfg/pub/endpoint/fl_sv",
                                        "cfg/estimate/opcua/endpoint", "cfg/estimate/opcua/attributes"};
  EXPECT_EQ(qe::flest::KEYS_CONFIG_STR, str);
  const std::vector<std::string> ints = {
      "cfg/updaterimo/period_ms",           "cfg/estimate/period_ms",
      "cfg/estimate/opcua/sampling_interval_ms", "cfg/estimate/opcua/publishing_interval_ms",
      "cfg/estimate/vux/loop_period_ms",    "cfg/estimate/vux/polling_period_ms",
      "cfg/estimate/vux/call_timeout_ms",   "cfg/estimate/vux/call_retry_period_ms",
      "cfg/estimate/vux/outstanding_pub_req"};
  EXPECT_EQ(qe::powerest::KEYS_CONFIG_INT, ints);
}

// The spelled-out per-unit operations reach the generic ones.
TEST(EstimatorNames, TheUnitsOwnOperationNames) {
  qe::m1crest::DataContext dc;
  auto sample = std::make_shared<qelcsif::M1CrMeasurements>();
  sample->setValue(1.5);
  dc.SetM1crInfo(Stats{0.5}, OpStateVar{}, sample);
  Stats stats;
  OpStateVar sv;
  std::shared_ptr<qelcsif::M1CrMeasurements> out;
  dc.GetM1crInfo(stats, sv, out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getValue(), 1.5);
  EXPECT_EQ(stats.cycle_time, 0.5);
}

TEST(EstimatorHelpers, AddressesAreLoggedWithoutUserInformation) {
  EXPECT_EQ(WithoutUserInfo("opc.ps://operator:secret@10.0.0.5:4840/#4,a;4,b"), "opc.ps://10.0.0.5:4840/#4,a;4,b");
  EXPECT_EQ(WithoutUserInfo("opc.ps://127.0.0.1:7677/#4,MAIN.x"), "opc.ps://127.0.0.1:7677/#4,MAIN.x");
  EXPECT_EQ(WithoutUserInfo("not an address"), "not an address");
}

}  // namespace
}  // namespace qe::measest::test
