#pragma once
// Text that came from outside the process (a request's argument, a peer's
// error reason, a configuration value, a topic's text, or an error text that
// quotes one) made safe for one log line: it can neither start a line of its
// own, nor drive the terminal that shows the log, nor make a line of any
// length, nor show an address's user information. The daemons, their
// database writer and the platform's libraries escape their log lines with
// these functions: one implementation, one name, in a library that depends
// on nothing (qe_logtext), so that every layer may use it.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace qe::logtext {

// The most bytes LogText writes for a text, the truncation mark aside.
inline constexpr std::size_t LOG_TEXT_LIMIT = 1024;

// `text` without user information (WithoutUserInfo below), then with every
// control character and the backslash escaped: newline, carriage return and
// tab as "\n", "\r" and "\t", the backslash as "\\", every other byte below
// 0x20, DEL, a C1 control (U+0080 to U+009F) and every byte that is not part
// of a valid UTF-8 sequence as "\xNN" (two upper-case hex digits per byte).
// Printable ASCII and valid UTF-8 pass unchanged. When the result would
// exceed `limit` bytes, it ends after the last whole character that fits,
// followed by "...[truncated N bytes]", N the bytes left out.
std::string LogText(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT);

// `text` with the user information of every address in it removed: after
// each "://", the part of the authority up to and including its last "@"
// ("opc.ps://user:pw@plc:4840/" gives "opc.ps://plc:4840/"). The authority
// ends at the first "/", "?", "#", quotation mark, backslash, blank or
// control character. Every other part of the text stays as it is.
std::string WithoutUserInfo(std::string_view text);

// For a log statement that writes a value of any type: a text goes through
// LogText, any other value is written as it is.
inline std::string LogArg(std::string_view text) { return LogText(text); }
template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
const T& LogArg(const T& value) {
  return value;
}

}  // namespace qe::logtext
