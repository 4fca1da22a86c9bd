#pragma once
// The logging set-up of every daemon, for every destination (main's console
// and each appender a log properties file makes, an operator's included):
// - every record reaches its destination when it is written, whatever the
//   destination is (a terminal, a file, a pipe): a process killed without
//   warning loses no line that it logged. log4cplus's console appender
//   flushes only on request, and standard output into a file or a pipe is
//   fully buffered, so records would otherwise wait in the process until a
//   buffer fills or the process ends;
// - a line that repeats (same logger, level and message, INFO and above)
//   is written the first time as it stands, then at most once every 10 s
//   with its count, and once more when it stops (pov/RepeatGate.hpp), so a
//   condition that lasts (a store away, a peer silent) cannot flood the log.
//   DEBUG and TRACE records pass unchanged: whoever asks for them wants each.
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>

namespace pov {

// How long a repeating line is summed up before its summary is written.
inline constexpr std::chrono::seconds REPEAT_SUMMARY_INTERVAL{10};

// Sets "ImmediateFlush" to true for every appender that `properties`
// defines ("log4cplus.appender.NAME", or "appender.NAME" once the
// "log4cplus." prefix is removed), whatever the properties said before.
inline void WriteThrough(log4cplus::helpers::Properties& properties) {
  for (const auto& name : properties.propertyNames()) {
    for (const std::string prefix : {"log4cplus.appender.", "appender."}) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name.find('.', prefix.size()) == std::string::npos) {
        properties.setProperty(name + ".ImmediateFlush", "true");
      }
    }
  }
}

// `destination` behind the repeat summary (same name, threshold and
// layout: the destination keeps its own). Its summaries are written by a
// thread of its own that sleeps until one is due; closing it writes the
// counts not yet said, then closes `destination`.
log4cplus::SharedAppenderPtr SummariseRepeats(log4cplus::SharedAppenderPtr destination,
                                              std::chrono::steady_clock::duration interval = REPEAT_SUMMARY_INTERVAL);

// CONFIGURATOR (a log4cplus configurator) with each appender it makes put
// behind the repeat summary: one summary per appender, however many loggers
// share it.
template <typename CONFIGURATOR>
class RepeatSummarising : public CONFIGURATOR {
 public:
  using CONFIGURATOR::CONFIGURATOR;

 protected:
  void addAppender(log4cplus::Logger& logger, log4cplus::SharedAppenderPtr& appender) override {
    auto& summary = summaries_[appender.get()];
    if (!summary) summary = SummariseRepeats(appender);
    logger.addAppender(summary);
  }

 private:
  std::map<log4cplus::Appender*, log4cplus::SharedAppenderPtr> summaries_;
};

// main's console configuration: log4cplus's basic configuration (the root
// logger to a console appender on standard output), written through, with
// repeats summed up.
class ConsoleConfigurator : public RepeatSummarising<log4cplus::BasicConfigurator> {
 public:
  explicit ConsoleConfigurator(log4cplus::Hierarchy& hierarchy = log4cplus::Logger::getDefaultHierarchy())
      : RepeatSummarising(hierarchy, false) {
    WriteThrough(properties);
  }
};

// A log properties file's configuration: written through, with repeats
// summed up.
class LogPropertiesConfigurator : public RepeatSummarising<log4cplus::PropertyConfigurator> {
 public:
  LogPropertiesConfigurator(log4cplus::helpers::Properties properties, log4cplus::Hierarchy& hierarchy)
      : RepeatSummarising(WrittenThrough(std::move(properties)), hierarchy) {}

 private:
  static log4cplus::helpers::Properties WrittenThrough(log4cplus::helpers::Properties properties) {
    WriteThrough(properties);
    return properties;
  }
};

}  // namespace pov
