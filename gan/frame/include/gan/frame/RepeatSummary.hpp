#pragma once
// The daemons' log destinations with repeats summed up (RepeatGate.hpp):
// main puts this appender in front of every destination the stand-in's
// logging set-up makes (pov::SetDestinationWrap, through
// InstallDaemonRules in DaemonRules.hpp).
//
// What is summed up: a condition, the same line (logger, level, message) at
// INFO and above coming again and again, and the same refused command in a
// row with the lines that gave its reason (CommandRecord.hpp: a record and
// its reasons, RepeatGate::AdmitRecord, AdmitReason). Event records
// (pov/EventRecord.hpp) and DEBUG and TRACE lines are written at once,
// every time; a spell start record too, and the same line after it is
// counted as a repeat of it. A spell's count and end are written before the
// next line of its logger, which ends the spell.
//
// The window: QE_LOG_SUMMARY_WINDOW, in seconds (a number above 0, "0.5"
// allowed; tests use short ones), 10 s when it is not set.
#include <chrono>
#include <string>

#include <log4cplus/appender.h>

namespace gan::frame {

inline constexpr std::chrono::seconds DEFAULT_SUMMARY_WINDOW{10};
inline constexpr const char* SUMMARY_WINDOW_SETTING = "QE_LOG_SUMMARY_WINDOW";

// The window given by `setting` (the environment variable's value; null:
// not set). A value that is not a number of seconds above 0 (at most a
// day) gives the default, and `problem` says why ("QE_LOG_SUMMARY_WINDOW
// is not a number of seconds above 0: \"x\"; the window stays 10 s").
std::chrono::steady_clock::duration SummaryWindow(const char* setting, std::string& problem);

// `destination` behind the repeat summary (same name, threshold and
// layout: the destination keeps its own). Its counts are written by a
// thread of its own that sleeps until one is due; closing it writes the
// counts not yet said, then closes `destination`.
log4cplus::SharedAppenderPtr SummariseRepeats(log4cplus::SharedAppenderPtr destination,
                                              std::chrono::steady_clock::duration window = DEFAULT_SUMMARY_WINDOW);

}  // namespace gan::frame
