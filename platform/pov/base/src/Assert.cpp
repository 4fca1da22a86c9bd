/*
 * Returns at once when the condition holds; otherwise throws an Exception whose message names the
 * function, the source file's base name and the line.
 */
#include <pov/Assert.hpp>

#include <povExceptionHelper.hpp>

namespace pov {

void Assert(bool condition, const std::string& file, const std::string& function, std::int32_t line) {
  if (condition) {
    return;
  }
  int ignored = 0;
  throw CreateExceptionObject<Exception, int>(
      ignored, file.c_str(), line, function.c_str(),
      "Assertion failed in " + function + " (" + ExceptionSourceFileBaseName(file.c_str()) + ":" +
          std::to_string(line) + ")");
}

}  // namespace pov
