#pragma once
// What a unit's header writes into its namespace qe::<u>est: the names that
// carry the unit word (keys, defaults, monitoring keys, with <UU> in their
// constant names) and the classes of the program under their own names,
// which are the generic estimator's built for the unit's topic types.
//
//   namespace qe::powerest {
//   QE_PROGRAM_DEFAULTS("powerest", "qePowerEst", "12081");
//   QE_MEASEST_UNIT_NAMES(POWER, "power", "12357", "12358");
//   inline const std::vector<std::string> KEY_MON_LCS_POWER_ATTRIBUTES = measest::LCS_HEXAPOD_ATTRIBUTES;
//   QE_MEASEST_UNIT_CLASSES(PowerTopics, Power, Power);
//   }
//
// and its row of the unit table (TableOf<PowerTopics>) starts with
// QE_MEASEST_ROW_NAMES(POWER, "power").
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pov/programDefaults.hpp>

#include <measest/Estimator.hpp>
#include <measest/UnitTable.hpp>

// The names of unit UU (upper case) with unit word u; the publish endpoints
// on the loopback address with ports MEAS_PORT and SV_PORT.
#define QE_MEASEST_UNIT_NAMES(UU, u, MEAS_PORT, SV_PORT)                                                   \
  using ::qe::measest::KEY_CONFIG_UPDATERIMO_PERIOD_MS;                                                     \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_PERIOD_MS;                                                       \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_OPCUA_ENDPOINT;                                                  \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_OPCUA_ATTRIBUTES;                                                \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_OPCUA_SAMPLING_INTERVAL_MS;                                      \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_OPCUA_PUBLISHING_INTERVAL_MS;                                    \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS;                                              \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS;                                           \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS;                                             \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS;                                        \
  using ::qe::measest::KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ;                                         \
  using ::qe::measest::CONFIG_DEFAULT_ESTIMATE_OPCUA_ENDPOINT;                                              \
  using ::qe::measest::CONFIG_DEFAULT_ESTIMATE_OPCUA_ATTRIBUTES;                                            \
  using ::qe::measest::CONFIG_DEFAULT_ESTIMATE_VUX_OUTSTANDING_PUB_REQ;                                     \
  using ::qe::measest::NOT_OPERATIONAL_ERROR;                                                               \
  using ::qe::measest::NOT_OPERATIONAL_NOT_READY;                                                           \
  using ::qe::measest::NOT_OPERATIONAL_READY;                                                               \
  using ::qe::measest::OPERATIONAL_IDLE;                                                                    \
  using ::qe::measest::OPERATIONAL_MOVING;                                                                  \
  inline const std::string KEY_CONFIG_PUB_ENDPOINT_##UU##_MEAS = "cfg/pub/endpoint/" u "_meas";             \
  inline const std::string KEY_CONFIG_PUB_ENDPOINT_##UU##_SV = "cfg/pub/endpoint/" u "_sv";                 \
  inline const std::string CONFIG_DEFAULT_PUB_ENDPOINT_##UU##_MEAS =                                        \
      "yrk.ps://127.0.0.1:" MEAS_PORT "/" u "_meas";                                                        \
  inline const std::string CONFIG_DEFAULT_PUB_ENDPOINT_##UU##_SV = "yrk.ps://127.0.0.1:" SV_PORT "/" u "_sv"; \
  inline const std::vector<std::string> KEYS_CONFIG_STR =                                                   \
      ::qe::measest::MakeKeysConfigStr(KEY_CONFIG_PUB_ENDPOINT_##UU##_MEAS, KEY_CONFIG_PUB_ENDPOINT_##UU##_SV); \
  inline const std::vector<std::string> KEYS_CONFIG_INT = ::qe::measest::MakeKeysConfigInt();               \
  inline const std::string KEY_MON_##UU##_SV_STATE = "mon/estimate/sv/" u "/state";                         \
  inline const std::string KEY_MON_##UU##_SV_QUALITY = "mon/estimate/sv/" u "/quality";                     \
  inline const std::string KEY_MON_##UU##_SV_AGE = "mon/estimate/sv/" u "/age";                             \
  inline const std::string KEY_MON_ESTIMATE_STATS_##UU##_CYCLE_TIME = "mon/estimate/stats/" u "/cycle_time"; \
  inline const std::string KEY_MON_LCS_##UU = "mon/estimate/lcs/" u "/"

// The part of a unit's row that its names give (used inside the unit's
// namespace, after QE_MEASEST_UNIT_NAMES and the attribute list).
#define QE_MEASEST_ROW_NAMES(UU, u)                                                                      \
  .unit = u, .shared = QE_FRAME_SHARED_DEFAULTS(),                                                        \
  .ownParams = ::qe::measest::MakeOwnParams(KEY_CONFIG_PUB_ENDPOINT_##UU##_MEAS,                          \
                                            CONFIG_DEFAULT_PUB_ENDPOINT_##UU##_MEAS,                      \
                                            KEY_CONFIG_PUB_ENDPOINT_##UU##_SV,                            \
                                            CONFIG_DEFAULT_PUB_ENDPOINT_##UU##_SV),                       \
  .keysConfigStr = KEYS_CONFIG_STR, .keysConfigInt = KEYS_CONFIG_INT,                                     \
  .pubMeasKey = KEY_CONFIG_PUB_ENDPOINT_##UU##_MEAS, .pubSvKey = KEY_CONFIG_PUB_ENDPOINT_##UU##_SV,        \
  .monSvState = KEY_MON_##UU##_SV_STATE, .monSvQuality = KEY_MON_##UU##_SV_QUALITY,                       \
  .monSvAge = KEY_MON_##UU##_SV_AGE, .monStatsCycleTime = KEY_MON_ESTIMATE_STATS_##UU##_CYCLE_TIME,       \
  .monLcs = KEY_MON_LCS_##UU, .monLcsAttributes = KEY_MON_LCS_##UU##_ATTRIBUTES

// The program's classes for the build TOPICS; U names the unit in the
// methods of the data context and the state-variable and statistics writers,
// UMEAS in the measurement writer.
#define QE_MEASEST_UNIT_CLASSES(TOPICS, U, UMEAS)                                                           \
  using Topics = ::qe::measest::TOPICS;                                                                      \
  using Program = ::qe::measest::Program<Topics>;                                                            \
  inline log4cplus::Logger& GetLogger() { return Program::Logger(); }                                        \
  using Stats = ::qe::measest::Stats;                                                                        \
  using OpStateVar = ::qe::measest::OpStateVar;                                                              \
  using Config = ::qe::measest::Config<Topics>;                                                              \
  using StateEstimation = ::qe::measest::StateEstimation<Topics>;                                            \
  class RimoInterface : public ::qe::measest::RimoInterface<Topics> {                                        \
   public:                                                                                                   \
    using ::qe::measest::RimoInterface<Topics>::RimoInterface;                                               \
    void Set##U##Sv(const OpStateVar& sv) { SetSv(sv); }                                                     \
    void Set##U##Stats(const Stats& stats) { SetStats(stats); }                                              \
    void Set##UMEAS##Measurements(std::shared_ptr<Topics::Meas> sample) { SetMeasurements(std::move(sample)); } \
  };                                                                                                         \
  class DataContext : public ::qe::measest::DataContext<Topics> {                                            \
   public:                                                                                                   \
    void Set##U##Info(const Stats& stats, const OpStateVar& sv, std::shared_ptr<Topics::Meas> sample) {      \
      SetInfo(stats, sv, std::move(sample));                                                                 \
    }                                                                                                        \
    void Get##U##Info(Stats& stats, OpStateVar& sv, std::shared_ptr<Topics::Meas>& sample) {                 \
      GetInfo(stats, sv, sample);                                                                            \
    }                                                                                                        \
    std::unique_ptr<::qe::measest::RimoInterface<Topics>> CreateRimoInterface(                               \
        const std::string& prefix) override {                                                                \
      return std::make_unique<RimoInterface>(prefix);                                                        \
    }                                                                                                        \
  };                                                                                                         \
  using ActivityEstimate = ::qe::measest::ActivityEstimate<Topics>;                                          \
  using ActivityUpdateRimo = ::qe::measest::ActivityUpdateRimo<Topics>;                                      \
  using ActionMgr = ::qe::measest::ActionMgr<Topics>
