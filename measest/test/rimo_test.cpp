// The database side of each build against a real Redis: the monitoring
// writers (state variable or not, the measurement as a double, a flag or not
// at all, the cycle time), where a failed write stops, the configuration
// mirror and the database activity's first values. A failed write is
// provoked as it happens in service: a point that exists with another type.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <tessel/context.hpp>
#include <tessel/statemachine.hpp>

#include <gan/app/Application.hpp>
#include <kor/rimo/redisClient.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/logCapture.hpp>

#include "unitCases.hpp"
#include <qe/testsupport/redis.hpp>

namespace qe::measest::test {
namespace {

using namespace std::chrono_literals;

// Runs during static initialization, before any test: it gives log4cplus a console appender and
// lets the root logger print only ERROR and above. The captures in the fixture attach to the
// module's own logger, with their own levels.
const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  return true;
}();

// A Redis-backed fixture for one build: its data context connected to the
// test's database, a private key prefix, and the module logger's records.
template <class C>
class RimoFixture {
 public:
  // A failed Redis connection ends Start at this ASSERT, so tag_, prefix_ and log_ are only set
  // once a server is reached.
  void Start() {
    ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_));
    // Each unit and each run gets its own tag. All points then lie under it/<tag>/, which keeps
    // concurrent runs apart and lets Stop delete exactly this test's keys.
    tag_ = "measest-" + e_.unit + "-" + qe::testsupport::uniqueTag();
    // The rimo prefix and a 20 ms database period are passed as command-line settings, with --rimo
    // naming the test server. ApplySettings then applies them to this build's configuration, which
    // every Interface and the activity read.
    std::vector<std::string> args = Settings(e_.procname, {"cfg/rimo_uri_prefix=tix.rimo:/it/" + tag_ + "/",
                                                           "cfg/updaterimo/period_ms=20"});
    args.push_back("--rimo");
    args.push_back(server_);
    ApplySettings(dc_.GetConfig(), args);
    // This is the monitoring root for the interfaces under test. For a module m and tag t it is
    // "tix.rimo:/it/t/m/", and Field reads the same path back from the Redis hash
    // "rimo:val:/it/t/m/<key>".
    prefix_ = "tix.rimo:/it/" + tag_ + "/" + e_.modname + "/";
    // The capture is created after the configuration is applied and records INFO and above.
    // Warnings filters it to WARN, so every test sees only the records its own writes caused.
    log_ = std::make_unique<qe::testsupport::LogCapture>(e_.modname, log4cplus::INFO_LOG_LEVEL);
  }
  // The capture is dropped first. Without a client, Start never reached the database, so nothing
  // was written and there is nothing to delete.
  void Stop() {
    log_.reset();
    if (!redis_) return;
    qe::testsupport::deleteTagged(*redis_, tag_);
  }

  // Each interface gets its own adapter, configured from the fixture's configuration, so it writes
  // to the same server as the data context. An empty prefix, as Occupy uses, takes full keys.
  std::unique_ptr<typename C::RimoInterface> Interface(const std::string& prefix) {
    auto rimo = std::make_unique<typename C::RimoInterface>(prefix);
    rimo->GetRimoAdapter().Configure(dc_.GetConfig());
    return rimo;
  }
  // Makes `key` (below the monitoring prefix unless `bare`) a point of
  // type `Other`, so a write of another type fails.
  template <class Other = double>
  void Occupy(const std::string& key, bool bare = false) {
    // Occupy uses a second interface with no prefix, so the whole key is spelled out here.
    auto other = Interface("");
    const std::string full = (bare ? "tix.rimo:/it/" + tag_ + "/" + e_.modname + "/" : prefix_) + key;
    // Writes a default Other (0.0 for double). Any later write of another type to this point is
    // then refused, the way a point of the wrong type behaves in service.
    ASSERT_TRUE(other->GetRimoAdapter().template TrySet<Other>(full, Other{}, gan::frame::RimoNow()));
  }
  // A missing point and a Redis error both give nullopt. An absent value therefore compares
  // unequal to any expected string.
  std::optional<std::string> Field(const std::string& key, const char* field = "text") {
    auto r = redis_->Command({"HGET", "rimo:val:/it/" + tag_ + "/" + e_.modname + "/" + key, field});
    if (r.isNil() || r.isError()) return std::nullopt;
    return r.str();
  }
  // Checks the "type" field rather than the text, so a flag counts as existing whatever text it
  // holds.
  bool Exists(const std::string& key) { return Field(key, "type").has_value(); }
  std::vector<std::string> Warnings() { return log_->Messages(log4cplus::WARN_LOG_LEVEL); }

  // Declared before dc_ and the strings, so it is initialised before Start reads its unit and
  // names.
  const Expected e_ = C::expected();
  typename C::DataContext dc_;
  std::string server_, tag_, prefix_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::unique_ptr<qe::testsupport::LogCapture> log_;
};

template <class C>
class EstimatorRimo : public ::testing::Test, public RimoFixture<C> {
 protected:
  // this-> is required because RimoFixture<C> is a dependent base, so its members are not found
  // without it.
  void SetUp() override { this->Start(); }
  void TearDown() override { this->Stop(); }

  // For the unit "aux" and the leaf "state" this gives "mon/estimate/sv/aux/state".
  std::string SvKey(const std::string& leaf) { return "mon/estimate/sv/" + this->e_.unit + "/" + leaf; }
  std::string MeasKey() { return "mon/estimate/lcs/" + this->e_.unit + "/" + this->e_.measAttribute; }
  std::string CycleKey() { return "mon/estimate/stats/" + this->e_.unit + "/cycle_time"; }
};
TYPED_TEST_SUITE(EstimatorRimo, AllUnits, UnitNames);

// The setters are followed at once by reads with no waiting, so each write must already be in
// Redis when its setter returns.
TYPED_TEST(EstimatorRimo, WritesTheMonitoringValuesTheUnitMirrors) {
  const Expected& e = this->e_;
  auto rimo = this->Interface(this->prefix_);
  rimo->SetSv(OpStateVar{"NotOperational::Error", true, 0.25});
  auto sample = std::make_shared<typename TypeParam::Measurements>();
  sample->setValue(0.5);
  rimo->SetMeasurements(sample);
  rimo->SetStats(Stats{0.125});

  if (e.mirrorSv) {
    EXPECT_EQ(this->Field(this->SvKey("state")), "NotOperational::Error");
    EXPECT_TRUE(this->Exists(this->SvKey("quality")));
    EXPECT_EQ(this->Field(this->SvKey("age")), "0.25");
  } else {
    for (const char* leaf : {"state", "quality", "age"}) EXPECT_FALSE(this->Exists(this->SvKey(leaf))) << leaf;
  }
  switch (e.measMirror) {
    case MeasMirror::Double:
      EXPECT_EQ(this->Field(this->MeasKey()), "0.5");
      // The cycle time, "0.125", is a double. Sharing its type field shows the measurement was
      // written as a double too.
      EXPECT_EQ(this->Field(this->MeasKey(), "type"), this->Field(this->CycleKey(), "type")) << "a double";
      break;
    case MeasMirror::Bool:
      EXPECT_TRUE(this->Exists(this->MeasKey()));
      // A flag has a type field different from the cycle time's double.
      EXPECT_NE(this->Field(this->MeasKey(), "type"), this->Field(this->CycleKey(), "type")) << "a flag";
      break;
    case MeasMirror::None: {
      // The pattern covers every module under this tag, so no lcs point may exist for any unit.
      auto keys = this->redis_->Command({"KEYS", "rimo:val:*/it/" + this->tag_ + "/*/mon/estimate/lcs/*"});
      EXPECT_EQ(keys.size(), 0u);
      break;
    }
  }
  EXPECT_EQ(this->Field(this->CycleKey()), "0.125");
  EXPECT_TRUE(this->Warnings().empty());
}

// Occupying the state point with a double makes the state write fail. Quality and age, which
// follow it, are not written, while the measurement and the cycle time still are. Exactly one
// warning is logged.
TYPED_TEST(EstimatorRimo, AFailedStateWriteHoldsBackQualityAndAgeOnly) {
  if (!this->e_.mirrorSv) GTEST_SKIP() << "the unit does not mirror its state variable";
  this->Occupy(this->SvKey("state"));
  auto rimo = this->Interface(this->prefix_);
  rimo->SetSv(OpStateVar{"NotOperational::Error", true, 0.25});
  auto sample = std::make_shared<typename TypeParam::Measurements>();
  sample->setValue(0.5);
  rimo->SetMeasurements(sample);
  rimo->SetStats(Stats{0.125});
  EXPECT_FALSE(this->Exists(this->SvKey("quality")));
  EXPECT_FALSE(this->Exists(this->SvKey("age")));
  EXPECT_EQ(this->Field(this->CycleKey()), "0.125");
  if (this->e_.measMirror != MeasMirror::None) {
    EXPECT_TRUE(this->Exists(this->MeasKey()));
  }
  EXPECT_EQ(this->Warnings(), std::vector<std::string>{"Cannot write to RIMO, try later."});
}

TYPED_TEST(EstimatorRimo, TheConfigurationMirrorWritesTextsThenInts) {
  auto& dc = this->dc_;
  // The mirror is written only after the adapter is configured. UpdateDb writes it in one call, so
  // the reads below need no wait.
  dc.GetRimoInterface().GetRimoAdapter().Configure(dc.GetConfig());
  dc.UpdateDb();
  const Expected& e = this->e_;
  // Bare keys resolve below the daemon's own prefix.
  EXPECT_EQ(this->Field("cfg/modname"), e.modname);
  EXPECT_EQ(this->Field("cfg/pub/endpoint/" + e.unit + "_meas"),
            "yrk.ps://127.0.0.1:" + std::to_string(e.measPort) + "/" + e.unit + "_meas");
  EXPECT_EQ(this->Field("cfg/pub/endpoint/" + e.unit + "_sv"),
            "yrk.ps://127.0.0.1:" + std::to_string(e.svPort) + "/" + e.unit + "_sv");
  EXPECT_EQ(this->Field("cfg/estimate/opcua/endpoint"), "opc.ps://127.0.0.1:7677/");
  EXPECT_EQ(this->Field("cfg/estimate/opcua/attributes"), "#4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.M2act1.stat.sState");
  EXPECT_EQ(this->Field("cfg/updaterimo/period_ms"), "20");
  EXPECT_EQ(this->Field("cfg/estimate/vux/loop_period_ms"), "50");
  EXPECT_EQ(this->Field("cfg/estimate/vux/call_retry_period_ms"), "250");
  EXPECT_EQ(this->Field("cfg/estimate/vux/outstanding_pub_req"), "0");
  // Compares type fields: the period is stored as an int, which differs from the endpoint's text
  // type, and the publishing interval shares the period's int type.
  const auto intType = this->Field("cfg/estimate/period_ms", "type");
  EXPECT_NE(intType, this->Field("cfg/estimate/opcua/endpoint", "type"));
  EXPECT_EQ(this->Field("cfg/estimate/opcua/publishing_interval_ms", "type"), intType);
  EXPECT_TRUE(this->Warnings().empty());
}

TYPED_TEST(EstimatorRimo, TheConfigurationMirrorStopsAtTheFirstFailedWrite) {
  const Expected& e = this->e_;
  // The sv endpoint point is taken by a double. Keys written before it (modname, the meas
  // endpoint) exist afterwards. The opcua texts and all the ints, written after it, do not, and
  // the single warning says "skip".
  this->Occupy("cfg/pub/endpoint/" + e.unit + "_sv", true);
  auto& dc = this->dc_;
  dc.GetRimoInterface().GetRimoAdapter().Configure(dc.GetConfig());
  dc.UpdateDb();
  EXPECT_EQ(this->Field("cfg/modname"), e.modname) << "the family's keys come first";
  EXPECT_TRUE(this->Exists("cfg/pub/endpoint/" + e.unit + "_meas"));
  EXPECT_FALSE(this->Exists("cfg/estimate/opcua/endpoint"));
  EXPECT_FALSE(this->Exists("cfg/estimate/opcua/attributes"));
  for (const char* key : {"cfg/updaterimo/period_ms", "cfg/estimate/period_ms", "cfg/estimate/vux/outstanding_pub_req"})
    EXPECT_FALSE(this->Exists(key)) << key;
  EXPECT_EQ(this->Warnings(), std::vector<std::string>{"Cannot write to RIMO, skip."});
}

// Before any SetInfo the activity writes placeholders: -1 for the cycle time and the age,
// "NotOperational::Error" for the state, and no measurement. After SetInfo it mirrors the new
// values within a few 20 ms cycles.
TYPED_TEST(EstimatorRimo, TheActivityWritesTheInitialValuesThenTheLatest) {
  const Expected& e = this->e_;
  gan::app::Application app(e.modname, this->dc_);
  tessel::StateMachine machine;
  tessel::Context context(machine);
  typename TypeParam::ActivityUpdateRimo activity(TypeParam::ActivityUpdateRimo::ID, app, this->dc_);
  activity.start(context);
  // Polls 400 times at 5 ms, about 2 s, and returns false if the value never appears.
  auto waitFor = [&](const std::string& key, const std::string& value) {
    for (int i = 0; i < 400; ++i) {
      if (this->Field(key) == value) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Before the estimate activity's first cycle.
  ASSERT_TRUE(waitFor(this->CycleKey(), "-1"));
  if (e.mirrorSv) {
    EXPECT_TRUE(waitFor(this->SvKey("age"), "-1"));
    EXPECT_EQ(this->Field(this->SvKey("state")), "NotOperational::Error");
  }
  EXPECT_FALSE(this->Exists(this->MeasKey())) << "no sample yet";

  auto sample = std::make_shared<typename TypeParam::Measurements>();
  sample->setValue(3.5);
  this->dc_.SetInfo(Stats{0.75}, OpStateVar{"NotOperational::Error", true, 0.125}, sample);
  EXPECT_TRUE(waitFor(this->CycleKey(), "0.75"));
  if (e.mirrorSv) {
    EXPECT_TRUE(waitFor(this->SvKey("age"), "0.125"));
  }
  if (e.measMirror == MeasMirror::Double) {
    EXPECT_TRUE(waitFor(this->MeasKey(), "3.5"));
  }
  if (e.measMirror == MeasMirror::Bool) {
    // Only presence is checked for a flag, polled with the same 2 s limit as waitFor.
    for (int i = 0; i < 400 && !this->Exists(this->MeasKey()); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(this->Exists(this->MeasKey()));
  }
  activity.stop(context);
  EXPECT_FALSE(activity.IsRunning());
}

// The auxiliaries' measurement as a flag: true when it is not 0.0.
class AuxFlag : public ::testing::Test, public RimoFixture<AuxCase> {
 protected:
  // No this-> is needed here, because RimoFixture<AuxCase> is not a dependent base.
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
};

TEST_F(AuxFlag, ZeroIsFalseAnythingElseIsTrue) {
  auto rimo = Interface(prefix_);
  const std::string key = "mon/estimate/lcs/aux/bha1_overtemperature";
  // -0.0 compares equal to 0.0 and so gives "false". NaN compares unequal to everything, including
  // 0.0, and so gives "true".
  for (const auto& [value, expected] : std::vector<std::pair<double, std::string>>{
           {0.0, "false"}, {0.5, "true"}, {-0.0, "false"}, {std::numeric_limits<double>::quiet_NaN(), "true"},
           {-2.0, "true"}}) {
    auto sample = std::make_shared<qelcsif::AuxMeasurements>();
    sample->setValue(value);
    rimo->SetAuxMeasurements(sample);
    EXPECT_EQ(Field(key), expected) << value;
  }
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(AuxFlag, APointOfAnotherTypeFailsEveryFlagWriteButNotTheCycleTime) {
  // The flag point is taken by a double, so writing the boolean fails. The cycle time, a double,
  // is still written, and only one warning appears.
  Occupy("mon/estimate/lcs/aux/bha1_overtemperature");
  auto rimo = Interface(prefix_);
  auto sample = std::make_shared<qelcsif::AuxMeasurements>();
  sample->setValue(1.0);
  rimo->SetAuxSv(OpStateVar{});
  rimo->SetAuxMeasurements(sample);
  rimo->SetAuxStats(Stats{0.5});
  EXPECT_EQ(Field("mon/estimate/stats/aux/cycle_time"), "0.5");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Cannot write to RIMO, try later."});
}

}  // namespace
}  // namespace qe::measest::test
