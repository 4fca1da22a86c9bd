#include <nilo/LeapSeconds.hpp>
#include <nilo/TaiClock.hpp>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

namespace {

constexpr std::int64_t kNanoPerSec = 1000000000LL;

// The clock's one warning goes to the console.
const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  return true;
}();

std::int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNanoPerSec + ts.tv_nsec;
}

// An excerpt of the table's format, with the comment and expiry lines.
const char* const kTable =
    "# comment line\n"
    "#$\t 3676924800\n"
    "#@\t3928521600\n"
    "2272060800\t10\t# 1 Jan 1972\n"
    "2287785600\t11\t# 1 Jul 1972\n"
    "3692217600\t37\t# 1 Jan 2017\n"
    "not a number\n"
    "\n";

struct LeapCase {
  const char* name;
  std::int64_t utcSec;
  std::optional<int> expected;
};

TEST(LeapSecondsTable, OffsetOfTheLatestEntryAtOrBeforeTheTime) {
  const LeapCase cases[] = {
      {"before the first entry: none", 63071999, std::nullopt},
      {"on the first entry", 63072000, 10},
      {"between entries", 70000000, 10},
      {"on a later entry", 78796800, 11},
      {"the day before 2017", 1483228799, 11},
      {"from 2017 on", 1483228800, 37},
      {"far future keeps the last offset", 4102444800, 37},
  };
  for (const auto& c : cases) {
    std::istringstream table(kTable);
    EXPECT_EQ(nilo::taiMinusUtc(table, c.utcSec), c.expected) << c.name;
  }
}

TEST(LeapSecondsTable, UnreadableFileGivesNothing) {
  EXPECT_FALSE(nilo::taiMinusUtcFromFile("/nonexistent/leap-seconds.list", 1483228800));
}

TEST(LeapSecondsTable, SystemTableGivesAtLeast37SecondsToday) {
  const auto offset = nilo::taiMinusUtcFromFile(nilo::leapSecondsPath(), realtimeNs() / kNanoPerSec);
  ASSERT_TRUE(offset.has_value()) << nilo::leapSecondsPath();
  EXPECT_GE(*offset, 37);
}

TEST(TaiClock, LeadsUtcByTaiMinusUtc) {
  // Whether the kernel knows TAI-UTC or the table fills it in, TAI is ahead
  // of UTC by the table's offset: never the 37 s pointing error.
  const auto offset = nilo::taiMinusUtcFromFile(nilo::leapSecondsPath(), realtimeNs() / kNanoPerSec);
  ASSERT_TRUE(offset.has_value());
  nilo::TaiClock::now();  // the first reading chooses the correction
  const std::int64_t expected = static_cast<std::int64_t>(*offset) * kNanoPerSec;
  std::int64_t best = INT64_MAX;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t before = realtimeNs();
    const std::int64_t tai = nilo::TaiClock::nowNs() - expected;
    const std::int64_t after = realtimeNs();
    const std::int64_t off = tai < before ? before - tai : (tai > after ? tai - after : 0);
    best = std::min(best, off);
  }
  EXPECT_LE(best, 5000) << "ns between TAI - (TAI-UTC) and UTC";
}

TEST(TaiClock, TimePointCountsNanoseconds) {
  const nilo::TaiClock::time_point t = nilo::TaiClock::now();
  static_assert(std::is_same_v<nilo::TaiClock::duration, std::chrono::nanoseconds>);
  // 2020-01-01 TAI as a lower bound of "now" in ns.
  EXPECT_GT(t.time_since_epoch().count(), 1577836800LL * kNanoPerSec);
  const std::int64_t correction = nilo::TaiClock::correctionNs();
  EXPECT_EQ(correction % kNanoPerSec, 0);
}

}  // namespace
