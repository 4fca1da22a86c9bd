#pragma once
// The track controller's names: its defaults of the shared keys, its own
// configuration keys and defaults, the list its configuration mirror writes,
// and its monitoring keys.
#include <string>
#include <vector>

#include <pov/programDefaults.hpp>

namespace qe::trackctr {

QE_PROGRAM_DEFAULTS("trackctr", "qeTrackCtr", "12081");

// Own configuration keys, in the order the program registers them.
inline const std::string KEY_CONFIG_DDS_QOS_PROFILE = "cfg/dds_qos_profile";
inline const std::string KEY_CONFIG_DDS_QOS_PARTICIPANT = "cfg/dds_qos_participant";
inline const std::string KEY_CONFIG_DDS_QOS_PREFIX = "cfg/dds_qos_prefix";
inline const std::string KEY_CONFIG_PUB_ENDPOINT_TRACK_TARGET = "cfg/pub/endpoint/track_targ";
inline const std::string KEY_CONFIG_UPDATERIMO_PERIOD_MS = "cfg/updaterimo/period_ms";
inline const std::string KEY_CONFIG_CONTROL_PERIOD_MS = "cfg/control/period_ms";
inline const std::string KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_OP = "cfg/altaz/alt_upper_limit_op";
inline const std::string KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP = "cfg/altaz/alt_lower_limit_op";
inline const std::string KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_OP = "cfg/altaz/az_upper_limit_op";
inline const std::string KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_OP = "cfg/altaz/az_lower_limit_op";
inline const std::string KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_FCT = "cfg/altaz/alt_upper_limit_fct";
inline const std::string KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_FCT = "cfg/altaz/alt_lower_limit_fct";
inline const std::string KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_FCT = "cfg/altaz/az_upper_limit_fct";
inline const std::string KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_FCT = "cfg/altaz/az_lower_limit_fct";
inline const std::string KEY_CONFIG_SITE_INFO_ELEVATION = "cfg/site/info/elevation";
inline const std::string KEY_CONFIG_SITE_INFO_LATITUDE = "cfg/site/info/latitude";
inline const std::string KEY_CONFIG_SITE_INFO_LONGITUDE = "cfg/site/info/longitude";
inline const std::string KEY_CONFIG_SITE_INFO_ID = "cfg/site/info/id";

// Defaults of the own keys. The limits and the site numbers are texts, read
// as doubles by their users: limits in radians, latitude and longitude in
// radians (longitude east-positive), elevation in metres.
inline const std::string CONFIG_DEFAULT_DDS_QOS_PROFILE = "";
inline const std::string CONFIG_DEFAULT_DDS_QOS_PARTICIPANT = "";
inline const std::string CONFIG_DEFAULT_DDS_QOS_PREFIX = "";
inline const std::string CONFIG_DEFAULT_PUB_ENDPOINT_TRACK_TARGET = "dds.ps:///track_target";
inline const std::string CONFIG_DEFAULT_ALTAZ_ALT_UPPER_LIMIT_OP = "1.544616";   // 88.5 deg
inline const std::string CONFIG_DEFAULT_ALTAZ_ALT_LOWER_LIMIT_OP = "0.349066";   // 20 deg
inline const std::string CONFIG_DEFAULT_ALTAZ_AZ_UPPER_LIMIT_OP = "6.283185";    // 360 deg
inline const std::string CONFIG_DEFAULT_ALTAZ_AZ_LOWER_LIMIT_OP = "-3.141593";   // -180 deg
inline const std::string CONFIG_DEFAULT_ALTAZ_ALT_UPPER_LIMIT_FCT = "1.570796";  // 90 deg
inline const std::string CONFIG_DEFAULT_ALTAZ_ALT_LOWER_LIMIT_FCT = "0.0";
inline const std::string CONFIG_DEFAULT_ALTAZ_AZ_UPPER_LIMIT_FCT = "6.283185";   // 360 deg
inline const std::string CONFIG_DEFAULT_ALTAZ_AZ_LOWER_LIMIT_FCT = "-3.141593";  // -180 deg
inline const std::string CONFIG_DEFAULT_SITE_INFO_ELEVATION = "3046";
inline const std::string CONFIG_DEFAULT_SITE_INFO_LATITUDE = "-0.429164";
inline const std::string CONFIG_DEFAULT_SITE_INFO_LONGITUDE = "1.225075";
inline const std::string CONFIG_DEFAULT_SITE_INFO_ID = "KOR";

// The two periods, ms.
inline constexpr int UPDATERIMO_PERIOD_MS_DEFAULT = 1000;
inline constexpr int CONTROL_PERIOD_MS_DEFAULT = 50;

// The keys the configuration mirror writes (as texts), in registration order.
inline const std::vector<std::string> KEYS_CONFIG = {
    KEY_CONFIG_DDS_QOS_PROFILE,           KEY_CONFIG_DDS_QOS_PARTICIPANT,      KEY_CONFIG_DDS_QOS_PREFIX,
    KEY_CONFIG_PUB_ENDPOINT_TRACK_TARGET, KEY_CONFIG_UPDATERIMO_PERIOD_MS,     KEY_CONFIG_CONTROL_PERIOD_MS,
    KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_OP,  KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP, KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_OP,
    KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_OP,   KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_FCT, KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_FCT,
    KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_FCT,  KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_FCT, KEY_CONFIG_SITE_INFO_ELEVATION,
    KEY_CONFIG_SITE_INFO_LATITUDE,        KEY_CONFIG_SITE_INFO_LONGITUDE,      KEY_CONFIG_SITE_INFO_ID,
};

// Monitoring keys, each below the database activity's prefix.
inline const std::string KEY_MON_TARG_RA = "mon/target/ra";
inline const std::string KEY_MON_TARG_DEC = "mon/target/dec";
inline const std::string KEY_MON_OFFS_RA = "mon/target/offs_ra";
inline const std::string KEY_MON_OFFS_DEC = "mon/target/offs_dec";
inline const std::string KEY_MON_WAVELENGTH = "mon/target/wavelength";
inline const std::string KEY_MON_RA = "mon/ra";
inline const std::string KEY_MON_DEC = "mon/dec";
inline const std::string KEY_MON_ALT = "mon/alt";
inline const std::string KEY_MON_AZ = "mon/az";
inline const std::string KEY_MON_TIMESTAMP = "mon/timestamp";
inline const std::string KEY_MON_LST = "mon/lst";

// The axis command segment.
inline const std::string SEGMENT_AZALT_CMD = "AzAlt_Cmd";

}  // namespace qe::trackctr
