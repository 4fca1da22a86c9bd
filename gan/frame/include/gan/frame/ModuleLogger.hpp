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

// The file name after the last "/" of a source path (the whole path when it
// has none), so that a log names the source file, not the build machine's
// directories.
constexpr const char* FrameSourceName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace gan::frame

// The TRACE entry line of constructors, destructors and periodic entry
// points: the source file's name, the function's name and the line number.
#define QE_FRAME_TRACE(logger) QE_FRAME_TRACE_AS((logger), __func__)

// The same line with the function named explicitly: a frame template that a
// daemon uses under its own class name ("Config", "ActionMgr") writes the
// entry line of that class.
#define QE_FRAME_TRACE_AS(logger, function) \
  LOG4CPLUS_TRACE((logger), ::gan::frame::FrameSourceName(__FILE__) << " " << (function) << " " << __LINE__)
