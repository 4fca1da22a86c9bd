// The configuration table, the key lists and the control loop's grid and
// telegram.
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include "ControlGrid.hpp"
#include "Program.hpp"

namespace qe::trackctr {
namespace {

// Same one-time log setup as the other tests: a basic configuration with the root logger at WARN.
const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

// Reads every parameter's default back as a string, in the text form the mirror writes. It then
// checks typed reads: the two periods as ints and the limits parsed as doubles from their texts.
// The health switch reads as false by default.
TEST(Config, EveryParameterHoldsItsDefault) {
  Config config;
  struct Row {
    std::string key;
    std::string text;  // as the mirror reads it
  };
  const std::vector<Row> table = {
      {"cfg/version", "0.4.0-pre1"},
      {"cfg/modname", "trackctr"},
      {"cfg/procname", "qeTrackCtr"},
      {"cfg/filename", ""},
      {"cfg/log_level", "INFO"},
      {"cfg/log_properties", "trackctr/log.properties"},
      {"cfg/sm_scxml", "gan/sm.xml"},
      {"cfg/sm_scxml_append", "trackctr/sm.xml"},
      {"cfg/req_endpoint", "yrk.rr://127.0.0.1:12081/"},
      {"cfg/rimo_uri_prefix", "tix.rimo:/kor/gan/"},
      {"cfg/rimo_conn_timeout", "2"},
      {"cfg/rimo_async_period", "1000"},
      {"cfg/dds_qos_profile", ""},
      {"cfg/dds_qos_participant", ""},
      {"cfg/dds_qos_prefix", ""},
      {"cfg/pub/endpoint/track_targ", "dds.ps:///track_target"},
      {"cfg/updaterimo/period_ms", "1000"},
      {"cfg/control/period_ms", "50"},
      {"cfg/altaz/alt_upper_limit_op", "1.544616"},
      {"cfg/altaz/alt_lower_limit_op", "0.349066"},
      {"cfg/altaz/az_upper_limit_op", "6.283185"},
      {"cfg/altaz/az_lower_limit_op", "-3.141593"},
      {"cfg/altaz/alt_upper_limit_fct", "1.570796"},
      {"cfg/altaz/alt_lower_limit_fct", "0.0"},
      {"cfg/altaz/az_upper_limit_fct", "6.283185"},
      {"cfg/altaz/az_lower_limit_fct", "-3.141593"},
      {"cfg/site/info/elevation", "3046"},
      {"cfg/site/info/latitude", "-0.429164"},
      {"cfg/site/info/longitude", "1.225075"},
      {"cfg/site/info/id", "KOR"},
  };
  for (const Row& row : table) EXPECT_EQ(config.GetParam<std::string>(row.key), row.text) << row.key;
  EXPECT_FALSE(config.GetBoolParam("cfg/wuk_health_enabled"));
  EXPECT_EQ(config.GetParam<int>("cfg/control/period_ms"), 50);
  EXPECT_EQ(config.GetParam<int>("cfg/updaterimo/period_ms"), 1000);
  // The limits are texts that read as numbers.
  EXPECT_DOUBLE_EQ(config.GetParam<double>("cfg/altaz/alt_upper_limit_op"), 1.544616);
  EXPECT_DOUBLE_EQ(config.GetParam<double>("cfg/altaz/az_lower_limit_fct"), -3.141593);
}

// KEYS_CONFIG and Program::OwnParams must list the same eighteen keys in the same order. An index
// mismatch in the loop names the first key that differs.
TEST(Config, MirrorListHoldsTheEighteenOwnKeysInOrder) {
  ASSERT_EQ(KEYS_CONFIG.size(), 18u);
  ASSERT_EQ(Program::OwnParams().size(), 18u);
  for (std::size_t i = 0; i < KEYS_CONFIG.size(); ++i) EXPECT_EQ(KEYS_CONFIG[i], Program::OwnParams()[i].key);
  EXPECT_EQ(KEYS_CONFIG.front(), "cfg/dds_qos_profile");
  EXPECT_EQ(KEYS_CONFIG.back(), "cfg/site/info/id");
  // The two periods are ints, every other own key a text.
  for (const auto& p : Program::OwnParams()) {
    // Exactly these two keys hold ints; the check fails both ways if any other key changes its
    // variant.
    const bool period = p.key == "cfg/control/period_ms" || p.key == "cfg/updaterimo/period_ms";
    EXPECT_EQ(std::holds_alternative<int>(p.value), period) << p.key;
    EXPECT_EQ(std::holds_alternative<std::string>(p.value), !period) << p.key;
  }
}

// The cases match the grid point two periods above now rounded down to a multiple of the period.
// For example, 10051 ms rounds down to 10050, plus 100 gives 10150. An exact tick at 10000 gives
// 10100, so the first tick is always more than one period away.
TEST(ControlGrid, FirstTickLiesOneToTwoPeriodsAheadOnTheGrid) {
  const std::int64_t ms = 1000000;
  struct Case {
    const char* behaviour;
    std::int64_t now;
    std::int64_t tick;
  };
  const std::vector<Case> cases = {
      {"between ticks", 10030 * ms, 10100 * ms},
      {"exactly on a tick", 10000 * ms, 10100 * ms},
      {"just before a tick", 10049 * ms, 10100 * ms},
      {"just after a tick", 10051 * ms, 10150 * ms},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstTick(c.now, 50 * ms), c.tick) << c.behaviour;
  // A period above 2147 ms does not overflow.
  EXPECT_EQ(PeriodMsToNs(5000), 5000 * ms);
  // 1000000 ms is 1000 s, already a multiple of 5 s; adding two 5 s periods gives 1010 s.
  EXPECT_EQ(FirstTick(1000000 * ms, PeriodMsToNs(5000)), 1010000 * ms);
}

TEST(ControlGrid, FirstTelegramOfTheEdgeCase) {
  // P = 50 ms, started at 10.030 s: tick 10.100 s, target time 10.200 s,
  // previous target time 10.150 s.
  const std::int64_t period = PeriodMsToNs(50);
  const std::int64_t tick = FirstTick(10030000000LL, period);
  AzAlt_Command t;
  // Fills the telegram with 0xff bytes first, so any field FillTelegram leaves untouched cannot
  // pass an expectation by chance.
  std::memset(&t, 0xff, sizeof t);
  // The first reference time is tick plus one period, 10.150 s, with alt 0.3 and az 0.2. The
  // second is one period later, 10.200 s, with 0.31 and 0.21. Times arrive in nanoseconds and are
  // expected in seconds on both axes.
  FillTelegram(t, true, tick + period, 0.3, 0.2, tick + 2 * period, 0.31, 0.21);
  EXPECT_DOUBLE_EQ(t.Az.RefTime0, 10.15);
  EXPECT_DOUBLE_EQ(t.Az.RefTime1, 10.2);
  EXPECT_DOUBLE_EQ(t.Alt.RefTime0, 10.15);
  EXPECT_DOUBLE_EQ(t.Alt.RefTime1, 10.2);
  EXPECT_EQ(t.Az.RefPos0, 0.2);
  EXPECT_EQ(t.Az.RefPos1, 0.21);
  EXPECT_EQ(t.Alt.RefPos0, 0.3);
  EXPECT_EQ(t.Alt.RefPos1, 0.31);
  // With the flag passed as true, DummyA is set on the az axis, while DummyB reads false on both
  // axes despite the 0xff fill.
  EXPECT_TRUE(t.Az.Axis_Command_DummyA);
  EXPECT_FALSE(t.Az.Axis_Command_DummyB);
  EXPECT_FALSE(t.Alt.Axis_Command_DummyB);
}

}  // namespace
}  // namespace qe::trackctr
