/*
 * Checks the framework's shared configuration key list, the family copy of its constants, and the
 * per-program defaults that QE_PROGRAM_DEFAULTS derives from a module name, process name and port.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <string>
#include <vector>

#include "gan/app/constants.hpp"
#include "pov/constants.hpp"
#include "pov/programDefaults.hpp"

namespace qe::m5posest {
QE_PROGRAM_DEFAULTS("m5posest", "qeM5PosEst", "12082");
}
namespace qe::trackest {
QE_PROGRAM_DEFAULTS("trackest", "qeTrackEst", "12081");
}

namespace {

// The framework list has fifteen keys, and the family list is exactly its first ten, in the same
// order.
TEST(SharedKeys, FrameworkListHoldsFifteenKeysInRegistrationOrder) {
  const std::vector<std::string> expected = {
      "cfg/version",           "cfg/modname",          "cfg/procname",
      "cfg/filename",          "cfg/log_level",        "cfg/log_properties",
      "cfg/sm_scxml",          "cfg/sm_scxml_append",  "cfg/req_endpoint",
      "cfg/rimo_uri_prefix",   "cfg/rimo_conn_timeout", "cfg/rimo_async_period",
      "cfg/wuk_health_enabled", "cfg/dds_qos_profile", "cfg/dds_qos_participant"};
  EXPECT_EQ(pov::KEYS_CONFIG, expected);
  EXPECT_EQ(gan::app::KEYS_CONFIG,
            std::vector<std::string>(expected.begin(), expected.begin() + 10));
}

// Splitting on "/" must give two parts, "cfg" and a non-empty name, so every key is a direct leaf
// of "cfg".
TEST(SharedKeys, EveryKeyHasTwoPartsUnderCfg) {
  for (const auto& key : pov::KEYS_CONFIG) {
    std::vector<std::string> parts;
    boost::split(parts, key, boost::is_any_of("/"));
    ASSERT_EQ(parts.size(), 2u) << key;
    EXPECT_EQ(parts[0], "cfg") << key;
    EXPECT_FALSE(parts[1].empty()) << key;
  }
}

// The family constants must hold the same texts as the framework's.
TEST(SharedKeys, FamilyConstantsCopyTheFramework) {
  EXPECT_EQ(gan::app::KEY_CONFIG_SM_APPEND, "cfg/sm_scxml_append");
  EXPECT_EQ(gan::app::KEY_CONFIG_WUK_HEALTH_ENABLED, "cfg/wuk_health_enabled");
  EXPECT_EQ(gan::app::KEY_MON_WUK_REASON, pov::KEY_MON_WUK_REASON);
  EXPECT_EQ(gan::app::LOGGER_NAME, "ganapp");
  EXPECT_EQ(pov::SM_LOGGER_NAME, "pov.sm");
  EXPECT_EQ(kor::log::TixLogManager::_APPLICATION_NAME, "");
}

TEST(ProgramDefaults, FollowTheModuleAndPort) {
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_LOG_PROPERTIES, "trackest/log.properties");
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_SCXML_APPEND, "trackest/sm.xml");
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_SCXML_FILENAME, "gan/sm.xml");
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_FILENAME, "");
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_PROCNAME, "qeTrackEst");
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_REQ_ENDPOINT, "yrk.rr://127.0.0.1:12081/");
  EXPECT_EQ(qe::m5posest::CONFIG_DEFAULT_REQ_ENDPOINT, "yrk.rr://127.0.0.1:12082/");
  EXPECT_EQ(qe::m5posest::CONFIG_DEFAULT_RIMO_CONN_TIMEOUT, 2);
  EXPECT_EQ(qe::m5posest::CONFIG_DEFAULT_RIMO_ASYNC_PERIOD, 1000);
  // The point URI prefix plus the module name and a slash gives that module's point path.
  EXPECT_EQ(qe::trackest::CONFIG_DEFAULT_RIMO_URI_PREFIX + qe::trackest::CONFIG_DEFAULT_MODNAME + "/",
            "tix.rimo:/kor/gan/trackest/");
}

}  // namespace
