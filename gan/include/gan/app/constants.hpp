#pragma once
// The family layer's names: copies of the framework's shared keys (so they are
// built after the originals), its own monitoring keys and the state variable's
// companion entries.
#include <string>
#include <vector>

#include "pov/constants.hpp"

namespace gan::app {

inline const std::string LOGGER_NAME = "ganapp";

inline const std::string KEY_CONFIG_VERSION = pov::KEY_CONFIG_VERSION;
inline const std::string KEY_CONFIG_MODNAME = pov::KEY_CONFIG_MODNAME;
inline const std::string KEY_CONFIG_PROCNAME = pov::KEY_CONFIG_PROCNAME;
inline const std::string KEY_CONFIG_FILENAME = pov::KEY_CONFIG_FILENAME;
inline const std::string KEY_CONFIG_LOG_LEVEL = pov::KEY_CONFIG_LOG_LEVEL;
inline const std::string KEY_CONFIG_LOG_PROPERTIES = pov::KEY_CONFIG_LOG_PROPERTIES;
inline const std::string KEY_CONFIG_SM_SCXML = pov::KEY_CONFIG_SM_SCXML;
inline const std::string KEY_CONFIG_SM_APPEND = pov::KEY_CONFIG_SM_APPEND;
inline const std::string KEY_CONFIG_REQ_ENDPOINT = pov::KEY_CONFIG_REQ_ENDPOINT;
inline const std::string KEY_CONFIG_RIMO_URI_PREFIX = pov::KEY_CONFIG_RIMO_URI_PREFIX;
inline const std::string KEY_CONFIG_RIMO_CONN_TIMEOUT = pov::KEY_CONFIG_RIMO_CONN_TIMEOUT;
inline const std::string KEY_CONFIG_RIMO_ASYNC_PERIOD = pov::KEY_CONFIG_RIMO_ASYNC_PERIOD;
inline const std::string KEY_CONFIG_WUK_HEALTH_ENABLED = pov::KEY_CONFIG_WUK_HEALTH_ENABLED;

inline const std::vector<std::string> KEYS_CONFIG = {
    KEY_CONFIG_VERSION,  KEY_CONFIG_MODNAME,        KEY_CONFIG_PROCNAME, KEY_CONFIG_FILENAME,
    KEY_CONFIG_LOG_LEVEL, KEY_CONFIG_LOG_PROPERTIES, KEY_CONFIG_SM_SCXML, KEY_CONFIG_SM_APPEND,
    KEY_CONFIG_REQ_ENDPOINT, KEY_CONFIG_RIMO_URI_PREFIX,
};

// Texts of their own with the framework's values, not copies.
inline const std::string KEY_MON_STATE = "mon/state";
inline const std::string KEY_MON_WUK_HEALTH = "mon/wuk/health";
inline const std::string KEY_MON_WUK_REASON = "mon/wuk/reason";

// Companion entries of a state variable in the live-value database.
inline const std::string KEY_DISPLAY_VALUE = "/display_value";
inline const std::string KEY_TIMESTAMP = "/timestamp";
inline const std::string KEY_QUALITY = "/quality";

}  // namespace gan::app
