#pragma once
// One process per module on a host. Two processes of one module would write
// the same keys of the live-value database (each its own state, the other's
// configuration mirror) and a status display built on the database would
// lie, so a daemon holds a lock named after its module from before its
// first write or bind until it ends (InstallDaemonRules, DaemonRules.hpp,
// puts HoldModuleLock into the stand-in's start-up). The lock is a POSIX
// record lock on the file "qe-<module>.lock" in the lock directory: the
// kernel releases it when the process ends, however it ends, so a restart
// after a crash never waits and never needs a clean-up. The kernel's lock is
// the truth: the file stays where it is (emptied at an orderly end; it holds
// its holder's process id while held, for an operator who looks), and a
// second process names the holder the kernel reports.
//
// A holder that has begun its end (Exit taken, a signal received:
// MarkModuleEnding, through the stand-in's end notice) says so with a
// second lock on the same file, which the kernel releases with the first.
// A process started in that time (an operator's restart right after Exit's
// "OK") waits for the holder's end, at most ENDING_HOLDER_WAIT, and then
// starts; a holder that is not ending (running, or only stopped) refuses
// it at once.
//
// The lock directory: QE_LOCK_DIR when set (made when missing), else
// /run/lock (/tmp where /run/lock does not exist); both let root and plain
// users lock. Copies of one module that must run side by side (tests, a
// demo with its own database and ports) each get a directory of their own.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace gan::frame {

// Another process holds the module: its text is the one ERROR line the
// refused process logs (a program that echoes a standard exception on
// standard output echoes it too).
class ModuleRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The directory of the module locks, as above.
std::string ModuleLockDir();

// The lock file of `module` in `directory`: "qe-<module>.lock", with bytes
// other than letters, digits, '-', '_' and a '.' after the first written
// as %XX (a module name never leaves the directory).
std::string ModuleLockPath(const std::string& module, const std::string& directory);

// How long a start waits for a holder that is ending: longer than a
// daemon's end takes (its activities' last cycles, the database writer's
// last second), short enough for an operator who waits for the start.
inline constexpr std::chrono::seconds ENDING_HOLDER_WAIT{5};

// Takes the lock of `module` for the rest of this process's life (a second
// call for the same module does nothing). Throws ModuleRunning when another
// process holds it ("Module trackest is already running: process 1234 holds
// /run/lock/qe-trackest.lock"), and std::runtime_error when the lock file
// cannot be used ("Cannot open the module lock ...: Permission denied").
// A holder that is ending is waited for (up to `wait`), after `sayWait` was
// handed the one line that says so ("Module trackest is ending in process
// 1234, which holds /run/lock/qe-trackest.lock: waiting up to 5 s for its
// end"); still there after it, it is refused as above.
void HoldModuleLock(const std::string& module, const std::string& directory,
                    const std::function<void(const std::string& line)>& sayWait = {},
                    std::chrono::milliseconds wait = ENDING_HOLDER_WAIT);
inline void HoldModuleLock(const std::string& module) { HoldModuleLock(module, ModuleLockDir()); }

// Marks every module lock this process holds as ending (any thread; once
// is enough, again does nothing).
void MarkModuleEnding();

}  // namespace gan::frame
