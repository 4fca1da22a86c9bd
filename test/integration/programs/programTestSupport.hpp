#pragma once
// What the fifteen daemons' real frame classes do when they are built: the
// parameters their `Config` registers (read back from its document), their
// own keys in registration order, and the entry lines that building and
// destroying the data context, the action manager and the activities write.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <gan/app/Application.hpp>
#include <kor/common/TixBasicDataType.hpp>
#include <kor/configng/TixConfigDocument.hpp>
#include <pov/Config.hpp>

namespace qe::programtest {

using Value = std::variant<std::string, int, double, bool>;

struct Param {
  std::string key;
  Value value;
};

struct Observed {
  // The leaves of the configuration document, depth first, members in the
  // order the document keeps them, each read back with its registered type.
  std::vector<Param> parameters;
  // The program's own keys in the order its Config registers them.
  std::vector<std::string> ownKeys;
  // "<file> <function>" of every entry line written on the module logger
  // (activities included) while the frame classes were built and destroyed.
  std::vector<std::string> entryRecords;
};

struct Daemon {
  std::string program;
  std::function<Observed()> observe;
};

// The rows of the daemons, one file per family (the two track programs'
// headers share their file names, so each has a file of its own).
std::vector<Daemon> TrackEstimator();
std::vector<Daemon> TrackController();
std::vector<Daemon> MeasurementEstimators();
std::vector<Daemon> UnitControllers();

// Keeps the messages of a logger and its children at every level.
class Capture {
 public:
  explicit Capture(const std::string& loggerName);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // "<file> <function>" of each message of the form "<file> <function> <line>".
  std::vector<std::string> EntryRecords() const;

 private:
  class Appender : public log4cplus::Appender {
   public:
    ~Appender() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> Messages() const;

   protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
  };

  log4cplus::Logger logger_;
  log4cplus::LogLevel oldLevel_;
  log4cplus::SharedAppenderPtr appender_;
};

// The document's leaves read through the store's typed access.
std::vector<Param> ReadParameters(const pov::Config& config);

// Builds the daemon's data context (its Config and RimoInterface), the
// family application and the action manager, lets the manager make its
// activities, and destroys them all again.
template <class Program, class DataContext, class ActionMgr>
Observed Observe(const std::string& moduleName) {
  Observed observed;
  for (const auto& param : Program::OwnParams()) observed.ownKeys.push_back(param.key);
  Capture capture(moduleName);
  {
    DataContext dc;
    observed.parameters = ReadParameters(dc.GetConfig());
    gan::app::Application app(moduleName, dc);
    ActionMgr manager(dc);
    manager.CreateActivities(app);
  }
  observed.entryRecords = capture.EntryRecords();
  return observed;
}

// The row of a program built from a generic implementation: its name and its
// observation with the types of its build (Program: its program or unit).
template <class Program, class DataContext, class ActionMgr>
Daemon Row(const std::string& program, const std::string& moduleName) {
  return {program, [moduleName] { return Observe<Program, DataContext, ActionMgr>(moduleName); }};
}

}  // namespace qe::programtest
