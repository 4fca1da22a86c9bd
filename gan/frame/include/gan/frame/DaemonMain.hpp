#pragma once
// The entry point every daemon shares, written once over the program's
// types. A program's main is one line:
//
//   int main(int argc, char** argv) {
//     return gan::frame::DaemonMain<qe::trackest::DataContext, qe::trackest::ActionMgr>(
//         argc, argv, qe::trackest::CONFIG_DEFAULT_MODNAME, &qe::trackest::GetLogger);
//   }
//
// A controller also names its command implementation, its service and its
// request events (a default reject handler is registered for each, in
// order):
//
//   using gan::frame::CommandService;
//   return gan::frame::DaemonMain<DataContext, ActionMgr,
//                                 CommandService<AltCmdsImpl, AltCtrEvents::Reset, AltCtrEvents::Move>>(
//       argc, argv, CONFIG_DEFAULT_MODNAME, &GetLogger, gan::frame::DaemonOptions{"AltCmds"});
//
// Before anything is logged, main puts this system's rules into the
// stand-in's hooks (gan/frame/DaemonRules.hpp): every log destination sums
// up a condition that repeats (and the same refusal in a row) and writes
// every event at once; one process per module; every refused command one
// WARN line.
//
// Exit status: 0 after Run returned or when Init refused to start (help,
// version); 1 when an exception reached main, logged at ERROR on the module
// logger: a standard exception with its text (escaped, qe/logtext/LogText.hpp),
// any other with Boost's diagnostic text of the current exception ("Dynamic
// exception type: int"); another process of the module with the one line
// that names it (a ModuleRunning, a standard exception too: echoed like one
// where the program echoes). Every record is written through at once
// (pov/LogSetup.hpp).
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <gan/app/ActionMgr.hpp>
#include <gan/app/Application.hpp>
#include <gan/frame/DaemonRules.hpp>
#include <gan/frame/RecordingRefusals.hpp>
#include <pov/EventRecord.hpp>
#include <pov/LogSetup.hpp>
#include <pov/Logger.hpp>
#include <pov/rejectHandler.hpp>
#include <pov/tix/Replier.hpp>
#include <qe/logtext/LogText.hpp>
#include <qe/outbox/Outboxes.hpp>

namespace gan::frame {

// What a program's main adds to the shared start-up.
struct DaemonOptions {
  // The command service's name ("AltCmds"); used with a CommandService.
  std::string serviceName;
  // The track controller's own reports: an ERROR record with this text when
  // Init refuses to start (empty: none) ...
  std::string initFailedText;
  // ... and each exception's text also on standard output, after
  // "std::exception " or "exception " (a second process of the module's
  // refusal too: it is a standard exception).
  bool echoExceptions = false;
};

// No command service (the estimators).
struct NoCommandService {
  template <typename APP>
  static void Register(APP& /*app*/, const DaemonOptions& /*options*/) {}
};

// A controller's command service: IMPL is built from the application (as
// its pov::SMAdapter; a request its decoding refuses is recorded,
// RecordingRefusals.hpp), a default reject handler is registered
// for each of EVENTS, and IMPL is served under DaemonOptions::serviceName
// when the application has a request replier.
template <typename IMPL, typename... EVENTS>
struct CommandService {
  template <typename APP>
  static void Register(APP& app, const DaemonOptions& options) {
    auto service = std::make_shared<RecordingRefusals<IMPL>>(static_cast<pov::SMAdapter&>(app));
    (app.template RegisterDefaultRequestRejectHandler<EVENTS>(), ...);
    if (auto* replier = app.GetReplier()) {
      replier->template RegisterService<IMPL>(options.serviceName, std::shared_ptr<IMPL>(std::move(service)));
    }
  }
};

// GET_LOGGER: the program's module logger accessor (returns a
// log4cplus::Logger or a reference to one).
template <typename DATA_CONTEXT, typename ACTION_MGR, typename SERVICE = NoCommandService, typename GET_LOGGER>
int DaemonMain(int argc, char** argv, const std::string& modName, GET_LOGGER getLogger,
               const DaemonOptions& options = DaemonOptions()) {
  log4cplus::Initializer initializer;
  const std::string rulesProblem = gan::frame::InstallDaemonRules(getLogger());
  {
    pov::ConsoleConfigurator configurator(log4cplus::Logger::getDefaultHierarchy());
    configurator.configure();
  }
  pov::GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  pov::GetSmLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  if (!rulesProblem.empty()) {
    LOG4CPLUS_WARN(getLogger(), rulesProblem);
  }
  // The daemon's database writes wait in an outbox (never held by a slow
  // store); what still waits at the end gets up to a second.
  qe::outbox::UseOutboxes();
  struct EndOutboxes {
    ~EndOutboxes() { qe::outbox::EndOutboxes(std::chrono::seconds(1)); }
  } endOutboxes;

  try {
    DATA_CONTEXT dataContext;
    gan::app::Application application(modName, dataContext);
    ACTION_MGR actionMgr(dataContext);
    if (application.Init(argc, argv, actionMgr)) {
      SERVICE::Register(application, options);
      application.Run();
    } else if (!options.initFailedText.empty()) {
      POV_LOG_EVENT_ERROR(getLogger(), options.initFailedText);
    }
  } catch (const std::exception& e) {
    // The text may quote the command line, a configuration file or a peer.
    const std::string text = qe::logtext::LogText(e.what());
    if (options.echoExceptions) {
      std::cout << "std::exception " << text << std::endl;
    }
    POV_LOG_EVENT_ERROR(getLogger(), text);
    return 1;
  } catch (...) {
    const std::string text = boost::current_exception_diagnostic_information();
    if (options.echoExceptions) {
      std::cout << "exception " << text << std::endl;
    }
    POV_LOG_EVENT_ERROR(getLogger(), text);
    return 1;
  }
  return 0;
}

}  // namespace gan::frame
