#include <qe/logtext/LogText.hpp>

namespace qe::logtext {
namespace {

// The length of the valid UTF-8 sequence at text[i] (2 to 4 bytes), or 0
// when the bytes there are not one (a stray continuation byte, a cut
// sequence, an overlong form, a surrogate, or a code point above U+10FFFF).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;   // the second byte's range, narrowed for the
  unsigned char high = 0xBF;  // lead bytes that would allow invalid forms
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

// Whether `c` ends an address's authority.
bool EndsAuthority(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '"' || c == '\\';
}

}  // namespace

std::string WithoutUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text[0, done) is in `out`
  std::size_t search = 0;
  while (true) {
    const std::size_t marker = text.find("://", search);
    if (marker == std::string_view::npos) break;
    const std::size_t authority = marker + 3;
    std::size_t end = authority;
    while (end < text.size() && !EndsAuthority(static_cast<unsigned char>(text[end]))) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(done, authority - done));
      done = authority + at + 1;
    }
    search = end > authority ? end : authority;
  }
  out.append(text.substr(done));
  return out;
}

std::string LogText(std::string_view raw, std::size_t limit) {
  const std::string shown = WithoutUserInfo(raw);
  const std::string_view text = shown;
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  std::string unit;  // the escaped form of one character
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t consumed = 1;
    unit.clear();
    if (c == '\n') {
      unit = "\\n";
    } else if (c == '\r') {
      unit = "\\r";
    } else if (c == '\t') {
      unit = "\\t";
    } else if (c == '\\') {
      unit = "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(unit, c);
    } else if (c < 0x80) {
      unit.assign(1, static_cast<char>(c));
    } else if (const std::size_t length = Utf8Length(text, i); length == 0) {
      AppendHex(unit, c);
    } else {
      consumed = length;
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && second < 0xA0) {
        // U+0080 to U+009F: C1 controls, which some terminals obey.
        AppendHex(unit, c);
        AppendHex(unit, second);
      } else {
        unit.assign(text.substr(i, length));
      }
    }
    if (out.size() + unit.size() > limit) {
      out += "...[truncated " + std::to_string(text.size() - i) + " bytes]";
      return out;
    }
    out += unit;
    i += consumed;
  }
  return out;
}

}  // namespace qe::logtext
