#pragma once
// The configuration of a daemon: the family layer's store with the 13 keys
// that every daemon shares, then the program's own keys, each registered with
// its default in table order.
//
// A daemon declares, in its namespace, the defaults of the shared keys with
// QE_PROGRAM_DEFAULTS (pov/programDefaults.hpp), its table of own keys and a
// program description:
//
//   struct Program {
//     static inline const std::string& LoggerName() { return LOGGER_NAME; }
//     static log4cplus::Logger& Logger() { return GetLogger(); }
//     static gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
//     static const std::vector<gan::frame::ParamSpec>& OwnParams();
//   };
//   using Config = gan::frame::ProgramConfig<Program>;
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gan/app/Config.hpp>
#include <gan/app/constants.hpp>
#include <gan/frame/ModuleLogger.hpp>

namespace gan::frame {

// Defaults of the first twelve shared keys ("cfg/wuk_health_enabled" is
// always false).
struct SharedDefaults {
  std::string version;
  std::string modname;
  std::string procname;
  std::string filename;
  std::string logLevel;
  std::string logProperties;
  std::string scxml;
  std::string scxmlAppend;
  std::string reqEndpoint;
  std::string rimoUriPrefix;
  int rimoConnTimeout = 0;  // s
  int rimoAsyncPeriod = 0;  // ms
};

// Builds SharedDefaults from the constants QE_PROGRAM_DEFAULTS wrote into the
// enclosing namespace.
#define QE_FRAME_SHARED_DEFAULTS()                                                                     \
  ::gan::frame::SharedDefaults {                                                                       \
    CONFIG_DEFAULT_VERSION, CONFIG_DEFAULT_MODNAME, CONFIG_DEFAULT_PROCNAME, CONFIG_DEFAULT_FILENAME,  \
        CONFIG_DEFAULT_LOGLEVEL, CONFIG_DEFAULT_LOG_PROPERTIES, CONFIG_DEFAULT_SCXML_FILENAME,         \
        CONFIG_DEFAULT_SCXML_APPEND, CONFIG_DEFAULT_REQ_ENDPOINT, CONFIG_DEFAULT_RIMO_URI_PREFIX,      \
        CONFIG_DEFAULT_RIMO_CONN_TIMEOUT, CONFIG_DEFAULT_RIMO_ASYNC_PERIOD                             \
  }

// One of a program's own parameters: its key and its default, whose type is
// the type the parameter is registered, read and mirrored with.
struct ParamSpec {
  std::string key;
  std::variant<std::string, int, double, bool> value;
};

// Registers the 13 shared keys in their order: ten texts, two ints, the flag.
inline void RegisterSharedKeys(pov::Config& config, const SharedDefaults& d) {
  config.AddParam<std::string>(gan::app::KEY_CONFIG_VERSION, d.version);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_MODNAME, d.modname);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_PROCNAME, d.procname);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_FILENAME, d.filename);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_LOG_LEVEL, d.logLevel);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_LOG_PROPERTIES, d.logProperties);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_SM_SCXML, d.scxml);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_SM_APPEND, d.scxmlAppend);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_REQ_ENDPOINT, d.reqEndpoint);
  config.AddParam<std::string>(gan::app::KEY_CONFIG_RIMO_URI_PREFIX, d.rimoUriPrefix);
  config.AddParam<int>(gan::app::KEY_CONFIG_RIMO_CONN_TIMEOUT, d.rimoConnTimeout);
  config.AddParam<int>(gan::app::KEY_CONFIG_RIMO_ASYNC_PERIOD, d.rimoAsyncPeriod);
  config.AddParam<bool>(gan::app::KEY_CONFIG_WUK_HEALTH_ENABLED, false);
}

// Registers a table of parameters in its order.
inline void RegisterParams(pov::Config& config, const std::vector<ParamSpec>& params) {
  for (const ParamSpec& p : params) {
    std::visit([&](const auto& value) { config.AddParam(p.key, value); }, p.value);
  }
}

// The registered type of `key` in a parameter table; nullptr when the table
// does not hold it.
inline const ParamSpec* FindParam(const std::vector<ParamSpec>& params, const std::string& key) {
  for (const ParamSpec& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// Declares the values that can be right for the parameters that daemons
// share by name, for those of `params` the program registers: a load that
// gives one of them another value fails, naming the key and the value.
// Site: latitude within +-pi/2, longitude within +-2 pi (radians), elevation
// from -1000 m to 10000 m (below the lowest dry land to above the highest
// site a telescope stands on). Axis limits: finite numbers.
inline void DeclareValueRanges(pov::Config& config, const std::vector<ParamSpec>& params) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kFinite = std::numeric_limits<double>::max();
  struct Range {
    const char* key;
    double min;
    double max;
  };
  static const Range ranges[] = {
      {"cfg/site/info/latitude", -kPi / 2, kPi / 2},
      {"cfg/site/info/longitude", -2 * kPi, 2 * kPi},
      {"cfg/site/info/elevation", -1000.0, 10000.0},
      {"cfg/altaz/alt_upper_limit_op", -kFinite, kFinite},
      {"cfg/altaz/alt_lower_limit_op", -kFinite, kFinite},
      {"cfg/altaz/az_upper_limit_op", -kFinite, kFinite},
      {"cfg/altaz/az_lower_limit_op", -kFinite, kFinite},
      {"cfg/altaz/alt_upper_limit_fct", -kFinite, kFinite},
      {"cfg/altaz/alt_lower_limit_fct", -kFinite, kFinite},
      {"cfg/altaz/az_upper_limit_fct", -kFinite, kFinite},
      {"cfg/altaz/az_lower_limit_fct", -kFinite, kFinite},
  };
  for (const Range& range : ranges) {
    if (FindParam(params, range.key) != nullptr) {
      config.SetValueRange(range.key, range.min, range.max);
    }
  }
}

// A daemon's `Config`: its entry lines name that class.
template <class Program>
class ProgramConfig : public gan::app::Config {
 public:
  // A registration that the store refuses throws pov::Exception out of the
  // constructor: the daemon does not start.
  ProgramConfig() : gan::app::Config(Program::LoggerName()) {
    QE_FRAME_TRACE_AS(Program::Logger(), "Config");
    RegisterSharedKeys(*this, Program::Defaults());
    RegisterParams(*this, Program::OwnParams());
    DeclareValueRanges(*this, Program::OwnParams());
  }
  ~ProgramConfig() override { QE_FRAME_TRACE_AS(Program::Logger(), "~Config"); }
};

}  // namespace gan::frame
