#pragma once
// The resource search path: where relative names of resources (state-chart
// documents, log properties, configuration files) are looked up.
#include <optional>
#include <string>
#include <vector>

namespace pov {

// The directories searched, in order: each entry of the environment
// variable QE_RESOURCE_PATH (':'-separated; empty entries skipped), then the
// installed resource directory (next to the program, then under the
// installation prefix), then, in development builds, the source tree's
// resource directory.
std::vector<std::string> resourceSearchPath();

// The first existing regular file named `relative` below a directory of the
// search path. An absolute name is returned as it is when the file exists.
// Empty when nothing is found (also for an empty name).
std::optional<std::string> resolveResourcePath(const std::string& relative);

}  // namespace pov
