// The unit controller's configuration mirror in one process, against the
// test run's live-value database (QE_REDIS_HOST/QE_REDIS_PORT): each of the
// four unit keys is written on its own, so a key whose write fails holds
// back none of the others (the estimators' mirror stops there instead). A
// failed write is provoked as it happens in service: a point that already
// exists with another type.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qe/testsupport/redis.hpp>

#include "altctr.hpp"

namespace {

// The four unit keys of the altitude controller with their default values,
// in the order they are mirrored.
struct UnitKey {
  std::string key;
  std::string value;
};
const std::vector<UnitKey> kAltKeys = {
    {"cfg/sub/endpoint/alt_meas", "yrk.ps://127.0.0.1:12345/alt_meas"},
    {"cfg/sub/endpoint/alt_sv", "yrk.ps://127.0.0.1:12346/alt_sv"},
    {"cfg/opcua/endpoint", "opc.ps://127.0.0.1:7677/"},
    {"cfg/opcua/attributes", ""},
};

class UnitControllerMirrorInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    qe::testsupport::SilenceRootLogger();
    ASSERT_TRUE(qe::testsupport::connectTestRedis(server_, redis_));
  }
  void TearDown() override {
    for (const std::string& tag : tags_) qe::testsupport::deleteKeys(*redis_, "*/it/" + tag + "/*");
  }

  // A data context of the altitude controller connected to the test's
  // database below a prefix of its own.
  std::unique_ptr<qe::altctr::DataContext> Context(const std::string& tag) {
    tags_.push_back(tag);
    auto dc = std::make_unique<qe::altctr::DataContext>();
    std::vector<std::string> args = {"qeAltCtr", "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag + "/", "--rimo",
                                     server_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_TRUE(dc->GetConfig().ParseOptions(static_cast<int>(argv.size()), argv.data()));
    dc->GetConfig().ApplyCmdLineOptions();
    dc->GetRimoInterface().GetRimoAdapter().Configure(dc->GetConfig());
    return dc;
  }
  std::map<std::string, std::string> Stored(const std::string& tag, const std::string& key) {
    return qe::testsupport::storedValue(*redis_, "/it/" + tag + "/altctr/" + key);
  }

  std::string server_;
  std::unique_ptr<kor::rimo::redis::RedisClient> redis_;
  std::vector<std::string> tags_;
};

TEST_F(UnitControllerMirrorInProcess, AFailedWriteHoldsBackNoneOfTheOtherKeys) {
  // Each case makes one of the four keys a point of another type first.
  for (std::size_t occupied = 0; occupied < kAltKeys.size(); ++occupied) {
    SCOPED_TRACE(kAltKeys[occupied].key);
    const std::string tag = "unitctr-mirror-" + qe::testsupport::uniqueTag();
    auto dc = Context(tag);
    qe::altctr::RimoInterface other("");
    other.GetRimoAdapter().Configure(dc->GetConfig());
    ASSERT_TRUE(other.GetRimoAdapter().TrySet<double>("tix.rimo:/it/" + tag + "/altctr/" + kAltKeys[occupied].key,
                                                      0.5, gan::frame::RimoNow()));
    const auto occupiedBefore = Stored(tag, kAltKeys[occupied].key);

    qe::testsupport::LogCapture log("altctr", log4cplus::TRACE_LOG_LEVEL);
    ASSERT_NO_THROW(dc->UpdateDb());

    for (std::size_t i = 0; i < kAltKeys.size(); ++i) {
      const auto stored = Stored(tag, kAltKeys[i].key);
      if (i == occupied) {
        EXPECT_EQ(stored, occupiedBefore) << "the point of another type is left as it was";
      } else {
        ASSERT_NE(stored.find("text"), stored.end()) << kAltKeys[i].key;
        EXPECT_EQ(stored.at("text"), kAltKeys[i].value) << kAltKeys[i].key;
      }
    }
    // The adapter reports the failure; the mirror logs nothing of its own.
    EXPECT_TRUE(log.Messages(log4cplus::WARN_LOG_LEVEL).empty());
  }
}

}  // namespace
