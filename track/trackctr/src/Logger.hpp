#pragma once
// The track controller's module logger "trackctr".
#include <gan/frame/ModuleLogger.hpp>

#include "constants.hpp"

namespace qe::trackctr {

inline log4cplus::Logger& GetLogger() { return gan::frame::ModuleLogger<LOGGER_NAME>(); }

}  // namespace qe::trackctr
