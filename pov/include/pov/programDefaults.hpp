#pragma once
// Every daemon's configuration header defines, in its own namespace, its logger
// name and the defaults of the first twelve shared keys after one pattern.
// QE_PROGRAM_DEFAULTS writes them out from the module name, the program name
// and the request port; the texts are joined by the compiler, not at run time.
//
// The default request address names the loopback address: a default daemon
// accepts commands from this host only.
#include <string>

#define QE_PROGRAM_DEFAULTS(MODULE, PROGRAM, REQ_PORT)                                  \
  inline const std::string LOGGER_NAME = MODULE;                                        \
  inline const std::string CONFIG_DEFAULT_VERSION = "0.4.0-pre1";                       \
  inline const std::string CONFIG_DEFAULT_MODNAME = MODULE;                             \
  inline const std::string CONFIG_DEFAULT_PROCNAME = PROGRAM;                           \
  inline const std::string CONFIG_DEFAULT_FILENAME = "";                                \
  inline const std::string CONFIG_DEFAULT_LOGLEVEL = "INFO";                            \
  inline const std::string CONFIG_DEFAULT_LOG_PROPERTIES = MODULE "/log.properties";    \
  inline const std::string CONFIG_DEFAULT_SCXML_FILENAME = "gan/sm.xml";                \
  inline const std::string CONFIG_DEFAULT_SCXML_APPEND = MODULE "/sm.xml";              \
  inline const std::string CONFIG_DEFAULT_REQ_ENDPOINT = "yrk.rr://127.0.0.1:" REQ_PORT "/"; \
  inline const std::string CONFIG_DEFAULT_RIMO_URI_PREFIX = "tix.rimo:/kor/gan/";       \
  inline const int CONFIG_DEFAULT_RIMO_CONN_TIMEOUT = 2;                                \
  inline const int CONFIG_DEFAULT_RIMO_ASYNC_PERIOD = 1000
