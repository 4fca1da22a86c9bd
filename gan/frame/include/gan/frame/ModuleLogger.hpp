#pragma once
// The module logger of a daemon and the entry record every frame class writes.
//
// Each daemon's namespace defines its GetLogger() as
//   inline log4cplus::Logger& GetLogger() { return gan::frame::ModuleLogger<LOGGER_NAME>(); }
// The logger is looked up on the first call (safe under concurrent first
// callers; when the look-up throws, the next call tries again) and kept until
// the process exits.
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace gan::frame {

template <const std::string& Name>
log4cplus::Logger& ModuleLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(Name);
  return logger;
}

}  // namespace gan::frame

// The TRACE entry line of constructors, destructors and periodic entry
// points: the source file's path, the function's name and the line number.
#define QE_FRAME_TRACE(logger) \
  LOG4CPLUS_TRACE((logger), __FILE__ << " " << __func__ << " " << __LINE__)
