// The runtime's TAI clock (poolbay) and the platform's (nilo::TaiClock)
// agree: the track controller's set-points and the fieldbus side's status
// carry one time.
#include <nilo/TaiClock.hpp>

#include <poolbay.h>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace {

std::int64_t poolbayNs() {
  timespec ts{};
  memtime_tai_timespec(&ts);
  return memtime_timespec_to_nano(ts);
}

TEST(TaiClock, AgreesWithTheRuntimeClockWithinMicroseconds) {
  log4cplus::BasicConfigurator::doConfigure();  // the clock's one warning goes to the console
  poolbayNs();  // let the runtime choose its clock first
  std::int64_t best = INT64_MAX;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t a = nilo::TaiClock::nowNs();
    const std::int64_t p = poolbayNs();
    const std::int64_t b = nilo::TaiClock::nowNs();
    ASSERT_LE(a, b);
    // Distance of the runtime's reading from the bracket [a, b].
    const std::int64_t off = p < a ? a - p : (p > b ? p - b : 0);
    best = std::min(best, off);
  }
  EXPECT_LE(best, 5000) << "ns between the two TAI clocks";
}

}  // namespace
