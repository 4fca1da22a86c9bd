#pragma once
// The typed argument form of qeCmd (see --help).

#include <kor/vux/rr/Arguments.hpp>

#include <string>
#include <vector>

namespace qecmd {

// One scalar from its text: "i:42" integer, "b:true" flag, "s:text" text,
// "n:1.5" number; without a prefix a number if the whole text is one, a flag
// for "true"/"false", a text otherwise. Throws std::invalid_argument.
kor::vux::rr::Scalar parseScalar(const std::string& text);

// The arguments; consecutive NAME=VALUE items form one record.
kor::vux::rr::Arguments parseArguments(const std::vector<std::string>& items);

} // namespace qecmd
