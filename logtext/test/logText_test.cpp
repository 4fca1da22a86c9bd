// Outside text on its way into a log line: escaped, capped and without the
// user information of its addresses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qe/logtext/LogText.hpp>

namespace {

using qe::logtext::LogArg;
using qe::logtext::LogText;

TEST(LogText, EscapesEveryControlCharacterAndKeepsPrintableText) {
  struct Case {
    const char* behaviour;
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"plain text", "J2015.5", "J2015.5"},
      {"empty", "", ""},
      {"a forged line and a terminal escape",
       "Jx\n2030-01-01T00:00:00.000+0000, FATAL, trackctr/1, FORGED\033[2J",
       "Jx\\n2030-01-01T00:00:00.000+0000, FATAL, trackctr/1, FORGED\\x1B[2J"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"a NUL does not cut the line", std::string("a\0b", 3), "a\\x00b"},
      {"other C0 bytes and DEL", "\x01\x07\x08\x0B\x0C\x1F\x7F", "\\x01\\x07\\x08\\x0B\\x0C\\x1F\\x7F"},
      {"a backslash is doubled, so a client's literal \\n reads apart from an escaped newline", "a\\nb C:\\x",
       "a\\\\nb C:\\\\x"},
      {"a backslash next to an escaped newline", "a\\\nb", "a\\\\\\nb"},
      {"valid UTF-8 stays", "Zürich 24° \xE2\x82\xAC \xF0\x9F\x94\xAD", "Zürich 24° \xE2\x82\xAC \xF0\x9F\x94\xAD"},
      {"a C1 control (CSI) in UTF-8", "a\xC2\x9B" "2Jb", "a\\xC2\\x9B2Jb"},
      {"a raw 8-bit CSI", "a\x9B" "2J", "a\\x9B2J"},
      {"a cut sequence at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
      {"an overlong NUL", "\xC0\x80", "\\xC0\\x80"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"an address loses its user information",
       "opc.tcp://127.0.0.1:4840/ refused: see opc.ps://operator:Planted-7@plc:4840/#4,x",
       "opc.tcp://127.0.0.1:4840/ refused: see opc.ps://plc:4840/#4,x"},
      {"in quotes, after a blank, and before a forged line",
       "Invalid \"yrk.rr://u:pw@127.0.0.1:1\": x\n yrk.rr://u2:pw2@h:2/",
       "Invalid \"yrk.rr://127.0.0.1:1\": x\\n yrk.rr://h:2/"},
      {"an \"@\" after the host stays", "opc.ps://127.0.0.1:4840/#2,a@b", "opc.ps://127.0.0.1:4840/#2,a@b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogText(c.text), c.logged) << c.behaviour;
  }
}

TEST(LogText, CapsTheLengthWithAVisibleMark) {
  struct Case {
    const char* behaviour;
    std::string text;
    std::size_t limit;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd...[truncated 1 bytes]"},
      {"an escape that does not fit is left out whole", "abc\n", 4, "abc...[truncated 1 bytes]"},
      {"a character that does not fit is left out whole", "ab\xE2\x82\xAC", 4, "ab...[truncated 3 bytes]"},
      {"nothing fits", "\n", 1, "...[truncated 1 bytes]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogText(c.text, c.limit), c.logged) << c.behaviour;
  }

  // A text of 1 MiB with a newline in every line's worth: one bounded line.
  std::string big;
  for (int i = 0; i < 1024 * 1024 / 64; ++i) big += std::string(63, 'x') + "\n";
  const std::string logged = LogText(big);
  EXPECT_EQ(logged.find('\n'), std::string::npos);
  const std::string mark = "...[truncated ";
  const std::size_t at = logged.find(mark);
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(at, qe::logtext::LOG_TEXT_LIMIT);
  // What was written plus what was left out is the whole text.
  const std::size_t kept = at - (at / 65) /* one escape of 2 for each newline kept */;
  EXPECT_EQ(logged.substr(at), mark + std::to_string(big.size() - kept) + " bytes]");
}

TEST(LogText, LogArgEscapesTextsAndPassesOtherValues) {
  EXPECT_EQ(LogArg(std::string("a\nb")), "a\\nb");
  EXPECT_EQ(LogArg("x\033y"), "x\\x1By");
  EXPECT_EQ(LogArg(2.5), 2.5);
  EXPECT_EQ(LogArg(true), true);
}

}  // namespace
