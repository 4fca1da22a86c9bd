// Trajectory lines and telegram building shared by the trajectory players.
#include "trajtelegram.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ParseCase {
  const char* name;
  const char* line;
  int result;
};

class ParseLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLine, ClassifiesTheLine) {
  // The -1 values only fill the point; this test checks the returned class and nothing else.
  trajtelegram_point point{-1.0, -1.0, -1.0};
  EXPECT_EQ(GetParam().result, trajtelegram_parse_line(GetParam().line, &point)) << GetParam().line;
}

// Each case becomes its own test named by its name field. " # x" is refused because only the first
// character is checked for '#'. "   " is refused because it is not empty and sscanf finds no
// number in it. "1e999" parses as infinity, which the isfinite check refuses.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    ::testing::Values(ParseCase{"three_numbers", "100.0 0.5 1.0", TRAJTELEGRAM_POINT},
                      ParseCase{"trailing_white_space", "100.0\t0.5  1.0 \t", TRAJTELEGRAM_POINT},
                      ParseCase{"exponents_and_signs", "1e2 -5e-1 +1.0", TRAJTELEGRAM_POINT},
                      ParseCase{"empty_line", "", TRAJTELEGRAM_SKIP},
                      ParseCase{"comment_line", "# time alt az", TRAJTELEGRAM_SKIP},
                      ParseCase{"two_numbers", "100.0 0.5", TRAJTELEGRAM_BAD},
                      ParseCase{"three_numbers_and_a_word", "100.0 0.5 1.0 x", TRAJTELEGRAM_BAD},
                      ParseCase{"four_numbers", "100.0 0.5 1.0 2.0", TRAJTELEGRAM_BAD},
                      ParseCase{"white_space_only", "   ", TRAJTELEGRAM_BAD},
                      ParseCase{"leading_comment_after_blank", " # x", TRAJTELEGRAM_BAD},
                      ParseCase{"nan_time", "nan 0.5 1.0", TRAJTELEGRAM_BAD},
                      ParseCase{"nan_altitude", "100.0 NaN 1.0", TRAJTELEGRAM_BAD},
                      ParseCase{"infinite_azimuth", "100.0 0.5 inf", TRAJTELEGRAM_BAD},
                      ParseCase{"overflowing_number", "100.0 0.5 1e999", TRAJTELEGRAM_BAD}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseLineValues, TimeAltitudeAzimuthInFileOrder) {
  trajtelegram_point point{};
  // The file order is time, altitude, azimuth, while the struct stores azimuth before altitude, so
  // each field is checked by name.
  ASSERT_EQ(TRAJTELEGRAM_POINT, trajtelegram_parse_line("100.1 0.6 1.1", &point));
  EXPECT_DOUBLE_EQ(100.1, point.time);
  EXPECT_DOUBLE_EQ(0.6, point.alt);
  EXPECT_DOUBLE_EQ(1.1, point.az);
}

// Reads every line of a text through trajtelegram_readline.
std::vector<std::pair<int, std::string>> readAll(const std::string& text, size_t size) {
  // fmemopen reads the string's bytes through a FILE, so line ends and end of input behave as they
  // would for a file.
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::pair<int, std::string>> lines;
  std::vector<char> buf(size);
  for (;;) {
    int r = trajtelegram_readline(fp, buf.data(), buf.size());
    if (TRAJTELEGRAM_EOF == r) {
      break;
    }
    // A NOEND result is still recorded, with whatever part of the line the buffer got. Reading
    // stops after it because the stream then stands inside that line.
    lines.emplace_back(r, std::string(buf.data()));
    if (TRAJTELEGRAM_NOEND == r) {
      break;
    }
  }
  fclose(fp);
  return lines;
}

TEST(ReadLine, AcceptsLfCrAndCrLfLineEnds) {
  // CR LF counts as one line end, so "c\r\n\n" gives "c" and then an empty line. The read after
  // the final LF finds end of input with nothing read, so it returns EOF and adds no entry.
  auto lines = readAll("a\nb\rc\r\n\nd\n", 256);
  ASSERT_EQ(5u, lines.size());
  const char* expected[] = {"a", "b", "c", "", "d"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(TRAJTELEGRAM_LINE, lines[i].first);
    EXPECT_EQ(expected[i], lines[i].second);
  }
}

TEST(ReadLine, LastLineWithoutLineEndIsRefused) {
  // "4 5 6" hits end of input with characters already read, so it comes back as NOEND rather than
  // as a line.
  auto lines = readAll("1 2 3\n4 5 6", 256);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(TRAJTELEGRAM_LINE, lines[0].first);
  EXPECT_EQ(TRAJTELEGRAM_NOEND, lines[1].first);
}

TEST(ReadLine, LineMustEndWithinSizeMinusOneCharacters) {
  // 254 characters and the line end fit a 256-byte buffer; 255 do not.
  auto fits = readAll(std::string(254, 'x') + "\n", 256);
  ASSERT_EQ(1u, fits.size());
  EXPECT_EQ(TRAJTELEGRAM_LINE, fits[0].first);
  EXPECT_EQ(254u, fits[0].second.size());

  // With 256 bytes, a character is stored only while n + 2 < 256, so at most 254 are kept. The
  // 255th 'x' arrives at n = 254 and gives NOEND.
  auto tooLong = readAll(std::string(255, 'x') + "\n", 256);
  ASSERT_EQ(1u, tooLong.size());
  EXPECT_EQ(TRAJTELEGRAM_NOEND, tooLong[0].first);
}

TEST(GridUp, RaisesToTheNextMultipleOfThePeriod) {
  // base = 100, q = 0.03 / 0.1 = 0.3, and ceil gives 1, so the result is 100 + 0.1. For 10.5 with
  // period 4, the base is 0, q = 2.625, ceil gives 3, and the result is 12.
  EXPECT_DOUBLE_EQ(100.1, trajtelegram_grid_up(100.03, 0.1));
  EXPECT_DOUBLE_EQ(100.3, trajtelegram_grid_up(100.3, 0.1));  // already on the grid
  EXPECT_DOUBLE_EQ(12.0, trajtelegram_grid_up(10.5, 4.0));
  EXPECT_DOUBLE_EQ(10.5, trajtelegram_grid_up(10.5, 0.0));  // no period
  // Periods below one second count from the whole second of x: 0.3 s gives
  // 5.0, 5.3, 5.6, 5.9, 6.2.
  EXPECT_DOUBLE_EQ(6.2, trajtelegram_grid_up(5.95, 0.3));
  EXPECT_DOUBLE_EQ(5.9, trajtelegram_grid_up(5.7, 0.3));
}

TEST(PeriodOk, OnlyPeriodsThatFormAFiniteGrid) {
  const struct {
    double period;
    bool ok;
  } cases[] = {
      {0.1, true},         {1e9, true},      {DBL_MIN, true},
      {5e-324, false},     {1e-323, false},  {DBL_MIN / 2, false},
      {0.0, false},        {-0.1, false},    {INFINITY, false},
      {std::nan(""), false},
  };
  // Each accepted period, down to DBL_MIN, gives a finite grid point. A denormal period such as
  // 5e-324 makes 0.37 / period overflow to infinity, so its grid point is not finite.
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, trajtelegram_period_ok(c.period)) << c.period;
    if (c.ok) {
      // Every accepted period gives a finite grid point at TAI times.
      EXPECT_TRUE(std::isfinite(trajtelegram_grid_up(1.8e9 + 0.37, c.period))) << c.period;
    }
  }
  // What a refused one would give.
  EXPECT_FALSE(std::isfinite(trajtelegram_grid_up(1.8e9 + 0.37, 5e-324)));
}

TEST(Fill, BuildsBothAxisRecordsFromTwoPoints) {
  // Braces fill time, az, alt in struct order, so a has az 1.0 and alt 0.5.
  const trajtelegram_point a{100.0, 1.0, 0.5};
  const trajtelegram_point b{100.1, 1.1, 0.6};
  AzAlt_Command cmd;
  // Every byte is set to 0xff first, so only what trajtelegram_fill writes or clears can read as
  // false or as the expected number.
  std::memset(&cmd, 0xff, sizeof(cmd));
  trajtelegram_fill(&cmd, true, &a, &b);
  EXPECT_TRUE(cmd.Az.Axis_Command_DummyA);
  EXPECT_FALSE(cmd.Az.Axis_Command_DummyB);
  EXPECT_DOUBLE_EQ(100.0, cmd.Az.RefTime0);
  EXPECT_DOUBLE_EQ(100.1, cmd.Az.RefTime1);
  EXPECT_DOUBLE_EQ(1.0, cmd.Az.RefPos0);
  EXPECT_DOUBLE_EQ(1.1, cmd.Az.RefPos1);
  EXPECT_TRUE(cmd.Alt.Axis_Command_DummyA);
  EXPECT_DOUBLE_EQ(0.5, cmd.Alt.RefPos0);
  EXPECT_DOUBLE_EQ(0.6, cmd.Alt.RefPos1);
  EXPECT_DOUBLE_EQ(100.0, cmd.Alt.RefTime0);

  // The same telegram is refilled; only the commanded flag changes.
  trajtelegram_fill(&cmd, false, &a, &b);
  EXPECT_FALSE(cmd.Az.Axis_Command_DummyA);
  EXPECT_FALSE(cmd.Alt.Axis_Command_DummyA);
}

}  // namespace
