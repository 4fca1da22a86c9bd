#pragma once
// This system's rules for a daemon's process, put into the stand-in's hooks
// by main (DaemonMain.hpp) before it configures its console:
// - every log destination sums up a condition that repeats and writes every
//   event at once (RepeatSummary.hpp, pov::SetDestinationWrap);
// - one process per module on a host (ModuleLock.hpp,
//   pov::SetModuleStartCheck: taken once the configuration is in force,
//   before the first write to the database or bind of a port).
#include <string>

namespace gan::frame {

// Installs both. Returns what is wrong with the summary window's setting
// (RepeatSummary.hpp), to be logged at WARN once logging is set up; empty
// when nothing is.
std::string InstallDaemonRules();

}  // namespace gan::frame
