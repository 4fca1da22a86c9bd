#pragma once
// The operator's record of a refused command: one WARN line on the record
// logger, whoever refused it (the state machine, a guard through it, an
// argument check, the request's decoding, a request to a service the daemon
// does not serve):
//
//   Enable refused in state On/NotOperational/NotReady
//   Preset refused in state On/Operational/Idle: ra=0 dec=1.5 pmRa=0 pmDec=0 parallax=0 rv=0 epoch=J2000
//   SetObservingWavelength refused in state On/Operational/Idle: -1 (SetObservingWavelength: wavelength must be ...)
//   Move refused in state On/Operational: 1 (unknown service "altcmds")
//
// The command, its arguments and the reason come from outside (a client's
// request, an error text that quotes one): each is escaped and capped
// (qe/logtext/LogText.hpp). The client's reply is the refusing code's own.
// The stand-in's own refusals reach LogRefusedCommand through its hook
// (pov::SetRefusalRecord, installed by InstallDaemonRules, DaemonRules.hpp).
//
// A refusal is written at once, before its reply. A client that sends the
// same refused command again and again (a loop) must not bury the log, so
// the destinations (RepeatSummary.hpp) sum up the same refusal in a row,
// the same line (command, arguments, state, reason) with no other line of
// its logger between, as a condition: the first as it stands, the repeats
// counted, the count said once a window and the end within the quiet time.
// A line that gives a refusal's reason before it (a guard's WARN, logged
// inside a RefusalReason's life) goes with the refusal: written with the
// first, counted with the repeats when it gives the same reason.
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/mdc.h>
#include <log4cplus/spi/loggingevent.h>
#include <qe/logtext/LogText.hpp>

namespace gan::frame {

// The marks of a refusal's lines (mapped diagnostic context entries, on
// the logging thread): the refusal line itself ("1"), and a line that gives
// the reason of the refusal to come (the reason's key).
inline const std::string REFUSAL_KEY = "qe.refusal";
inline const std::string REFUSAL_REASON_KEY = "qe.refusal.reason";

// Whether `record` is a refusal line.
inline bool IsRefusalRecord(const log4cplus::spi::InternalLoggingEvent& record) {
  return !record.getMDC(REFUSAL_KEY).empty();
}

// The reason key of `record` when it gives a refusal's reason; empty
// otherwise.
inline std::string RefusalReasonOf(const log4cplus::spi::InternalLoggingEvent& record) {
  return record.getMDC(REFUSAL_REASON_KEY);
}

// The lines logged on this thread while it lives give the reason of the
// refusal that follows them. `reason` names that reason without what
// changes with the time (a position computed for now): two refusals for the
// same reason give the same key.
class RefusalReason {
 public:
  explicit RefusalReason(const std::string& reason) { log4cplus::getMDC().put(REFUSAL_REASON_KEY, reason); }
  ~RefusalReason() { log4cplus::getMDC().remove(REFUSAL_REASON_KEY); }
  RefusalReason(const RefusalReason&) = delete;
  RefusalReason& operator=(const RefusalReason&) = delete;
};

// "<command> refused in state <state>[: <arguments>][ (<reason>)]" at WARN
// on `logger`.
inline void LogRefusedCommand(const log4cplus::Logger& logger, const std::string& command,
                              const std::string& arguments, const std::string& state,
                              const std::string& reason = std::string()) {
  std::string line = qe::logtext::LogText(command) + " refused in state " + qe::logtext::LogText(state);
  if (!arguments.empty()) line += ": " + qe::logtext::LogText(arguments);
  if (!reason.empty()) line += " (" + qe::logtext::LogText(reason) + ")";
  struct Mark {
    Mark() { log4cplus::getMDC().put(REFUSAL_KEY, "1"); }
    ~Mark() { log4cplus::getMDC().remove(REFUSAL_KEY); }
  } const mark;
  LOG4CPLUS_WARN(logger, line);
}

}  // namespace gan::frame

// LOG4CPLUS_WARN for a line that gives the reason of a refusal to come
// (RefusalReason above); `reasonKey` as there.
#define QE_LOG_REFUSAL_REASON_WARN(logger, reasonKey, logEvent)           \
  do {                                                                    \
    const ::gan::frame::RefusalReason qe_refusal_reason_(reasonKey);      \
    LOG4CPLUS_WARN(logger, logEvent);                                     \
  } while (false)
