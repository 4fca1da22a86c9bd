// The unit controllers' configuration mirror in the test run's live-value
// database (the Redis at QE_REDIS_HOST/QE_REDIS_PORT): the four unit keys as
// text points under the daemon's module name, at start-up and again after a
// configuration reload.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>

#include "controllerTestSupport.hpp"

namespace {

using namespace unitctr_test;
using qe::testsupport::envOr;

struct MirrorCase {
  std::string word;
  std::string program;
  std::string svDefault;  // the estimator's state-variable address
};

// gtest names a failing case by its program.
void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.program; }

std::string PrintName(const ::testing::TestParamInfo<MirrorCase>& info) { return info.param.word; }

class UnitControllerMirror : public ::testing::TestWithParam<MirrorCase> {
 protected:
  void SetUp() override {
    std::string server;
    ASSERT_TRUE(qe::testsupport::connectTestRedis(server, redis_));
    modname_ = GetParam().word + "ctr_" + qe::testsupport::uniqueTag();
    config_ = std::make_unique<qe::testsupport::TempFile>("", "qe-unitctr-cfg");
  }
  void TearDown() override {
    if (redis_) qe::testsupport::deleteKeys(*redis_, "*" + modname_ + "*");
  }

  // The text value of a mirrored key, "<none>" when there is no point.
  std::string Value(const std::string& key) {
    const auto fields = qe::testsupport::storedValue(*redis_, "/kor/gan/" + modname_ + "/" + key);
    const auto found = fields.find("text");
    return found == fields.end() ? "<none>" : found->second;
  }
  bool WaitValue(const std::string& key, const std::string& value) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Value(key) != value) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void WriteConfig(const std::string& attributes) {
    std::ofstream(config_->path()) << "cfg:\n  opcua:\n    attributes: \"" << attributes << "\"\n";
  }

  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::string modname_;
  std::unique_ptr<qe::testsupport::TempFile> config_;
};

TEST_P(UnitControllerMirror, MirrorsTheUnitKeysAndMirrorsAgainAfterAReload) {
  const MirrorCase& unit = GetParam();
  const std::string svKey = "cfg/sub/endpoint/" + unit.word + "_sv";
  const std::string measKey = "cfg/sub/endpoint/" + unit.word + "_meas";
  const std::string measAddress = "yrk.ps://127.0.0.1:1/" + unit.word + "_elsewhere";
  WriteConfig("");
  Controller ctr(unit.program, {"--rimo", envOr("QE_REDIS_HOST") + ":" + envOr("QE_REDIS_PORT"), "-c",
                                config_->path(), "-s", "cfg/modname=" + modname_, "-s", measKey + "=" + measAddress});
  ASSERT_TRUE(ctr.Started()) << ctr.Log();

  // At start-up: the defaults, the overridden key, and an empty text as an
  // empty text point. The keys are written one after the other while the
  // test looks.
  EXPECT_TRUE(WaitValue(measKey, measAddress)) << Value(measKey) << "\n" << ctr.Log();
  EXPECT_TRUE(WaitValue(svKey, unit.svDefault)) << Value(svKey);
  EXPECT_TRUE(WaitValue("cfg/opcua/endpoint", "opc.ps://127.0.0.1:7677/")) << Value("cfg/opcua/endpoint");
  EXPECT_TRUE(WaitValue("cfg/opcua/attributes", "")) << Value("cfg/opcua/attributes");
  // The family's part of the mirror comes first and is there as well.
  EXPECT_EQ(Value("cfg/modname"), modname_);

  // Init reloads the configuration file and mirrors the new value.
  WriteConfig("4,MAIN.Light;4,MAIN.Fan");
  ASSERT_EQ(ctr.Std("Init"), "OK");
  EXPECT_TRUE(WaitValue("cfg/opcua/attributes", "4,MAIN.Light;4,MAIN.Fan")) << ctr.Log();
  EXPECT_EQ(Value(measKey), measAddress);
  EXPECT_EQ(ctr.Exit(), 0) << ctr.Log();
}

INSTANTIATE_TEST_SUITE_P(
    SixUnits, UnitControllerMirror,
    ::testing::Values(MirrorCase{"alt", "qeAltCtr", "yrk.ps://127.0.0.1:12346/alt_sv"},
                      MirrorCase{"az", "qeAzCtr", "yrk.ps://127.0.0.1:12348/az_sv"},
                      MirrorCase{"fl", "qeFlCtr", "yrk.ps://127.0.0.1:12352/fl_sv"},
                      MirrorCase{"m5pos", "qeM5PosCtr", "yrk.ps://127.0.0.1:12356/m5pos_sv"},
                      MirrorCase{"power", "qePowerCtr", "yrk.ps://127.0.0.1:12358/power_sv"},
                      MirrorCase{"aux", "qeAuxCtr", "yrk.ps://127.0.0.1:12350/aux_sv"}),
    PrintName);

}  // namespace
