#pragma once
// Log records that record events. A daemon's log holds two kinds of line:
// an event (a change of state, a command accepted or refused, a signal, a
// start or an end, a link or a spell that began or ended) happened once, at
// that moment, and the operator reads the log as the order of events; a
// condition (a peer that does not answer, a buffer without a reader) holds
// for a while and is said again and again. A destination may sum up a
// condition that repeats (pov/LogSetup.hpp lets a program put such an
// appender in front of it); an event record is written at once, every time,
// in order, whatever it repeats.
//
// The first line of a condition that says it began (the first failed read
// after a good one) is such an event too: a spell start record. It is
// written at once, every time, and the same line coming again after it is
// the condition, which a destination may sum up.
//
// An event record carries the mapped diagnostic context entry
// EVENT_RECORD_KEY ("1"; SPELL_START for a spell start record); it is
// logged through POV_LOG_EVENT_INFO (WARN, ERROR) or POV_LOG_SPELL_START_WARN,
// or inside an EventRecord's life on the logging thread.
#include <string>

#include <log4cplus/loggingmacros.h>
#include <log4cplus/mdc.h>
#include <log4cplus/spi/loggingevent.h>

namespace pov {

inline const std::string EVENT_RECORD_KEY = "pov.event";
inline const std::string SPELL_START = "spell start";

// Marks the records logged on this thread while it lives (`kind`: "1", or
// SPELL_START). One made inside another's life gives the outer one's mark
// back when it ends, so that what follows in the outer one stays an event.
class EventRecord {
 public:
  explicit EventRecord(const std::string& kind = "1")
      : nested_(log4cplus::getMDC().get(&outer_, EVENT_RECORD_KEY)) {
    log4cplus::getMDC().put(EVENT_RECORD_KEY, kind);
  }
  ~EventRecord() {
    if (nested_) {
      log4cplus::getMDC().put(EVENT_RECORD_KEY, outer_);
    } else {
      log4cplus::getMDC().remove(EVENT_RECORD_KEY);
    }
  }
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

 private:
  std::string outer_;
  bool nested_;
};

// Whether `record` records an event (a spell start included).
inline bool IsEventRecord(const log4cplus::spi::InternalLoggingEvent& record) {
  return !record.getMDC(EVENT_RECORD_KEY).empty();
}

// Whether `record` is the first line of a condition's spell.
inline bool IsSpellStartRecord(const log4cplus::spi::InternalLoggingEvent& record) {
  return record.getMDC(EVENT_RECORD_KEY) == SPELL_START;
}

}  // namespace pov

// LOG4CPLUS_INFO (WARN, ERROR) for a record of an event.
#define POV_LOG_EVENT_INFO(logger, logEvent)     \
  do {                                           \
    const ::pov::EventRecord pov_event_record_;  \
    LOG4CPLUS_INFO(logger, logEvent);            \
  } while (false)
#define POV_LOG_EVENT_WARN(logger, logEvent)     \
  do {                                           \
    const ::pov::EventRecord pov_event_record_;  \
    LOG4CPLUS_WARN(logger, logEvent);            \
  } while (false)
#define POV_LOG_EVENT_ERROR(logger, logEvent)    \
  do {                                           \
    const ::pov::EventRecord pov_event_record_;  \
    LOG4CPLUS_ERROR(logger, logEvent);           \
  } while (false)
// LOG4CPLUS_WARN for the first line of a condition's spell; the same line
// after it goes through LOG4CPLUS_WARN.
#define POV_LOG_SPELL_START_WARN(logger, logEvent)                        \
  do {                                                                    \
    const ::pov::EventRecord pov_event_record_(::pov::SPELL_START);       \
    LOG4CPLUS_WARN(logger, logEvent);                                     \
  } while (false)
