#pragma once
// One process per module on a host. Two processes of one module would write
// the same keys of the live-value database (each its own state, the other's
// configuration mirror) and a status display built on the database would
// lie, so a daemon holds a lock named after its module from before its
// first write or bind until it ends. The lock is a POSIX record lock on the
// file "qe-<module>.lock" in the lock directory: the kernel releases it
// when the process ends, however it ends, so a restart after a crash never
// waits and never needs a clean-up.
//
// The lock directory: QE_LOCK_DIR when set (made when missing), else
// /run/lock (/tmp where /run/lock does not exist); both let root and plain
// users lock. Copies of one module that must run side by side (tests, a
// demo with its own database and ports) each get a directory of their own.
#include <string>

namespace pov {

// The directory of the module locks, as above.
std::string ModuleLockDir();

// The lock file of `module` in `directory`: "qe-<module>.lock", with bytes
// other than letters, digits, '-', '_' and a '.' after the first written
// as %XX (a module name never leaves the directory).
std::string ModuleLockPath(const std::string& module, const std::string& directory = ModuleLockDir());

// Takes the lock of `module` for the rest of this process's life (a second
// call for the same module does nothing). Throws pov::Exception when another
// process holds it ("Module trackest is already running: process 1234 holds
// /run/lock/qe-trackest.lock"), or when the lock file cannot be used. The
// file holds the holder's process id; it is removed when the process ends
// normally.
void HoldModuleLock(const std::string& module, const std::string& directory = ModuleLockDir());

}  // namespace pov
