#pragma once
// The operator's record of a refused command: one WARN line, an event
// record (pov/EventRecord.hpp: written at once, every time, never summed
// up), whoever refused it (the state machine, a guard through it, an
// argument check, the request's decoding):
//
//   Enable refused in state On/NotOperational/NotReady
//   Preset refused in state On/Operational/Idle: ra=0 dec=1.5 pmRa=0 pmDec=0 parallax=0 rv=0 epoch=J2000
//   SetObservingWavelength refused in state On/Operational/Idle: -1 (SetObservingWavelength: wavelength must be ...)
//
// The command, its arguments and the reason come from outside (a client's
// request, an error text that quotes one): each is escaped and capped
// (qe/logtext/LogText.hpp). The client's reply is the refusing code's own.
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>

#include <pov/EventRecord.hpp>

namespace pov {

// The command an event id names: the part after its last point
// ("TrackCtrEvents.Preset" gives "Preset").
inline std::string CommandOfEventId(const std::string& id) {
  const auto point = id.rfind('.');
  return point == std::string::npos ? id : id.substr(point + 1);
}

// "<command> refused in state <state>[: <arguments>][ (<reason>)]" at WARN
// on `logger`.
inline void LogRefusedCommand(const log4cplus::Logger& logger, const std::string& command,
                              const std::string& arguments, const std::string& state,
                              const std::string& reason = std::string()) {
  std::string line = qe::logtext::LogText(command) + " refused in state " + qe::logtext::LogText(state);
  if (!arguments.empty()) line += ": " + qe::logtext::LogText(arguments);
  if (!reason.empty()) line += " (" + qe::logtext::LogText(reason) + ")";
  POV_LOG_EVENT_WARN(logger, line);
}

}  // namespace pov
