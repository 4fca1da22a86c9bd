#pragma once
// Logging set-up in which every record reaches its destination when it is
// written, whatever the destination is (a terminal, a file, a pipe): a
// process killed without warning loses no line that it logged. log4cplus's
// console appender flushes only on request, and standard output into a file
// or a pipe is fully buffered, so records would otherwise wait in the
// process until a buffer fills or the process ends.
#include <string>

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

// main's console configuration: log4cplus's basic configuration (the root
// logger to a console appender on standard output), written through.
class ConsoleConfigurator : public log4cplus::BasicConfigurator {
 public:
  explicit ConsoleConfigurator(log4cplus::Hierarchy& hierarchy = log4cplus::Logger::getDefaultHierarchy())
      : log4cplus::BasicConfigurator(hierarchy, false) {
    WriteThrough(properties);
  }
};

}  // namespace pov
