#pragma once
// Names every daemon builds in: the configuration key prefix, the framework's
// shared configuration keys, monitoring keys, logger names and the log
// client's layout patterns.
//
// The constants are inline variables of this one header, so every translation
// unit sees them defined in the same order: a key is always built after
// KEY_CONFIG, and the family layer's copies (gan/app/constants.hpp includes
// this header first) after the originals.
#include <string>
#include <vector>

namespace pov {

inline const std::string LOGGER_NAME = "pov";
inline const std::string SM_LOGGER_NAME = "pov.sm";
inline const std::string APP_LOGGER_NAME = "app";

inline const std::string KEY_CONFIG = "cfg/";
inline const std::string KEY_CONFIG_VERSION = KEY_CONFIG + "version";
inline const std::string KEY_CONFIG_MODNAME = KEY_CONFIG + "modname";
inline const std::string KEY_CONFIG_PROCNAME = KEY_CONFIG + "procname";
inline const std::string KEY_CONFIG_FILENAME = KEY_CONFIG + "filename";
inline const std::string KEY_CONFIG_LOG_LEVEL = KEY_CONFIG + "log_level";
inline const std::string KEY_CONFIG_LOG_PROPERTIES = KEY_CONFIG + "log_properties";
inline const std::string KEY_CONFIG_SM_SCXML = KEY_CONFIG + "sm_scxml";
inline const std::string KEY_CONFIG_SM_APPEND = KEY_CONFIG + "sm_scxml_append";
inline const std::string KEY_CONFIG_REQ_ENDPOINT = KEY_CONFIG + "req_endpoint";
inline const std::string KEY_CONFIG_RIMO_URI_PREFIX = KEY_CONFIG + "rimo_uri_prefix";
inline const std::string KEY_CONFIG_RIMO_CONN_TIMEOUT = KEY_CONFIG + "rimo_conn_timeout";
inline const std::string KEY_CONFIG_RIMO_ASYNC_PERIOD = KEY_CONFIG + "rimo_async_period";
inline const std::string KEY_CONFIG_WUK_HEALTH_ENABLED = KEY_CONFIG + "wuk_health_enabled";
inline const std::string KEY_CONFIG_DDS_QOS_PROFILE = KEY_CONFIG + "dds_qos_profile";
inline const std::string KEY_CONFIG_DDS_QOS_PARTICIPANT = KEY_CONFIG + "dds_qos_participant";

inline const std::vector<std::string> KEYS_CONFIG = {
    KEY_CONFIG_VERSION,          KEY_CONFIG_MODNAME,           KEY_CONFIG_PROCNAME,
    KEY_CONFIG_FILENAME,         KEY_CONFIG_LOG_LEVEL,         KEY_CONFIG_LOG_PROPERTIES,
    KEY_CONFIG_SM_SCXML,         KEY_CONFIG_SM_APPEND,         KEY_CONFIG_REQ_ENDPOINT,
    KEY_CONFIG_RIMO_URI_PREFIX,  KEY_CONFIG_RIMO_CONN_TIMEOUT, KEY_CONFIG_RIMO_ASYNC_PERIOD,
    KEY_CONFIG_WUK_HEALTH_ENABLED, KEY_CONFIG_DDS_QOS_PROFILE, KEY_CONFIG_DDS_QOS_PARTICIPANT,
};

inline const std::string KEY_MON_STATE = "mon/state";
inline const std::string KEY_MON_WUK_HEALTH = "mon/wuk/health";
inline const std::string KEY_MON_WUK_REASON = "mon/wuk/reason";

}  // namespace pov

namespace kor::log {

// Conversion patterns of log4cplus's pattern layout.
inline const std::string TIX_LOG_PATTERN =
    "Cref=%F:%L, Date=%D{%Y-%m-%dT%X.%q%z}, HostName=%H, LogType=%p, SourceID=%t, "
    "LogID=%c.%M-%L, Message=%m %n";
inline const std::string TIX_SIMPLE_LOG_PATTERN = "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n";

class TixLogManager {
 public:
  static inline const std::string _APPLICATION_NAME = "";
};

}  // namespace kor::log
