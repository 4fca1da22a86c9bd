#pragma once
// What a failure of the store says: the store's own text in it, and its
// cause (for saying a refusal once per cause).
#include <optional>
#include <string>

namespace qe::outbox {

// Redis's own error reply in a failure's text: from the error code that
// starts it ("WRONGTYPE ...", "OOM ...", "NOPERM ...", "ERR ...") to the end.
// None when the text holds no reply (no answer, no connection).
inline std::optional<std::string> RedisErrorIn(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at != 0 && !(at >= 2 && text.compare(at - 2, 2, ": ") == 0)) continue;
    std::size_t end = at;
    while (end < text.size() && text[end] >= 'A' && text[end] <= 'Z') ++end;
    if (end - at >= 2 && end < text.size() && text[end] == ' ') return text.substr(at);
  }
  return std::nullopt;
}

// The cause of a refusal: the error code that starts the store's text
// ("WRONGTYPE", "OOM", "NOPERM", ...), or the whole text after the generic
// "ERR". A command of a script that the user may not run is refused with
// "ERR The user executing the script can't run this command ...", the same
// command sent plainly with "NOPERM ...": one cause.
inline std::string CauseOf(const std::string& text) {
  const std::string reply = RedisErrorIn(text).value_or(text);
  const std::string code = reply.substr(0, reply.find(' '));
  if (code != "ERR") return code;
  if (reply.find("can't run this command") != std::string::npos) return "NOPERM";
  return reply;
}

// Redis's text as the log says it: with its cause where the text's own code
// names it otherwise, so that the cause is named one way in a refusal's WARN
// and in its end's counts ("ERR The user executing the script can't run
// this command or subcommand (NOPERM)").
inline std::string Said(const std::string& text) {
  const std::string reply = RedisErrorIn(text).value_or(text);
  const std::string cause = CauseOf(text);
  if (cause == reply || cause == reply.substr(0, reply.find(' '))) return reply;
  return reply + " (" + cause + ")";
}

// The store's own words in a failure's text: Redis's error reply, or what
// the connection said ("connection to Redis at HOST:PORT failed: ...",
// "cannot connect to Redis at ..."), without the prefixes of the layers it
// went through; the text itself when it holds neither.
inline std::string StoreTextIn(const std::string& text) {
  if (auto reply = RedisErrorIn(text)) return *reply;
  const auto at = text.find("Redis at ");
  if (at == std::string::npos) return text;
  const auto clause = text.rfind(": ", at);
  return clause == std::string::npos ? text : text.substr(clause + 2);
}

}  // namespace qe::outbox
