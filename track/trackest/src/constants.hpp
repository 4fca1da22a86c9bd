/*
 * Names and defaults of the track estimator: the shared program defaults, its own configuration
 * keys and their default values, the key lists mirrored to the live-value database, the monitoring
 * keys, the state texts, the state variable parameter names and the axis status segment. All are
 * inline, so every translation unit shares one definition of each.
 */
#pragma once
// The track estimator's names: its defaults of the shared keys, its own
// configuration and monitoring keys, and the state texts it produces.
#include <string>
#include <vector>

#include <pov/programDefaults.hpp>

namespace qe::trackest {

QE_PROGRAM_DEFAULTS("trackest", "qeTrackEst", "12081");

// Own configuration keys, in the order the program registers them.
inline const std::string KEY_CONFIG_DDS_QOS_PROFILE = "cfg/dds_qos_profile";
// The three QoS keys have no default here; OwnParams registers each of them with an empty string.
inline const std::string KEY_CONFIG_DDS_QOS_PARTICIPANT = "cfg/dds_qos_participant";
inline const std::string KEY_CONFIG_DDS_QOS_PREFIX = "cfg/dds_qos_prefix";
inline const std::string KEY_CONFIG_PUB_ENDPOINT_TRACK_MEAS = "cfg/pub/endpoint/track_meas";
inline const std::string KEY_CONFIG_PUB_ENDPOINT_TRACK_SV = "cfg/pub/endpoint/track_sv";
inline const std::string KEY_CONFIG_SUB_ENDPOINT_TRACK_TARG = "cfg/sub/endpoint/track_targ";
inline const std::string KEY_CONFIG_UPDATERIMO_PERIOD_MS = "cfg/updaterimo/period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_PERIOD_MS = "cfg/estimate/period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_POS_ERR_THRESHOLD = "cfg/estimate/pos_err_threshold";
inline const std::string KEY_CONFIG_ESTIMATE_VEL_ERR_THRESHOLD = "cfg/estimate/vel_err_threshold";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS = "cfg/estimate/vux/loop_period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS = "cfg/estimate/vux/polling_period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS = "cfg/estimate/vux/call_timeout_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS =
    "cfg/estimate/vux/call_retry_period_ms";
inline const std::string KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ =
    "cfg/estimate/vux/outstanding_pub_req";

// The endpoint defaults use the dds.ps scheme with the topic as the path; the activity test
// overrides track_sv with an inproc.ps topic.
inline const std::string CONFIG_DEFAULT_PUB_ENDPOINT_TRACK_MEAS = "dds.ps:///track_meas";
inline const std::string CONFIG_DEFAULT_PUB_ENDPOINT_TRACK_SV = "dds.ps:///track_sv";
inline const std::string CONFIG_DEFAULT_SUB_ENDPOINT_TRACK_TARG = "dds.ps:///track_targ";
// Periods are in milliseconds, so 1000 means one cycle per second.
inline const int CONFIG_DEFAULT_UPDATERIMO_PERIOD_MS = 1000;
inline const int CONFIG_DEFAULT_ESTIMATE_PERIOD_MS = 1000;
// 5e-05 rad is about 10 arcseconds; 5e-06 rad/s is about 1 arcsecond per second.
inline const double CONFIG_DEFAULT_ESTIMATE_POS_ERR_THRESHOLD = 5e-05;  // rad
inline const double CONFIG_DEFAULT_ESTIMATE_VEL_ERR_THRESHOLD = 5e-06;  // rad/s
inline const int CONFIG_DEFAULT_ESTIMATE_VUX_LOOP_PERIOD_MS = 50;
inline const int CONFIG_DEFAULT_ESTIMATE_VUX_POLLING_PERIOD_MS = 1000;
inline const int CONFIG_DEFAULT_ESTIMATE_VUX_CALL_TIMEOUT_MS = 1000;
inline const int CONFIG_DEFAULT_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS = 250;
inline const int CONFIG_DEFAULT_ESTIMATE_VUX_OUTSTANDING_PUB_REQ = 0;

// Configuration keys mirrored into the live-value database, by written type.
inline const std::vector<std::string> KEYS_CONFIG_STR = {
    KEY_CONFIG_PUB_ENDPOINT_TRACK_MEAS,
    KEY_CONFIG_PUB_ENDPOINT_TRACK_SV,
};
// Numbers: int, except the two thresholds, which are double.
inline const std::vector<std::string> KEYS_CONFIG_INT = {
    KEY_CONFIG_UPDATERIMO_PERIOD_MS,
    KEY_CONFIG_ESTIMATE_PERIOD_MS,
    KEY_CONFIG_ESTIMATE_POS_ERR_THRESHOLD,
    KEY_CONFIG_ESTIMATE_VEL_ERR_THRESHOLD,
    KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS,
    KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS,
    KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS,
    KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS,
    KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ,
};

// Monitoring keys, each below the database activity's prefix.
inline const std::string KEY_MON_TRACK_SV = "mon/estimate/sv/track";
// Written as a double by SetTrackStats; it reads -1 while the data context holds no completed
// cycle.
inline const std::string KEY_MON_ESTIMATE_STATS_TRACK_CYCLE_TIME = "mon/estimate/stats/track/cycle_time";
// Ends with a slash because the attribute names are appended directly.
inline const std::string KEY_MON_LCS_ALT = "mon/estimate/lcs/alt/";
inline const std::string KEY_MON_LCS_AZ = "mon/estimate/lcs/az/";
// The seven names must stay in the order of WriteAxisAttributes, which indexes them 0 to 6 and
// writes them as bool, bool, then double, and float last; a shorter list would index past its end.
inline const std::vector<std::string> KEY_MON_LCS_ALTAZ_ATTRIBUTES = {
    "axis_status_a", "axis_status_b", "fast_time_stamp", "pos_ideal",
    "pos_traj",      "pos_actual",    "pos_error",
};

// State texts.
inline const std::string NOT_OPERATIONAL_ERROR = "NotOperational::Error";
inline const std::string OPERATIONAL_IDLE = "Operational::Idle";
inline const std::string OPERATIONAL_SLEWING = "Operational::Slewing";
inline const std::string OPERATIONAL_TRACKING = "Operational::Tracking";
// StateEstimation never produces these two texts; it returns only the four above.
inline const std::string NOT_OPERATIONAL_NOT_READY = "NotOperational::NotReady";
inline const std::string NOT_OPERATIONAL_READY = "NotOperational::Ready";

// Parameter names of the track state variable's five values.
inline const std::vector<std::string> TRACK_SV_NAMES = {
    "state", "target_alt", "target_az", "current_alt", "current_az",
};

// The axis status segment and its subscription.
inline const std::string SEGMENT_AZALT_STAT = "AzAlt_Stat";
// Passed to ringcast_subinit as the subscriber timeout, in cycles.
inline constexpr unsigned SUBSCRIBER_TIMEOUT_CYCLES = 100;

}  // namespace qe::trackest
