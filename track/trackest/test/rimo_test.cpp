// The track estimator's database writers against a real Redis: the order of
// the attribute writes, where they stop, the one WARN per failed step, and
// the configuration mirror with its types. A failed write is provoked the
// way it happens in service: a point that exists with another value type.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <kor/rimo/redisClient.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/logCapture.hpp>

#include "Program.hpp"
#include <qe/testsupport/redis.hpp>

namespace qe::trackest {
namespace {

// Runs the estimator's RIMO writers against a test Redis under a unique tag, then reads the stored
// points back with raw Redis commands. SetUp connects and parses command-line options that move
// the RIMO prefix under the tag, then captures the program logger's records. A test builds
// RimoInterface objects from that config and may first pre-create a point as a double, so that a
// later write of another type fails. The test then checks which points exist and their text and
// type fields. TearDown deletes every key carrying the tag, so runs do not see one another's
// points.
class TrackRimo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test when no test Redis is reachable; TearDown then skips the cleanup because
    // redis_ stays empty.
    ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_));
    tag_ = "trackest-rimo-" + qe::testsupport::uniqueTag();
    // The -s option sets cfg/rimo_uri_prefix to a path under the tag, so every point this test
    // writes lands under its own prefix; args owns the strings while argv points into them.
    std::vector<std::string> args = {"qeTrackEst", "--rimo", server_, "-s",
                                     "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(dc_.GetConfig().ParseOptions(static_cast<int>(argv.size()), argv.data()));
    dc_.GetConfig().ApplyCmdLineOptions();
    // Prefix of the points the tests write and read: the configured prefix plus trackest/. Exists,
    // Text and Type address the same points by their Redis keys.
    prefix_ = "tix.rimo:/it/" + tag_ + "/trackest/";
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    // The program logger keeps its level; its records stay with the capture.
    log_ = std::make_unique<qe::testsupport::LogCapture>(GetLogger().getName(), GetLogger().getLogLevel());
  }
  void TearDown() override {
    log_.reset();
    if (!redis_) return;
    // Removes every key carrying this run's tag.
    qe::testsupport::deleteTagged(*redis_, tag_);
  }

  std::unique_ptr<RimoInterface> Interface(const std::string& prefix) {
    auto rimo = std::make_unique<RimoInterface>(prefix);
    // Each interface takes its adapter settings from the parsed config, including the server given
    // by --rimo.
    rimo->GetRimoAdapter().Configure(dc_.GetConfig());
    return rimo;
  }
  // Makes `key` (below the monitoring prefix) a point of type double, so a
  // write of another type fails.
  void Occupy(const std::string& key) {
    auto other = Interface(prefix_);
    // Writes a double to the point first, through a separate interface, so the writer under test
    // later meets a point of another value type and its write fails.
    ASSERT_TRUE(other->GetRimoAdapter().TrySet<double>(prefix_ + key, 1.0, gan::frame::RimoNow()));
  }
  bool Exists(const std::string& key) {
    // A point under prefix_ is stored as a Redis hash named rimo:val: plus its path; its text
    // field holds the value as text and its type field the value type.
    return redis_->Command({"EXISTS", "rimo:val:/it/" + tag_ + "/trackest/" + key}).integer() == 1;
  }
  std::string Text(const std::string& key) {
    return redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/trackest/" + key, "text"}).str();
  }
  std::string Type(const std::string& key) {
    return redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/trackest/" + key, "type"}).str();
  }

  DataContext dc_;
  std::string server_, tag_, prefix_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::unique_ptr<qe::testsupport::LogCapture> log_;
  // Only the WARN records of the program logger since SetUp.
  std::vector<std::string> Warnings() { return log_->Messages(log4cplus::WARN_LOG_LEVEL); }
};

// Sets a few fields in each record, the altitude ones in Alt and the azimuth ones in Az, so the
// test can tell which record each written point came from.
AzAlt_Status_Measurement Telegram() {
  AzAlt_Status_Measurement t{};
  t.Alt.Axis_Status_DummyA = true;
  t.Alt.Pos_Ideal = 0.5;
  t.Alt.Pos_Error = 0.25f;
  t.Az.Axis_Status_DummyB = true;
  t.Az.Pos_Ideal = 1.5;
  t.Az.Fast_Time_Stamp = 1234.5;
  return t;
}

TEST_F(TrackRimo, BothRecordsAreWrittenAltitudeFromTheSecondRecord) {
  Interface(prefix_)->SetLcsMeas(Telegram());
  for (const std::string& attr : KEY_MON_LCS_ALTAZ_ATTRIBUTES) {
    EXPECT_TRUE(Exists(KEY_MON_LCS_ALT + attr)) << attr;
    EXPECT_TRUE(Exists(KEY_MON_LCS_AZ + attr)) << attr;
  }
  EXPECT_EQ(Text(KEY_MON_LCS_ALT + "pos_ideal"), "0.5");
  EXPECT_EQ(Text(KEY_MON_LCS_AZ + "pos_ideal"), "1.5");
  EXPECT_EQ(Text(KEY_MON_LCS_AZ + "fast_time_stamp"), "1234.5");
  EXPECT_EQ(Text(KEY_MON_LCS_ALT + "pos_error"), "0.25");
  // Pos_Error is a float and Pos_Ideal a double, and their stored type fields must differ.
  EXPECT_NE(Type(KEY_MON_LCS_ALT + "pos_error"), Type(KEY_MON_LCS_ALT + "pos_ideal")) << "float, not double";
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(TrackRimo, AFailedAltitudeWriteStopsBothRecordsWithOneWarning) {
  // Occupying an altitude attribute other than axis_status_a makes the write fail after
  // axis_status_a has been stored.
  Occupy(KEY_MON_LCS_ALT + "axis_status_b");
  Interface(prefix_)->SetLcsMeas(Telegram());
  EXPECT_TRUE(Exists(KEY_MON_LCS_ALT + "axis_status_a"));
  // Starting at index 2 assumes axis_status_a and axis_status_b are the first two attributes, both
  // of which exist; every later altitude attribute must be missing.
  for (std::size_t i = 2; i < KEY_MON_LCS_ALTAZ_ATTRIBUTES.size(); ++i)
    EXPECT_FALSE(Exists(KEY_MON_LCS_ALT + KEY_MON_LCS_ALTAZ_ATTRIBUTES[i])) << KEY_MON_LCS_ALTAZ_ATTRIBUTES[i];
  // No azimuth point is written either, so the failure also stops the azimuth record that follows
  // the altitude one.
  for (const std::string& attr : KEY_MON_LCS_ALTAZ_ATTRIBUTES) EXPECT_FALSE(Exists(KEY_MON_LCS_AZ + attr)) << attr;
  // The whole failed step yields one warning, not one per skipped attribute.
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Cannot write to RIMO, try later."});
}

TEST_F(TrackRimo, TheStateVariableAndTheCycleTime) {
  auto rimo = Interface(prefix_);
  // The targets come from the telegram's Pos_Ideal: 0.5 for altitude and 1.5 for azimuth.
  TrackSv sv = MakeTrackSv(1700000000.25, true, OPERATIONAL_TRACKING, Telegram());
  rimo->SetTrackSv(sv);
  gan::app::Stats stats;
  stats.cycle_time = 0.125;
  rimo->SetTrackStats(stats);
  EXPECT_EQ(Text(KEY_MON_TRACK_SV + "/display_value"), OPERATIONAL_TRACKING);
  EXPECT_EQ(Text(KEY_MON_TRACK_SV + "/state"), OPERATIONAL_TRACKING);
  EXPECT_EQ(Text(KEY_MON_TRACK_SV + "/timestamp"), "1700000000.25");
  EXPECT_EQ(Text(KEY_MON_TRACK_SV + "/target_alt"), "0.5");
  EXPECT_EQ(Text(KEY_MON_TRACK_SV + "/target_az"), "1.5");
  EXPECT_TRUE(Exists(KEY_MON_TRACK_SV + "/quality"));
  EXPECT_TRUE(Exists(KEY_MON_TRACK_SV + "/current_alt"));
  EXPECT_TRUE(Exists(KEY_MON_TRACK_SV + "/current_az"));
  EXPECT_EQ(Text(KEY_MON_ESTIMATE_STATS_TRACK_CYCLE_TIME), "0.125");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(TrackRimo, AFailedStateVariableWriteDoesNotStopTheCycleTime) {
  // Occupying display_value makes the state-variable write fail, and no timestamp point is written
  // after it.
  Occupy(KEY_MON_TRACK_SV + "/display_value");
  auto rimo = Interface(prefix_);
  rimo->SetTrackSv(MakeTrackSv(1.0, true, OPERATIONAL_IDLE, Telegram()));
  gan::app::Stats stats;
  stats.cycle_time = 0.5;
  rimo->SetTrackStats(stats);
  EXPECT_FALSE(Exists(KEY_MON_TRACK_SV + "/timestamp"));
  // The cycle time is a separate step and is still written after the state-variable failure.
  EXPECT_EQ(Text(KEY_MON_ESTIMATE_STATS_TRACK_CYCLE_TIME), "0.5");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Cannot write to RIMO, try later."});
}

TEST_F(TrackRimo, TheConfigurationMirrorWritesEachKeyWithItsType) {
  // The data context's own interface is configured before UpdateDb writes the configuration
  // mirror.
  dc_.GetRimoInterface().GetRimoAdapter().Configure(dc_.GetConfig());
  dc_.UpdateDb();
  EXPECT_EQ(Text("cfg/modname"), "trackest");
  EXPECT_EQ(Text("cfg/pub/endpoint/track_meas"), "dds.ps:///track_meas");
  EXPECT_EQ(Text("cfg/pub/endpoint/track_sv"), "dds.ps:///track_sv");
  EXPECT_EQ(Text("cfg/estimate/period_ms"), "1000");
  EXPECT_EQ(Text("cfg/estimate/vux/outstanding_pub_req"), "0");
  // The thresholds are compared as numbers after parsing the stored text.
  EXPECT_EQ(std::stod(Text("cfg/estimate/pos_err_threshold")), 5e-05);
  EXPECT_EQ(std::stod(Text("cfg/estimate/vel_err_threshold")), 5e-06);
  const std::string intType = Type("cfg/estimate/period_ms");
  const std::string doubleType = Type("cfg/estimate/pos_err_threshold");
  EXPECT_NE(intType, doubleType);
  EXPECT_EQ(Type("cfg/estimate/vel_err_threshold"), doubleType);
  // Keys whose names contain threshold are left out of the check, since the thresholds are stored
  // with the double type.
  for (const std::string& key : KEYS_CONFIG_INT) {
    if (key.find("threshold") == std::string::npos) {
      EXPECT_EQ(Type(key), intType) << key;
    }
  }
  EXPECT_FALSE(Exists("cfg/sub/endpoint/track_targ")) << "not in the mirror lists";
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(TrackRimo, AMirrorWhoseFirstTextWriteFailsWritesNoNumber) {
  // Occupies a mirror text key other than cfg/modname, so the mirror fails at that text write.
  Occupy("cfg/pub/endpoint/track_meas");
  dc_.GetRimoInterface().GetRimoAdapter().Configure(dc_.GetConfig());
  dc_.UpdateDb();
  EXPECT_EQ(Text("cfg/modname"), "trackest") << "the family's share comes first";
  EXPECT_FALSE(Exists("cfg/pub/endpoint/track_sv"));
  // Every integer key is missing too, so the numbers are written only after the texts succeed.
  for (const std::string& key : KEYS_CONFIG_INT) EXPECT_FALSE(Exists(key)) << key;
  // Here the warning reads skip rather than try later.
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Cannot write to RIMO, skip."});
}

TEST(TrackDataContext, StartsWithTheInitialValues) {
  DataContext dc;
  gan::app::Stats stats;
  TrackSv sv;
  AzAlt_Status_Measurement telegram;
  // Filling the telegram with 0xff first shows that GetTrackInfo overwrites it with the zero
  // telegram.
  std::memset(&telegram, 0xff, sizeof telegram);
  dc.GetTrackInfo(stats, sv, telegram);
  // The initial values are a cycle time of -1.0, a timestamp of 0, quality false and empty texts.
  EXPECT_EQ(stats.cycle_time, -1.0);
  EXPECT_EQ(sv.timestamp, 0.0);
  EXPECT_FALSE(sv.quality);
  EXPECT_EQ(sv.displayValue, "");
  EXPECT_EQ(std::get<0>(sv.values), "");
  EXPECT_EQ(std::get<1>(sv.values), 0.0);
  EXPECT_EQ(std::vector<std::string>(sv.paramsNames.begin(), sv.paramsNames.end()), TRACK_SV_NAMES);
  const AzAlt_Status_Measurement zero{};
  EXPECT_EQ(std::memcmp(&telegram, &zero, sizeof zero), 0);
}

TEST(TrackConfig, RegistersTheSharedKeysThenItsOwnWithTheirDefaults) {
  Config config;
  // The keys shared by every program come first, then the estimator's own; these are their
  // defaults before any option is parsed.
  EXPECT_EQ(config.GetParam<std::string>("cfg/modname"), "trackest");
  EXPECT_EQ(config.GetParam<std::string>("cfg/procname"), "qeTrackEst");
  EXPECT_EQ(config.GetParam<std::string>("cfg/log_properties"), "trackest/log.properties");
  EXPECT_EQ(config.GetParam<std::string>("cfg/sm_scxml"), "gan/sm.xml");
  EXPECT_EQ(config.GetParam<std::string>("cfg/sm_scxml_append"), "trackest/sm.xml");
  EXPECT_EQ(config.GetParam<std::string>("cfg/req_endpoint"), "yrk.rr://127.0.0.1:12081/");
  EXPECT_EQ(config.GetParam<int>("cfg/rimo_conn_timeout"), 2);
  EXPECT_FALSE(config.GetBoolParam("cfg/wuk_health_enabled"));
  EXPECT_EQ(config.GetParam<std::string>("cfg/pub/endpoint/track_sv"), "dds.ps:///track_sv");
  EXPECT_EQ(config.GetParam<std::string>("cfg/sub/endpoint/track_targ"), "dds.ps:///track_targ");
  EXPECT_EQ(config.GetParam<std::string>("cfg/dds_qos_prefix"), "");
  EXPECT_EQ(config.GetParam<int>("cfg/updaterimo/period_ms"), 1000);
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/pos_err_threshold"), 5e-05);
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/vel_err_threshold"), 5e-06);
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/vux/call_retry_period_ms"), 250);
}

}  // namespace
}  // namespace qe::trackest
