#pragma once
// The shared-memory segments that the simulator and the daemons open under
// fixed names ("AzAlt_Cmd", ...): tests that start them take the CTest lock
// of those names and clear the names before and after.
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>

namespace qe::testsupport {

// Removes every fixed name; a name that is not there is no fault.
inline void unlinkFixedSegments() {
  for (const char* name : {"/profinet_In", "/profinet_Out", "/profinet_Health", "/WUK_Stat", "/AzAlt_Stat",
                           "/AzAlt_Cmd"}) {
    ::shm_unlink(name);
  }
}

// True while a segment of that name (without the leading "/") exists.
inline bool segmentExists(const std::string& name) {
  struct stat st {};
  return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

}  // namespace qe::testsupport
