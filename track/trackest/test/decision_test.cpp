// The track state decision on telegrams that a test publisher writes into
// the real "AzAlt_Stat" segment.
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <ringcast.h>

#include "AxisStatusSubscriber.hpp"
#include "StateEstimation.hpp"
#include "TrackSv.hpp"
#include "constants.hpp"

namespace qe::trackest {
namespace {

// Drives StateEstimation through AxisStatusSubscriber, using telegrams that a ringcast publisher
// inside the test writes into the shared-memory segment, and checks the resulting TrackSv. The
// fixture unlinks any leftover segment, subscribes and sets a fake clock before each test. A test
// attaches a publisher, publishes a telegram built byte by byte, then runs Cycle, which advances
// the clock, reads into own_, estimates and wraps the result. The static initializer configures
// log4cplus before any test runs, so the code under test logs to a configured appender.
const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  return true;
}();

// Each sidereal cycle moves ideal and actual by this much over the one-second step, about 7.3e-5
// rad, which is larger than kPosThr; reading tracking there shows that the step from one cycle to
// the next is not itself counted against kPosThr.
constexpr double kSiderealRate = 7.292115e-5;  // rad/s
constexpr std::int64_t kCycleNs = 1000000000;   // 1 s between decisions
// Same values as the configured defaults of cfg/estimate/pos_err_threshold and vel_err_threshold;
// the slewing cases below use errors of 1e-4 rad and 1e-5 rad/s, twice these.
constexpr double kPosThr = 5e-05;
constexpr double kVelThr = 5e-06;

// Global so that fakeClock, a plain function pointer handed to StateEstimation, can read it; SetUp
// sets a fixed nanosecond start and each Cycle adds its advance, so the estimator sees exactly the
// elapsed time the test chooses.
std::int64_t gFakeNow = 0;
std::int64_t fakeClock() { return gFakeNow; }

// Byte offsets of the fields in the 944-byte telegram: azimuth record at 0,
// altitude record at 472.
constexpr std::size_t kAz = 0, kAlt = 472;
// Offsets within one axis record, added to kAz or kAlt; for example the altitude Pos_Actual double
// starts at byte 472 + 40 = 512 and the azimuth Vel_Actual float at byte 160.
constexpr std::size_t kDummyA = 0, kPosIdeal = 24, kPosActual = 40, kVelActual = 160;

// One axis record as the test sets it: flag fills the DummyA byte and the three values go to their
// offsets; the defaults describe an enabled axis standing at zero.
struct Axis {
  bool flag = true;
  double ideal = 0.0;   // rad
  double actual = 0.0;  // rad
  float vel = 0.0f;     // rad/s
};

AzAlt_Status_Measurement makeTelegram(const Axis& az, const Axis& alt) {
  // Building the bytes by offset, rather than through the struct's members, checks that the layout
  // the estimator reads matches these positions; every byte not written stays zero.
  unsigned char raw[sizeof(AzAlt_Status_Measurement)] = {};
  // Both records are filled in one loop, azimuth at 0 and altitude at 472, and the velocity is
  // copied as a 4-byte float.
  for (auto [base, a] : {std::pair{kAz, az}, std::pair{kAlt, alt}}) {
    raw[base + kDummyA] = a.flag ? 1 : 0;
    std::memcpy(raw + base + kPosIdeal, &a.ideal, sizeof(double));
    std::memcpy(raw + base + kPosActual, &a.actual, sizeof(double));
    std::memcpy(raw + base + kVelActual, &a.vel, sizeof(float));
  }
  AzAlt_Status_Measurement telegram;
  // Copying the finished bytes into the struct avoids reading the array as the struct type.
  std::memcpy(&telegram, raw, sizeof telegram);
  return telegram;
}

// Fixture owning one subscriber and one estimator per test; a publisher exists only after
// AttachPublisher, so tests that never attach read the zero-filled segment.
class TrackDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes a segment left by an earlier aborted run so Subscribe starts on a fresh one; the
    // leading slash forms the POSIX shared-memory name.
    shm_unlink(("/" + SEGMENT_AZALT_STAT).c_str());
    ASSERT_EQ(subscriber_.Subscribe(SEGMENT_AZALT_STAT), AxisStatusSubscriber::SubscribeResult::Subscribed);
    gFakeNow = 1700000000LL * 1000000000LL;
  }
  void TearDown() override {
    // The publisher leaves first, then the subscriber, and only then is the name unlinked, so both
    // sides have detached before the name is removed.
    DetachPublisher();
    subscriber_.Unsubscribe();
    shm_unlink(("/" + SEGMENT_AZALT_STAT).c_str());
  }

  void AttachPublisher() {
    // Opens the segment the subscriber already created, with the size ringcast_buffersize gives
    // for telegrams of this size, then registers as publisher, which fills pubId_.
    pub_ = poolbay_memopen(SEGMENT_AZALT_STAT.c_str(), ringcast_buffersize(1, sizeof(AzAlt_Status_Measurement)));
    ASSERT_NE(pub_, nullptr);
    ringcast_pubinit(poolbay_membase(pub_), &pubId_);
    // scratch_ is passed by address to every publish; clearing it on each attach keeps a value
    // from an earlier publisher out of the new one.
    scratch_ = nullptr;
  }
  void DetachPublisher() {
    // Returns at once when nothing is attached, so TearDown can call it in every test; pub_ is
    // cleared afterwards, so a second call does nothing.
    if (pub_ == nullptr) return;
    ringcast_pubexit(poolbay_membase(pub_), &pubId_);
    poolbay_memclose(pub_);
    pub_ = nullptr;
  }
  const char* Publish(const AzAlt_Status_Measurement& telegram) {
    // Returns nullptr when the telegram was published and an error text otherwise, which callers
    // compare against nullptr.
    return ringcast_publish_copy(poolbay_membase(pub_), &pubId_, &scratch_, &telegram);
  }

  // One estimator cycle: the clock advances by a period, then read and decide.
  TrackSv Cycle(std::int64_t advanceNs = kCycleNs) {
    gFakeNow += advanceNs;
    // Read returns nullptr on success and an error text otherwise; after a failure own_ still
    // holds the last good telegram, which the failed-read test relies on for the positions it
    // expects.
    lastRead_ = subscriber_.Read(own_);
    const bool ok = lastRead_ == nullptr;
    std::string state;
    // The read result goes to Estimate as ok and to MakeTrackSv as the quality, so a failed read
    // yields NOT_OPERATIONAL_ERROR with quality false.
    estimation_.Estimate(ok, own_, state);
    return MakeTrackSv(1.5, ok, state, own_);
  }
  TrackSv PublishAndCycle(const Axis& az, const Axis& alt, std::int64_t advanceNs = kCycleNs) {
    // A failed publish is recorded, but the cycle still runs and its decision is still returned to
    // the test.
    EXPECT_EQ(Publish(makeTelegram(az, alt)), nullptr);
    return Cycle(advanceNs);
  }

  // Element 0 of values is the state text; elements 1 to 4 hold target_alt, target_az, current_alt
  // and current_az, as the record-order test shows.
  static std::string State(const TrackSv& sv) { return std::get<0>(sv.values); }

  AxisStatusSubscriber subscriber_;
  // Uses the same thresholds as the tests and the fake clock, so the time between two decisions is
  // exactly the advance given to Cycle.
  StateEstimation estimation_{kPosThr, kVelThr, &fakeClock};
  // Zero-initialised, so before any publisher writes, Read yields an all-zero telegram whose clear
  // flags read as idle.
  AzAlt_Status_Measurement own_{};
  const char* lastRead_ = nullptr;
  poolbay_id* pub_ = nullptr;
  uint32_t pubId_ = 0;
  void* scratch_ = nullptr;
};

TEST_F(TrackDecision, WithoutPublisherTheZeroTelegramReadsIdleAndValid) {
  for (int i = 0; i < 3; ++i) {
    const TrackSv sv = Cycle();
    EXPECT_EQ(State(sv), OPERATIONAL_IDLE);
    EXPECT_EQ(sv.displayValue, OPERATIONAL_IDLE);
    // The read of the zero-filled segment succeeds, so quality stays true even though the state is
    // idle.
    EXPECT_TRUE(sv.quality);
    EXPECT_EQ(std::get<1>(sv.values), 0.0);
    EXPECT_EQ(std::get<2>(sv.values), 0.0);
    EXPECT_EQ(std::get<3>(sv.values), 0.0);
    EXPECT_EQ(std::get<4>(sv.values), 0.0);
  }
}

TEST_F(TrackDecision, IdleWhileEitherFlagIsClear) {
  AttachPublisher();
  const Axis still{true, 0.3, 0.3, 0.0f};
  Axis clear = still;
  clear.flag = false;
  EXPECT_EQ(State(PublishAndCycle(clear, clear)), OPERATIONAL_IDLE);
  EXPECT_EQ(State(PublishAndCycle(still, clear)), OPERATIONAL_IDLE);
  EXPECT_EQ(State(PublishAndCycle(clear, still)), OPERATIONAL_IDLE);
  // A clear flag resets the history: the next compared decision slews first.
  EXPECT_EQ(State(PublishAndCycle(still, still)), OPERATIONAL_SLEWING);
  // The second identical telegram one second later is compared with the first and matches within
  // both thresholds.
  EXPECT_EQ(State(PublishAndCycle(still, still)), OPERATIONAL_TRACKING);
  // One clear flag is enough to drop back to idle, and the history it resets makes the following
  // decision slew again.
  EXPECT_EQ(State(PublishAndCycle(still, clear)), OPERATIONAL_IDLE);
  EXPECT_EQ(State(PublishAndCycle(still, still)), OPERATIONAL_SLEWING);
}

TEST_F(TrackDecision, SiderealTrackingFollowedExactlyReadsTracking) {
  AttachPublisher();
  const double alt0 = 0.7, az0 = 2.1;
  for (int i = 0; i < 6; ++i) {
    // t counts cycles of kCycleNs, so at i = 3 altitude is alt0 + 2.19e-4 rad and azimuth az0 -
    // 2.19e-4 rad.
    const double t = i * 1.0;  // s, one decision per second
    const Axis alt{true, alt0 + kSiderealRate * t, alt0 + kSiderealRate * t, float(kSiderealRate)};
    const Axis az{true, az0 - kSiderealRate * t, az0 - kSiderealRate * t, float(-kSiderealRate)};
    const TrackSv sv = PublishAndCycle(az, alt);
    // The first decision has no earlier telegram to compare with and slews; every later one reads
    // tracking.
    EXPECT_EQ(State(sv), i == 0 ? OPERATIONAL_SLEWING : OPERATIONAL_TRACKING) << "cycle " << i;
    EXPECT_TRUE(sv.quality);
    // The published ideal and actual values come back unchanged in the state variable.
    EXPECT_DOUBLE_EQ(std::get<1>(sv.values), alt.ideal);
    EXPECT_DOUBLE_EQ(std::get<2>(sv.values), az.ideal);
    EXPECT_DOUBLE_EQ(std::get<3>(sv.values), alt.actual);
    EXPECT_DOUBLE_EQ(std::get<4>(sv.values), az.actual);
  }
}

TEST_F(TrackDecision, SlewingWhileAnErrorExceedsItsThreshold) {
  struct Case {
    const char* name;
    Axis az, alt;
  };
  // Each case changes one field of this steady axis, by 1e-4 rad in position or 1e-5 rad/s in
  // velocity.
  const Axis ok{true, 1.0, 1.0, 0.0f};
  const Case cases[] = {
      {"altitude position error", ok, {true, 1.0, 1.0 + 1e-4, 0.0f}},
      {"azimuth position error", {true, 1.0, 1.0 - 1e-4, 0.0f}, ok},
      {"altitude velocity error", ok, {true, 1.0, 1.0, 1e-5f}},
      {"azimuth velocity error", {true, 1.0, 1.0, -1e-5f}, ok},
      {"velocity expected but the axis stands", ok, ok},  // the ideal moves below
  };
  AttachPublisher();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Settle on the steady case first, so only the case's error can slew.
    PublishAndCycle(ok, ok);
    ASSERT_EQ(State(PublishAndCycle(ok, ok)), OPERATIONAL_TRACKING) << c.name;
    Axis az = c.az, alt = c.alt;
    // Only the last case, whose axes are both steady, needs the moving ideal.
    if (i + 1 == std::size(cases)) {
      // The ideal altitude moves at 1e-4 rad/s while Vel_Actual stays 0.
      alt.ideal += 1e-4;
      alt.actual += 1e-4;
    }
    for (int k = 0; k < 3; ++k) {
      // Three cycles in a row must slew, so the error is judged anew on each decision.
      EXPECT_EQ(State(PublishAndCycle(az, alt)), OPERATIONAL_SLEWING) << c.name << " cycle " << k;
      if (i + 1 == std::size(cases)) {
        alt.ideal += 1e-4;
        alt.actual += 1e-4;
      }
    }
  }
}

TEST_F(TrackDecision, AnErrorEqualToTheThresholdDoesNotExceedIt) {
  AttachPublisher();
  // 0.5 + 2^-15 and 0.25 - 2^-15 are exact too, so each position error equals the threshold
  // exactly and the test checks that equality does not count as exceeding it.
  const double thr = std::ldexp(1.0, -15);  // exact in binary
  // A separate estimator with this threshold; the fixture's estimator is not used here.
  StateEstimation exact(thr, kVelThr, &fakeClock);
  const Axis az{true, 0.5, 0.5 + thr, 0.0f};
  const Axis alt{true, 0.25, 0.25 - thr, 0.0f};
  std::string state;
  // Two decisions are needed because the first has no history and slews; the second compares with
  // the first.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Publish(makeTelegram(az, alt)), nullptr);
    gFakeNow += kCycleNs;
    ASSERT_EQ(subscriber_.Read(own_), nullptr);
    exact.Estimate(true, own_, state);
  }
  EXPECT_EQ(state, OPERATIONAL_TRACKING);
}

TEST_F(TrackDecision, AltitudeIsTheSecondRecordAndAzimuthTheFirst) {
  AttachPublisher();
  const Axis az{true, 3.0, 3.25, 0.0f};
  const Axis alt{true, 0.5, 0.75, 0.0f};
  const TrackSv sv = PublishAndCycle(az, alt);
  EXPECT_EQ(std::get<1>(sv.values), 0.5);   // target_alt: bytes 472 + 24
  EXPECT_EQ(std::get<2>(sv.values), 3.0);   // target_az: bytes 0 + 24
  EXPECT_EQ(std::get<3>(sv.values), 0.75);  // current_alt: bytes 472 + 40
  EXPECT_EQ(std::get<4>(sv.values), 3.25);  // current_az: bytes 0 + 40
  // The parameter names of the state variable are TRACK_SV_NAMES in order.
  EXPECT_EQ(std::vector<std::string>(sv.paramsNames.begin(), sv.paramsNames.end()), TRACK_SV_NAMES);
}

// Each NaN case starts from two steady cycles that read tracking, then two decisions with the NaN
// field; both must slew, so a NaN error may never pass the threshold check as if it were small.
TEST_F(TrackDecision, NaNNeverReadsTracking) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Axis ok{true, 1.0, 1.0, 0.0f};
  struct Case {
    const char* name;
    Axis az, alt;
  };
  const Case cases[] = {
      {"altitude actual position", ok, {true, 1.0, nan, 0.0f}},
      {"azimuth actual position", {true, 1.0, nan, 0.0f}, ok},
      {"altitude ideal position", ok, {true, nan, 1.0, 0.0f}},
      {"azimuth ideal position", {true, nan, 1.0, 0.0f}, ok},
      {"altitude velocity", ok, {true, 1.0, 1.0, float(nan)}},
      {"azimuth velocity", {true, 1.0, 1.0, float(nan)}, ok},
  };
  AttachPublisher();
  for (const Case& c : cases) {
    PublishAndCycle(ok, ok);
    ASSERT_EQ(State(PublishAndCycle(ok, ok)), OPERATIONAL_TRACKING) << c.name;
    EXPECT_EQ(State(PublishAndCycle(c.az, c.alt)), OPERATIONAL_SLEWING) << c.name;
    EXPECT_EQ(State(PublishAndCycle(c.az, c.alt)), OPERATIONAL_SLEWING) << c.name;
  }
}

TEST_F(TrackDecision, TwoDecisionsAtTheSameInstantSlew) {
  AttachPublisher();
  const Axis still{true, 1.0, 1.0, 0.0f};
  PublishAndCycle(still, still);
  ASSERT_EQ(State(PublishAndCycle(still, still)), OPERATIONAL_TRACKING);
  // An advance of 0 gives two decisions at the same clock value, and the test requires slewing for
  // the second.
  EXPECT_EQ(State(PublishAndCycle(still, still, 0)), OPERATIONAL_SLEWING);
}

TEST_F(TrackDecision, ATelegramNotRenewedIsReadAgainAndJudgedStanding) {
  AttachPublisher();
  const Axis still{true, 1.0, 1.0, 0.0f};
  EXPECT_EQ(State(PublishAndCycle(still, still)), OPERATIONAL_SLEWING);
  for (int i = 0; i < 3; ++i) {
    // No new telegram is published, yet Read succeeds and returns the last one again; positions
    // unchanged over one second with zero velocity read as tracking.
    const TrackSv sv = Cycle();
    EXPECT_EQ(lastRead_, nullptr);
    EXPECT_EQ(State(sv), OPERATIONAL_TRACKING);
  }
}

// Poisons the buffer as a timed-out publisher racing another one would.
void poison(void* base) {
  // Writes 1 into the 32-bit word at byte 8 of the segment with sequentially consistent ordering;
  // the tests then expect the subscriber's next Read to return ringcast_fatal_consume.
  auto* pubid = reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(base) + 8);
  pubid->store(1, std::memory_order_seq_cst);
}

TEST_F(TrackDecision, AFailedReadIsAnErrorKeepsThePositionsAndTheHistory) {
  AttachPublisher();
  const Axis az{true, 2.0, 2.0, 0.0f};
  const Axis alt{true, 1.0, 1.0, 0.0f};
  EXPECT_EQ(State(PublishAndCycle(az, alt)), OPERATIONAL_SLEWING);
  poison(subscriber_.Base());
  const TrackSv failed = Cycle();
  // The fatal-consume text is what Read returned, and Cycle turned it into ok = false.
  EXPECT_EQ(lastRead_, ringcast_fatal_consume);
  EXPECT_EQ(State(failed), NOT_OPERATIONAL_ERROR);
  EXPECT_EQ(failed.displayValue, NOT_OPERATIONAL_ERROR);
  EXPECT_FALSE(failed.quality);
  // own_ was not overwritten by the failed read, so the state variable still carries altitude 1.0
  // and azimuth 2.0 from the last good telegram.
  EXPECT_EQ(std::get<1>(failed.values), 1.0);  // the last good telegram's positions
  EXPECT_EQ(std::get<2>(failed.values), 2.0);

  // The subscription was set up again: the publisher connects anew, and the
  // history of the last good read still counts (no first-cycle slew).
  ASSERT_EQ(Publish(makeTelegram(az, alt)), nullptr);
  const TrackSv next = Cycle();
  EXPECT_EQ(lastRead_, nullptr);
  // Tracking rather than slewing shows that the estimator kept the history of the telegram before
  // the failure.
  EXPECT_EQ(State(next), OPERATIONAL_TRACKING);
  EXPECT_TRUE(next.quality);
}

TEST_F(TrackDecision, AfterAFatalConsumeARestartedPublisherIsFollowed) {
  AttachPublisher();
  const Axis still{true, 1.0, 1.0, 0.0f};
  PublishAndCycle(still, still);
  poison(subscriber_.Base());
  EXPECT_EQ(State(Cycle()), NOT_OPERATIONAL_ERROR);
  // With the publisher gone, nothing writes into the buffer the subscriber set up again.
  DetachPublisher();
  // Before a publisher returns, the re-initialised buffer reads as zeros.
  EXPECT_EQ(State(Cycle()), OPERATIONAL_IDLE);
  AttachPublisher();
  const Axis moved{true, 1.5, 1.5, 0.0f};
  const TrackSv sv = PublishAndCycle(moved, moved);
  // The jump from 1.0 to 1.5 after an idle decision slews, and the new azimuth 1.5 shows that the
  // restarted publisher's telegram was read.
  EXPECT_EQ(State(sv), OPERATIONAL_SLEWING);
  EXPECT_EQ(std::get<2>(sv.values), 1.5);
}

TEST_F(TrackDecision, AnyOtherFailedReadDoesNotReinitialise) {
  // Only the fatal-consume text re-initialises: without a subscription the
  // read fails and nothing is set up behind the caller's back.
  AxisStatusSubscriber none;
  AzAlt_Status_Measurement dst{};
  EXPECT_EQ(none.Read(dst), ringcast_fatal_consume);
  EXPECT_FALSE(none.IsSubscribed());
}

TEST_F(TrackDecision, ASecondSubscriberIsRefused) {
  AxisStatusSubscriber second;
  // The fixture's subscriber already holds the segment, so a second Subscribe on the same name
  // reports InUse.
  EXPECT_EQ(second.Subscribe(SEGMENT_AZALT_STAT), AxisStatusSubscriber::SubscribeResult::InUse);
  EXPECT_FALSE(second.IsSubscribed());
  // The first subscription is untouched.
  EXPECT_EQ(State(Cycle()), OPERATIONAL_IDLE);
}

// Fourteen significant digits: the time stamp 1700000037.123456789 keeps ten integer and four
// fractional digits, 1700000037.1235, and 1/3 prints as fourteen threes; fields left unset print
// as 0, and short values print without trailing zeros.
TEST(AxisPrint, OneLineWithFourteenDigits) {
  s_Axis_Status_Measurement axis{};
  axis.Axis_Status_DummyA = true;
  axis.Fast_Time_Stamp = 1700000037.123456789;
  axis.Pos_Ideal = 1.0 / 3.0;
  axis.Pos_Traj = 0.5;
  axis.Pos_Actual = -2.0;
  axis.Pos_Error = 0.25f;
  EXPECT_EQ(PrintAxis("Alt:", axis),
            "Alt: Axis_Status_DummyA 1 Axis_Status_DummyB 0 Fast_Time_Stamp 1700000037.1235 "
            "Pos_Ideal 0.33333333333333 Pos_Traj 0.5 Pos_Actual -2 Pos_Error 0.25");
}

}  // namespace
}  // namespace qe::trackest
