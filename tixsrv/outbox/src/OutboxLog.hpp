#pragma once
// The logger every part of the outbox writes to ("outbox").
#include <log4cplus/logger.h>

namespace qe::outbox {

inline log4cplus::Logger& Logger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance("outbox");
  return logger;
}

}  // namespace qe::outbox
