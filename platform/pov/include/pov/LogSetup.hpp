#pragma once
// The logging set-up of every daemon, for every destination (main's console
// and each appender a log properties file makes, an operator's included):
// - every record reaches its destination when it is written, whatever the
//   destination is (a terminal, a file, a pipe): a process killed without
//   warning loses no line that it logged. log4cplus's console appender
//   flushes only on request, and standard output into a file or a pipe is
//   fully buffered, so records would otherwise wait in the process until a
//   buffer fills or the process ends;
// - a program may put an appender of its own in front of each destination
//   (SetDestinationWrap): the loggers then write to it, and it writes to the
//   destination. None installed: the loggers write to the destination.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>

namespace pov {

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

// What the program puts in front of a destination: given the destination,
// the appender the loggers are to write to (it keeps the destination's name,
// threshold and layout; closing it closes the destination).
using DestinationWrap = std::function<log4cplus::SharedAppenderPtr(log4cplus::SharedAppenderPtr destination)>;

// Installs `wrap` for the destinations made from now on (process-wide; an
// empty function removes it). A program installs it before main configures
// its console; one that starts its application without it is told so once
// at WARN (Application::Init).
void SetDestinationWrap(DestinationWrap wrap);

// Whether a wrap is installed.
bool HasDestinationWrap();

// `destination` behind the installed wrap, or `destination` itself.
log4cplus::SharedAppenderPtr WrapDestination(log4cplus::SharedAppenderPtr destination);

// CONFIGURATOR (a log4cplus configurator) with each appender it makes put
// behind the installed wrap: one wrap per appender, however many loggers
// share it.
template <typename CONFIGURATOR>
class WrappingDestinations : public CONFIGURATOR {
 public:
  using CONFIGURATOR::CONFIGURATOR;

 protected:
  void addAppender(log4cplus::Logger& logger, log4cplus::SharedAppenderPtr& appender) override {
    auto& wrapped = wrapped_[appender.get()];
    if (!wrapped) wrapped = WrapDestination(appender);
    logger.addAppender(wrapped);
  }

 private:
  std::map<log4cplus::Appender*, log4cplus::SharedAppenderPtr> wrapped_;
};

// main's console configuration: log4cplus's basic configuration (the root
// logger to a console appender on standard output), written through, behind
// the installed wrap.
class ConsoleConfigurator : public WrappingDestinations<log4cplus::BasicConfigurator> {
 public:
  explicit ConsoleConfigurator(log4cplus::Hierarchy& hierarchy = log4cplus::Logger::getDefaultHierarchy())
      : WrappingDestinations(hierarchy, false) {
    WriteThrough(properties);
  }
};

// A log properties file's configuration: written through, behind the
// installed wrap.
class LogPropertiesConfigurator : public WrappingDestinations<log4cplus::PropertyConfigurator> {
 public:
  LogPropertiesConfigurator(log4cplus::helpers::Properties properties, log4cplus::Hierarchy& hierarchy)
      : WrappingDestinations(WrittenThrough(std::move(properties)), hierarchy) {}

 private:
  static log4cplus::helpers::Properties WrittenThrough(log4cplus::helpers::Properties properties) {
    WriteThrough(properties);
    return properties;
  }
};

}  // namespace pov
