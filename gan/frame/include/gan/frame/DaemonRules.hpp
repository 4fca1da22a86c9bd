#pragma once
// This system's rules for a daemon's process, put into the stand-in's hooks
// by main (DaemonMain.hpp) before it configures its console:
// - every log destination sums up a condition that repeats, and the same
//   refused command in a row, and writes every event at once
//   (RepeatSummary.hpp, pov::SetDestinationWrap);
// - one process per module on a host (ModuleLock.hpp,
//   pov::SetModuleStartCheck: taken once the configuration is in force,
//   before the first write to the database or bind of a port; marked when
//   the process begins its end, so that a start right after it waits for
//   the end instead of being refused);
// - every refused command is one WARN line naming it (CommandRecord.hpp,
//   pov::SetRefusalRecord).
// It also names the settings these rules read from the environment in the
// daemons' --help (pov::AddEnvironmentHelp).
#include <string>

#include <log4cplus/logger.h>

namespace gan::frame {

// Installs all of them; `moduleLogger` gets the line of a start that waits
// for a module's holder to end. Returns what is wrong with the summary
// window's setting (RepeatSummary.hpp), to be logged at WARN once logging
// is set up; empty when nothing is.
std::string InstallDaemonRules(const log4cplus::Logger& moduleLogger);

}  // namespace gan::frame
