#pragma once

#include <map>
#include <string>

namespace kor::vux {

// Free-form settings handed to a transport or to one entity it creates
// (for example "yrk.ps.slowJoinerDelayMs" or "dds.domainId"). Keys that a
// transport does not know are accepted and ignored.
using Properties = std::map<std::string, std::string>;

}  // namespace kor::vux
