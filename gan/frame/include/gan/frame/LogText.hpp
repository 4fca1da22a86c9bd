#pragma once
// Text that came from outside the daemon (a request's argument, a peer's
// error reason, a configuration value, a topic's text, or an error text that
// quotes one) made safe for one log line: it can neither start a line of its
// own, nor drive the terminal that shows the log, nor make a line of any
// length, nor show an address's user information. The platform's libraries
// escape their own log lines with the same function.
#include <string>
#include <string_view>
#include <type_traits>

#include <kor/log/LogText.hpp>

namespace gan::frame {

// The most bytes LogText writes for a text, the truncation mark aside.
using kor::log::LOG_TEXT_LIMIT;

// LogText(text, limit): `text` without the user information of its
// addresses, every control character and the backslash escaped ("\n", "\r",
// "\t", "\\", "\xNN"), capped at `limit` bytes with "...[truncated N
// bytes]" (kor/log/LogText.hpp has the details).
using kor::log::LogText;

// For a log statement that writes a value of any type: a text goes through
// LogText, any other value is written as it is.
inline std::string LogArg(std::string_view text) { return LogText(text); }
template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
const T& LogArg(const T& value) {
  return value;
}

}  // namespace gan::frame
