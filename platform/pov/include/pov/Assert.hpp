#pragma once
// The framework's precondition check. A failed check throws pov::Exception
// naming the source file, the function and the line; it never aborts the
// process, so a daemon reports a broken precondition like any other failure.
#include <cstdint>
#include <string>

namespace pov {

// Throws pov::Exception "Assertion failed in FUNCTION (FILE:LINE)" when
// `condition` is false.
void Assert(bool condition, const std::string& file, const std::string& function, std::int32_t line);

}  // namespace pov
