/*
 * Installs the daemon-wide hooks into the logging and application set-up: every log destination is
 * wrapped in the repeat summary, module start takes the module lock and module end marks it
 * ending, refused commands get the shared record format, and the help text lists the environment
 * settings read here.
 */
#include <gan/frame/DaemonRules.hpp>

#include <cstdlib>
#include <string>

#include <gan/frame/CommandRecord.hpp>
#include <gan/frame/ModuleLock.hpp>
#include <gan/frame/RepeatSummary.hpp>
#include <pov/Application.hpp>
#include <pov/Config.hpp>
#include <pov/EventRecord.hpp>
#include <pov/LogSetup.hpp>
#include <pov/SMAdapter.hpp>

namespace gan::frame {

std::string InstallDaemonRules(const log4cplus::Logger& moduleLogger) {
  std::string problem;
  // Read once, here: a bad value still installs the default window, and its complaint is handed
  // back at the end for the caller to log.
  const auto window = SummaryWindow(std::getenv(SUMMARY_WINDOW_SETTING), problem);
  pov::SetDestinationWrap(
      [window](log4cplus::SharedAppenderPtr destination) { return SummariseRepeats(std::move(destination), window); });
  pov::SetModuleStartCheck(
      [moduleLogger](const std::string& module) {
        // Waits only for a holder marked ending, saying so on the module logger; otherwise
        // HoldModuleLock throws ModuleRunning.
        HoldModuleLock(module, ModuleLockDir(), [&](const std::string& line) { POV_LOG_EVENT_INFO(moduleLogger, line); });
      },
      [](const std::string& /*module*/) { MarkModuleEnding(); });
  pov::SetRefusalRecord([](const log4cplus::Logger& logger, const pov::RefusedCommand& refusal) {
    LogRefusedCommand(logger, refusal.command, refusal.arguments, refusal.state, refusal.reason);
  });
  pov::AddEnvironmentHelp("QE_LOCK_DIR", "the directory of the module locks (else /run/lock, or /tmp without it)");
  pov::AddEnvironmentHelp(SUMMARY_WINDOW_SETTING,
                          "seconds between the counts of a log line that repeats (else " +
                              std::to_string(DEFAULT_SUMMARY_WINDOW.count()) + ")");
  return problem;
}

}  // namespace gan::frame
