#pragma once
// The measurement estimators are one program built for seven units. What
// differs between the builds is one row of the unit table: the unit's names
// (module, program, keys, ports), the debug text of a sample and four
// behaviour switches. Each unit's directory defines its row (TableOf<Topics>)
// and its names; everything else is the generic code of this library.
#include <string>
#include <vector>

#include <log4cplus/loglevel.h>

#include <gan/frame/ProgramConfig.hpp>

namespace qelcsif {
class PowerMeasurements;
class M5PosMeasurements;
class AuxMeasurements;
class AzMeasurements;
class AltMeasurements;
class M1CrMeasurements;
class FlMeasurements;
}  // namespace qelcsif

namespace qeif {
class PowerSv;
class M5PosSv;
class AuxSv;
class AzSv;
class AltSv;
class M1crSv;
class FlSv;
}  // namespace qeif

namespace qe::measest {

// ---- Names that are the same in every build ---------------------------------

// Own configuration keys after the two publish endpoints, in registration order.
inline const std::string KEY_CONFIG_UPDATERIMO_PERIOD_MS = "cfg/updaterimo/period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_PERIOD_MS = "cfg/estimate/period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_OPCUA_ENDPOINT = "cfg/estimate/opcua/endpoint";
inline const std::string KEY_CONFIG_ESTIMATE_OPCUA_ATTRIBUTES = "cfg/estimate/opcua/attributes";
inline const std::string KEY_CONFIG_ESTIMATE_OPCUA_SAMPLING_INTERVAL_MS = "cfg/estimate/opcua/sampling_interval_ms";
inline const std::string KEY_CONFIG_ESTIMATE_OPCUA_PUBLISHING_INTERVAL_MS =
    "cfg/estimate/opcua/publishing_interval_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS = "cfg/estimate/vux/loop_period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS = "cfg/estimate/vux/polling_period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS = "cfg/estimate/vux/call_timeout_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS = "cfg/estimate/vux/call_retry_period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ = "cfg/estimate/vux/outstanding_pub_req";

// The local control system's data access: loopback by default (a deployment
// over several hosts sets it), and the attribute list as the address's
// fragment.
inline const std::string CONFIG_DEFAULT_ESTIMATE_OPCUA_ENDPOINT = "opc.ps://127.0.0.1:7677/";
inline const std::string CONFIG_DEFAULT_ESTIMATE_OPCUA_ATTRIBUTES =
    "#4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.M2act1.stat.sState";
inline const int CONFIG_DEFAULT_ESTIMATE_VUX_OUTSTANDING_PUB_REQ = 0;

// State names. The estimate produces only the first.
inline const std::string NOT_OPERATIONAL_ERROR = "NotOperational::Error";
inline const std::string NOT_OPERATIONAL_NOT_READY = "NotOperational::NotReady";
inline const std::string NOT_OPERATIONAL_READY = "NotOperational::Ready";
inline const std::string OPERATIONAL_IDLE = "Operational::Idle";
inline const std::string OPERATIONAL_MOVING = "Operational::Moving";

// The attribute names of the hexapod-type units; only the first names a key.
inline const std::vector<std::string> LCS_HEXAPOD_ATTRIBUTES = {
    "bha1_overtemperature", "bha2_overtemperature", "bha3_overtemperature",
    "bva4_overtemperature", "bva5_overtemperature", "bva6_overtemperature",
    "aApplied_setpoint",    "act_ext_encoder",      "act_health",
    "act_motor_encoder",    "act_screw_encoder",    "act_setpoint",
    "act_status",           "applied_setpoint",     "degraded_mode_actual",
    "global_health",        "global_status",        "length",
    "ltApplied_setpoint_timestamp", "mirror_pos",   "mirror_repos",
    "temperature_hexapod",
};

// ---- The unit table ----------------------------------------------------------

// How the measurement goes into the live-value database.
enum class MeasurementMirror {
  AsDouble,  // the value under the measurement key
  AsBool,    // whether the value differs from 0.0 (NaN included)
  None,      // not written
};

// The debug text of one sample: label + value ("%f") + suffix, logged after
// each successful read at `level`, before or after the read time is taken.
struct DebugText {
  std::string label;
  std::string suffix;
  log4cplus::LogLevel level = log4cplus::DEBUG_LOG_LEVEL;
  bool beforeReadTime = false;
};

// The behaviour switches; fixed per build, no configuration changes them.
struct Switches {
  // true: each estimate cycle sleeps "cfg/estimate/period_ms" before it reads
  // and a failed read resets the read time to 0. false: no pause, a TRACE
  // line per cycle, and the read time keeps the last successful read.
  bool pauseBeforeRead = true;
  // true: the published measurement carries the value read; false: 0.0.
  bool publishValueRead = false;
  // Whether the database activity writes state, quality and age.
  bool mirrorStateVariable = true;
  MeasurementMirror measurementMirror = MeasurementMirror::AsDouble;
};

struct UnitTable {
  std::string unit;  // the unit word in lower case ("power")
  gan::frame::SharedDefaults shared;
  // The program's own keys with their defaults, in registration order, and
  // the two lists of the configuration mirror.
  std::vector<gan::frame::ParamSpec> ownParams;
  std::vector<std::string> keysConfigStr;
  std::vector<std::string> keysConfigInt;
  std::string pubMeasKey;
  std::string pubSvKey;
  // Monitoring keys, below the database activity's prefix.
  std::string monSvState;
  std::string monSvQuality;
  std::string monSvAge;
  std::string monStatsCycleTime;
  std::string monLcs;                         // the measurement key's first part
  std::vector<std::string> monLcsAttributes;  // its first entry completes the key
  DebugText debugText;
  Switches switches;

  std::string MeasurementKey() const { return monLcs + monLcsAttributes.front(); }
};

// The own keys of every build: the two publish endpoints of the unit, then
// the keys that all builds share, each with its default.
std::vector<gan::frame::ParamSpec> MakeOwnParams(const std::string& pubMeasKey, const std::string& pubMeasDefault,
                                                 const std::string& pubSvKey, const std::string& pubSvDefault);
// The mirror's lists: texts (the two endpoints, the OPC UA endpoint and
// attributes), then ints (the periods, intervals and middleware settings).
std::vector<std::string> MakeKeysConfigStr(const std::string& pubMeasKey, const std::string& pubSvKey);
std::vector<std::string> MakeKeysConfigInt();

// ---- The builds --------------------------------------------------------------

// A build's two topic types.
template <class MeasT, class SvT>
struct Topics {
  using Meas = MeasT;
  using Sv = SvT;
};

using PowerTopics = Topics<qelcsif::PowerMeasurements, qeif::PowerSv>;
using M5PosTopics = Topics<qelcsif::M5PosMeasurements, qeif::M5PosSv>;
using AuxTopics = Topics<qelcsif::AuxMeasurements, qeif::AuxSv>;
using AzTopics = Topics<qelcsif::AzMeasurements, qeif::AzSv>;
using AltTopics = Topics<qelcsif::AltMeasurements, qeif::AltSv>;
using M1crTopics = Topics<qelcsif::M1CrMeasurements, qeif::M1crSv>;
using FlTopics = Topics<qelcsif::FlMeasurements, qeif::FlSv>;

// The row of a build; each unit's directory defines its own.
template <class T>
const UnitTable& TableOf();
template <>
const UnitTable& TableOf<PowerTopics>();
template <>
const UnitTable& TableOf<M5PosTopics>();
template <>
const UnitTable& TableOf<AuxTopics>();
template <>
const UnitTable& TableOf<AzTopics>();
template <>
const UnitTable& TableOf<AltTopics>();
template <>
const UnitTable& TableOf<M1crTopics>();
template <>
const UnitTable& TableOf<FlTopics>();

// ---- Helpers of the generic code ----------------------------------------------

// value as printf's "%f" prints a double, however long that is.
std::string FormatFixed(double value);
// An address text with any user information left out, for the log.
std::string WithoutUserInfo(const std::string& address);

}  // namespace qe::measest
