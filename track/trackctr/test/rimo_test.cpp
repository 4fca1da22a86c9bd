// The track controller's database writes against a real Redis: the
// configuration mirror (every own key as a text point named by the key) and
// the database activity's eleven monitoring points in each target state.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qeif/PresetArgs.hpp>
#include <tessel/context.hpp>
#include <tessel/statemachine.hpp>

#include "Activities.hpp"
#include <qe/testsupport/redis.hpp>

namespace qe::trackctr {
namespace {

using namespace std::chrono_literals;

// One-time log setup with the root logger at WARN.
const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

// The fixture connects to a test Redis and gives each test its own key prefix under a unique tag.
// It configures the data context as if started from the command line, with a 20 ms update period
// and an overridden altitude limit.
class TrackCtrRimo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_));
    // The unique tag keeps parallel runs from sharing keys and lets TearDown delete exactly this
    // test's keys.
    tag_ = "trackctr-rimo-" + qe::testsupport::uniqueTag();
    std::vector<std::string> args = {"qeTrackCtr", "--rimo", server_,
                                     "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
                                     "-s", "cfg/updaterimo/period_ms=20",
                                     "-s", "cfg/altaz/alt_upper_limit_op=1.5"};
    std::vector<char*> argv;
    // ParseOptions takes a mutable argv, so each string's own buffer is passed; args must outlive
    // the parse.
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(dc_.GetConfig().ParseOptions(static_cast<int>(argv.size()), argv.data()));
    // Called after parsing; the mirror test then reads back the overridden 20 and 1.5.
    dc_.GetConfig().ApplyCmdLineOptions();
  }
  void TearDown() override {
    // The activity is stopped before the tagged keys are deleted, so no later cycle writes them
    // again.
    activity_.stop(context_);
    if (!redis_) return;
    qe::testsupport::deleteTagged(*redis_, tag_);
  }

  std::string Field(const std::string& key, const char* field) {
    auto r = redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/trackctr/" + key, field});
    return r.isNil() ? std::string("<none>") : r.str();
  }
  double Number(const std::string& key) {
    const std::string text = Field(key, "text");
    // A missing point yields -12345.0, which no expectation here matches, instead of making
    // std::stod throw. A stored "nan" text parses to NaN, which the isnan checks rely on.
    return text == "<none>" ? -12345.0 : std::stod(text);
  }
  // Waits until the activity wrote `key` (after the writes that were there).
  bool WaitForWrite(const std::string& key) {
    const std::string before = Field(key, "ts");
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(10ms);
      const std::string now = Field(key, "ts");
      if (now != "<none>" && now != before) return true;
    }
    return false;
  }
  // One full cycle after this call.
  void NextCycle() {
    ASSERT_TRUE(WaitForWrite(KEY_MON_WAVELENGTH));
    ASSERT_TRUE(WaitForWrite(KEY_MON_WAVELENGTH));
  }

  DataContext dc_;
  gan::app::Application app_{CONFIG_DEFAULT_MODNAME, dc_};
  tessel::StateMachine machine_;
  tessel::Context context_{machine_};
  ActivityUpdateRimo activity_{ActivityUpdateRimo::ID, app_, dc_};
  std::string server_, tag_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
};

TEST_F(TrackCtrRimo, ConfigurationMirrorWritesEachOwnKeyAsText) {
  // Configure and UpdateDb write the mirror directly, without starting the activity.
  dc_.GetRimoInterface().GetRimoAdapter().Configure(dc_.GetConfig());
  dc_.UpdateDb();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cfg/site/info/id", "KOR"},
      {"cfg/altaz/alt_lower_limit_fct", "0.0"},
      {"cfg/pub/endpoint/track_targ", "dds.ps:///track_target"},
      {"cfg/altaz/alt_upper_limit_op", "1.5"},
      {"cfg/control/period_ms", "50"},
      {"cfg/updaterimo/period_ms", "20"},
      {"cfg/site/info/longitude", "1.225075"},
      {"cfg/dds_qos_prefix", ""},
      {"cfg/modname", "trackctr"},
  };
  for (const auto& [key, text] : expected) EXPECT_EQ(Field(key, "text"), text) << key;
  // Every own key, including the int periods written as "50" and "20", must carry the same type as
  // cfg/site/info/id.
  for (const std::string& key : KEYS_CONFIG) EXPECT_EQ(Field(key, "type"), Field("cfg/site/info/id", "type")) << key;
}

// With no target, the six position points read as NaN, the offsets as zero and the wavelength as
// the default. LST reads zero, and the timestamp is the current TAI time in seconds, within 5 s.
TEST_F(TrackCtrRimo, MonitoringPointsFollowTheTargetState) {
  activity_.start(context_);
  ASSERT_NO_FATAL_FAILURE(NextCycle());
  // No target.
  for (const std::string& key : {KEY_MON_TARG_RA, KEY_MON_TARG_DEC, KEY_MON_RA, KEY_MON_DEC, KEY_MON_ALT, KEY_MON_AZ})
    EXPECT_TRUE(std::isnan(Number(key))) << key;
  EXPECT_EQ(Number(KEY_MON_OFFS_RA), 0.0);
  EXPECT_EQ(Number(KEY_MON_OFFS_DEC), 0.0);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_WAVELENGTH), 6.5e-7);
  EXPECT_EQ(Number(KEY_MON_LST), 0.0);
  const double now = static_cast<double>(nilo::TaiClock::nowNs()) / 1e9;
  EXPECT_NEAR(Number(KEY_MON_TIMESTAMP), now, 5.0) << "TAI seconds";

  // An equatorial target, an offset and what the control loop computed.
  auto args = std::make_shared<qeif::PresetArgs>();
  args->setRa(1.25);
  args->setDec(-0.75);
  dc_.SetPresetArgs(args);
  dc_.AddSkyOffset(nilo::fyr::EquatorialPosition(0.01, 0.02));
  dc_.AddSkyOffset(nilo::fyr::EquatorialPosition(0.03, -0.01));
  dc_.SetTargetRaDecApparent(nilo::fyr::EquatorialPosition(1.26, -0.74));
  // A timestamp of 1750 ms must appear as 1.75 s in the timestamp point.
  dc_.SetAltAz(nilo::fyr::HorizonPositionVam(0.9, 2.5), nilo::TaiClock::time_point(std::chrono::milliseconds(1750)));
  dc_.SetLst(nilo::fyr::Radians(3.5));
  dc_.SetWavelength(5e-7);
  ASSERT_NO_FATAL_FAILURE(NextCycle());
  // The target points carry the preset's RA/Dec (1.25, -0.75), while the plain RA/Dec points carry
  // the apparent position (1.26, -0.74).
  EXPECT_DOUBLE_EQ(Number(KEY_MON_TARG_RA), 1.25);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_TARG_DEC), -0.75);
  // The two offsets sum to (0.01 + 0.03, 0.02 - 0.01) = (0.04, 0.01).
  EXPECT_NEAR(Number(KEY_MON_OFFS_RA), 0.04, 1e-12);
  EXPECT_NEAR(Number(KEY_MON_OFFS_DEC), 0.01, 1e-12);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_RA), 1.26);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_DEC), -0.74);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_ALT), 0.9);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_AZ), 2.5);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_TIMESTAMP), 1.75);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_LST), 3.5);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_WAVELENGTH), 5e-7);

  // A fixed alt/az target: no equatorial values, no offset.
  dc_.SetTargetAltAz(nilo::fyr::HorizonPositionVam(1.0, 0.5));
  dc_.SetAltAz(nilo::fyr::HorizonPositionVam(1.0, 0.5), nilo::TaiClock::time_point(std::chrono::seconds(3)));
  ASSERT_NO_FATAL_FAILURE(NextCycle());
  for (const std::string& key : {KEY_MON_TARG_RA, KEY_MON_TARG_DEC, KEY_MON_RA, KEY_MON_DEC})
    EXPECT_TRUE(std::isnan(Number(key))) << key;
  // The offset point reads 0.0 even though the data context still holds 0.04 after SetTargetAltAz,
  // so the activity itself writes zero in this state.
  EXPECT_EQ(Number(KEY_MON_OFFS_RA), 0.0);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_ALT), 1.0);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_AZ), 0.5);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_TIMESTAMP), 3.0);

  // No target again: back to the placeholders, but the sidereal time and the
  // wavelength stay.
  dc_.SetTargetInvalid();
  ASSERT_NO_FATAL_FAILURE(NextCycle());
  EXPECT_TRUE(std::isnan(Number(KEY_MON_ALT)));
  EXPECT_DOUBLE_EQ(Number(KEY_MON_LST), 3.5);
  EXPECT_DOUBLE_EQ(Number(KEY_MON_WAVELENGTH), 5e-7);
}

}  // namespace
}  // namespace qe::trackctr
