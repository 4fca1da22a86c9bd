#pragma once
// Text that came from outside the daemon (a request's argument, or an error
// text that quotes one) made safe for one log line: it can neither start a
// line of its own, nor drive the terminal that shows the log, nor make a line
// of any length.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace gan::frame {

// The most bytes LogText writes for a text, the truncation mark aside.
inline constexpr std::size_t LOG_TEXT_LIMIT = 1024;

// `text` with every control character escaped: newline, carriage return and
// tab as "\n", "\r" and "\t", every other byte below 0x20, DEL, a C1 control
// (U+0080 to U+009F) and every byte that is not part of a valid UTF-8
// sequence as "\xNN" (two upper-case hex digits per byte). Printable ASCII
// and valid UTF-8 pass unchanged. When the result would exceed `limit`
// bytes, it ends after the last whole character that fits, followed by
// "...[truncated N bytes]", N the bytes of `text` left out.
std::string LogText(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT);

// For a log statement that writes a value of any type: a text goes through
// LogText, any other value is written as it is.
inline std::string LogArg(std::string_view text) { return LogText(text); }
template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
const T& LogArg(const T& value) {
  return value;
}

}  // namespace gan::frame
