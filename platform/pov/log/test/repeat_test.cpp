// Repeated log lines: the gate's decisions on a clock of the test's own
// (pov/RepeatGate.hpp), and the appender that puts it in front of a real
// log4cplus destination (pov/LogSetup.hpp).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pov/LogSetup.hpp>
#include <pov/RepeatGate.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using Gate = pov::RepeatGate<std::string>;
using Clock = Gate::Clock;

// A written line, and when the gate's owner wrote it (ms after the start).
struct Written {
  long atMs;
  std::string text;
  bool operator==(const Written& other) const { return atMs == other.atMs && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Written& w) { return out << w.atMs << " ms: " << w.text; }

// What the owner of a gate writes for lines that come at `times` (ms after
// the start, in order, each the same line `text` unless `texts` names it),
// with a summary thread that wakes exactly when the gate asks, until
// nothing is pending.
std::vector<Written> Play(const std::vector<long>& times, const std::vector<std::string>& texts = {},
                          Clock::duration interval = 10s) {
  Gate gate(interval);
  const Clock::time_point start{};
  std::vector<Written> written;
  const auto write = [&](Clock::time_point now, const std::vector<Gate::Summary>& due) {
    for (const auto& s : due) {
      written.push_back({static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()),
                         s.first + pov::RepeatSuffix(s.count, s.period, s.stopped)});
    }
  };
  for (std::size_t i = 0; i < times.size(); ++i) {
    const auto now = start + std::chrono::milliseconds(times[i]);
    while (gate.WakeAt() <= now) {
      const auto wake = gate.WakeAt();
      std::vector<Gate::Summary> due;
      gate.Collect(wake, due);
      write(wake, due);
    }
    const std::string text = texts.empty() ? "Cannot write to RIMO, try later." : texts[i];
    std::vector<Gate::Summary> due;
    if (gate.Admit(text, text, now, due)) {
      due.push_back({text, 0, {}, false});
    }
    for (const auto& s : due) {
      written.push_back({times[i], s.count == 0 ? s.first : s.first + pov::RepeatSuffix(s.count, s.period, s.stopped)});
    }
  }
  while (gate.WakeAt() != Clock::time_point::max()) {
    const auto wake = gate.WakeAt();
    std::vector<Gate::Summary> due;
    gate.Collect(wake, due);
    write(wake, due);
  }
  return written;
}

std::vector<long> Every(long periodMs, long fromMs, long untilMs) {
  std::vector<long> times;
  for (long t = fromMs; t < untilMs; t += periodMs) times.push_back(t);
  return times;
}

TEST(RepeatSuffix, SaysTheCountAndThePeriod) {
  struct Case {
    std::size_t count;
    Clock::duration period;
    bool stopped;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {143, 10s, false, " (repeated 143 times in 10 s)"},
      {1, 10s, false, " (repeated 1 time in 10 s)"},
      {3, 10400ms, false, " (repeated 3 times in 10 s)"},
      {2, 1300ms, false, " (repeated 2 times in 1.3 s)"},
      {360, 29600ms, true, " (stopped after repeating 360 times in 30 s)"},
      {1, 50ms, true, " (stopped after repeating 1 time in 0.1 s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pov::RepeatSuffix(c.count, c.period, c.stopped), c.suffix);
  }
}

// 20 times a second for 25 s: the line, one summary every 10 s with the
// count of that interval, and the end one interval after the last summary.
TEST(RepeatGate, ALineThatRepeatsIsSummedUpEveryIntervalAndItsEndSaid) {
  const std::string line = "ringcast_publish_copy returned Retry";
  const auto written = Play(Every(50, 0, 25000), std::vector<std::string>(500, line));
  const std::vector<Written> expected = {
      {0, line},
      {10000, line + " (repeated 199 times in 10 s)"},
      {20000, line + " (repeated 200 times in 10 s)"},
      {30000, line + " (repeated 100 times in 10 s)"},
      {40000, line + " (stopped after repeating 499 times in 25 s)"},
  };
  EXPECT_EQ(written, expected);
}

TEST(RepeatGate, ALineThatComesOnceIsWrittenOnceAndForgotten) {
  Gate gate(10s);
  std::vector<Gate::Summary> due;
  EXPECT_TRUE(gate.Admit("a", "a", Clock::time_point{}, due));
  EXPECT_EQ(gate.WakeAt(), Clock::time_point::max()) << "nothing to say: no wake-up";
  gate.Collect(Clock::time_point{} + 1h, due);
  EXPECT_TRUE(due.empty());
  // Forgotten: after its interval the same line is a new one.
  EXPECT_TRUE(gate.Admit("a", "a", Clock::time_point{} + 10s, due));
  EXPECT_TRUE(due.empty());
}

// The cases by the times the same line comes (ms): what is written when.
TEST(RepeatGate, WhatIsWrittenFollowsWhenTheLineCame) {
  const std::string l = "Skipping sample, VUX error while reading: timeout";
  struct Case {
    std::string behaviour;
    std::vector<long> times;
    std::vector<Written> written;
  };
  const std::vector<Case> cases = {
      {"twice: the repeat is summed up, then the end said",
       {0, 3000},
       {{0, l}, {10000, l + " (repeated 1 time in 10 s)"}, {20000, l + " (stopped after repeating 1 time in 3.0 s)"}}},
      {"again after a quiet interval: a new spell, written as it stands",
       {0, 10000, 25000},
       {{0, l}, {10000, l}, {25000, l}}},
      {"a repeat in every interval keeps the spell going",
       {0, 9000, 15000, 29000},
       {{0, l},
        {10000, l + " (repeated 1 time in 10 s)"},
        {20000, l + " (repeated 1 time in 10 s)"},
        {30000, l + " (repeated 1 time in 10 s)"},
        {40000, l + " (stopped after repeating 3 times in 29 s)"}}},
      {"a repeat after the end: a new spell",
       {0, 1000, 21000},
       {{0, l}, {10000, l + " (repeated 1 time in 10 s)"}, {20000, l + " (stopped after repeating 1 time in 1.0 s)"},
        {21000, l}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.times, std::vector<std::string>(c.times.size(), l)), c.written) << c.behaviour;
  }
}

// Each line keeps its own count: two lines that alternate are two spells.
TEST(RepeatGate, DifferentLinesAreCountedApart) {
  const std::vector<Written> expected = {
      {0, "a"},
      {500, "b"},
      {10000, "a (repeated 9 times in 10 s)"},
      {10500, "b (repeated 9 times in 10 s)"},
      {20000, "a (stopped after repeating 9 times in 9.0 s)"},
      {20500, "b (stopped after repeating 9 times in 9.0 s)"},
  };
  std::vector<long> times;
  std::vector<std::string> texts;
  for (long t = 0; t < 10000; t += 500) {
    times.push_back(t);
    texts.push_back((t / 500) % 2 == 0 ? "a" : "b");
  }
  EXPECT_EQ(Play(times, texts), expected);
}

// Only so many lines are followed at once; more are written as they stand.
TEST(RepeatGate, LinesBeyondTheCapacityAreWrittenAsTheyStand) {
  Gate gate(10s, 2);
  std::vector<Gate::Summary> due;
  const Clock::time_point t{};
  EXPECT_TRUE(gate.Admit("a", "a", t, due));
  EXPECT_TRUE(gate.Admit("b", "b", t, due));
  EXPECT_TRUE(gate.Admit("c", "c", t, due));
  EXPECT_TRUE(gate.Admit("c", "c", t, due)) << "not followed: written each time";
  EXPECT_FALSE(gate.Admit("a", "a", t, due));
}

TEST(RepeatGate, DrainSaysTheCountsNotYetSaid) {
  Gate gate(10s);
  std::vector<Gate::Summary> due;
  const Clock::time_point t{};
  gate.Admit("a", "a", t, due);
  gate.Admit("b", "b", t, due);
  gate.Admit("a", "a", t + 1s, due);
  gate.Admit("a", "a", t + 2s, due);
  gate.Drain(t + 4s, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first + pov::RepeatSuffix(due[0].count, due[0].period, due[0].stopped),
            "a (repeated 2 times in 4.0 s)");
  EXPECT_EQ(gate.WakeAt(), Clock::time_point::max());
}

// ---------------------------------------------------------------- appender

class RepeatSummaryAppender : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.setAdditivity(false);
    logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  }
  void TearDown() override { logger_.removeAllAppenders(); }

  // The destination's records as "LEVEL text".
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& r : collector_->Records()) {
      lines.push_back(log4cplus::getLogLevelManager().toString(r.level) + " " + r.message);
    }
    return lines;
  }

  log4cplus::Logger logger_ = log4cplus::Logger::getInstance("repeat_test");
  qe::testsupport::CollectingAppender* collector_ = new qe::testsupport::CollectingAppender();
  log4cplus::SharedAppenderPtr destination_{collector_};
};

// With an interval of 200 ms: the first line at once, the others counted,
// the summary and the end written by the appender's own thread.
TEST_F(RepeatSummaryAppender, WritesTheFirstLineThenTheSummaryAndTheEnd) {
  logger_.addAppender(pov::SummariseRepeats(destination_, 200ms));
  for (int i = 0; i < 3; ++i) LOG4CPLUS_WARN(logger_, "Cannot write to RIMO, try later.");
  LOG4CPLUS_ERROR(logger_, "another line");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"WARN Cannot write to RIMO, try later.", "ERROR another line"}));
  ASSERT_TRUE(qe::testsupport::waitFor([&] { return Lines().size() >= 4; }, 20s)) << ::testing::PrintToString(Lines());
  const auto lines = Lines();
  EXPECT_EQ(lines[2].rfind("WARN Cannot write to RIMO, try later. (repeated 2 times in ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("INFO Cannot write to RIMO, try later. (stopped after repeating 2 times in ", 0), 0u)
      << lines[3];
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(RepeatSummaryAppender, DebugAndTraceLinesPassUnchanged) {
  logger_.addAppender(pov::SummariseRepeats(destination_));
  for (int i = 0; i < 3; ++i) {
    LOG4CPLUS_DEBUG(logger_, "cycle");
    LOG4CPLUS_TRACE(logger_, "ActivityEstimate running ... ");
  }
  EXPECT_EQ(Lines().size(), 6u);
}

// A line the destination would not write is not counted either.
TEST_F(RepeatSummaryAppender, KeepsTheDestinationsThreshold) {
  destination_->setThreshold(log4cplus::WARN_LOG_LEVEL);
  logger_.addAppender(pov::SummariseRepeats(destination_));
  LOG4CPLUS_INFO(logger_, "info");
  LOG4CPLUS_WARN(logger_, "warn");
  EXPECT_EQ(Lines(), std::vector<std::string>{"WARN warn"});
}

// Closing (the end of the process) writes the counts not yet said.
TEST_F(RepeatSummaryAppender, ClosingWritesTheCountsNotYetSaid) {
  auto summary = pov::SummariseRepeats(destination_);
  logger_.addAppender(summary);
  for (int i = 0; i < 5; ++i) LOG4CPLUS_WARN(logger_, "ringcast_publish_copy returned Retry");
  logger_.removeAllAppenders();
  summary->close();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "WARN ringcast_publish_copy returned Retry");
  EXPECT_EQ(lines[1].rfind("WARN ringcast_publish_copy returned Retry (repeated 4 times in ", 0), 0u) << lines[1];
}

}  // namespace
