#pragma once
// The framework's two loggers. Each is looked up once, on first use (safe
// under concurrent first calls), and kept until the process exits.
#include <log4cplus/logger.h>

#include <pov/constants.hpp>

namespace pov {

// The framework logger "pov".
inline log4cplus::Logger& GetLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(LOGGER_NAME);
  return logger;
}

// The state-machine logger "pov.sm".
inline log4cplus::Logger& GetSmLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(SM_LOGGER_NAME);
  return logger;
}

}  // namespace pov
