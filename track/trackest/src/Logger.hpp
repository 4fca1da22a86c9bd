#pragma once
// The track estimator's module logger "trackest".
#include <gan/frame/ModuleLogger.hpp>

#include "constants.hpp"

namespace qe::trackest {

inline log4cplus::Logger& GetLogger() { return gan::frame::ModuleLogger<LOGGER_NAME>(); }

}  // namespace qe::trackest
