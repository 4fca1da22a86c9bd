#include <gan/frame/DaemonRules.hpp>

#include <cstdlib>
#include <string>

#include <gan/frame/ModuleLock.hpp>
#include <gan/frame/RepeatSummary.hpp>
#include <pov/Application.hpp>
#include <pov/LogSetup.hpp>

namespace gan::frame {

std::string InstallDaemonRules() {
  std::string problem;
  const auto window = SummaryWindow(std::getenv(SUMMARY_WINDOW_SETTING), problem);
  pov::SetDestinationWrap(
      [window](log4cplus::SharedAppenderPtr destination) { return SummariseRepeats(std::move(destination), window); });
  pov::SetModuleStartCheck([](const std::string& module) { HoldModuleLock(module); });
  return problem;
}

}  // namespace gan::frame
