// Repeated log lines: the gate's decisions on a clock of the test's own
// (gan/frame/RepeatGate.hpp), the appender that puts it in front of a real
// log4cplus destination, and its window's setting
// (gan/frame/RepeatSummary.hpp).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <gan/frame/CommandRecord.hpp>
#include <gan/frame/RepeatGate.hpp>
#include <gan/frame/RepeatSummary.hpp>
#include <pov/EventRecord.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using Gate = gan::frame::RepeatGate<std::string>;
using Clock = Gate::Clock;

// A line offered to the gate: when (ms after the start), on which logger,
// its text, and whether it is written whatever it repeats (an event),
// begins a spell, is a record (a refused command) or gives a record's
// reason (the reason's key).
struct In {
  long atMs;
  std::string text;
  std::string logger = "x";
  bool event = false;
  bool begins = false;
  bool record = false;
  std::string reason = {};
};

// A written line, and when the gate's owner wrote it (ms after the start).
struct Written {
  long atMs;
  std::string text;
  bool operator==(const Written& other) const { return atMs == other.atMs && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Written& w) { return out << w.atMs << " ms: " << w.text; }

// What the owner of a gate writes for the lines `in` (in order of time),
// with a summary thread that wakes exactly when the gate asks, until
// nothing is pending.
std::vector<Written> Play(const std::vector<In>& in, Clock::duration window = 10s) {
  Gate gate(window);
  const Clock::time_point start{};
  std::vector<Written> written;
  const auto ms = [&](Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  };
  const auto write = [&](Clock::time_point now, const std::vector<Gate::Summary>& due) {
    for (const auto& s : due) {
      written.push_back(
          {ms(now), s.asItStands ? s.first : s.first + gan::frame::RepeatSuffix(s.count, s.period, s.stopped)});
    }
  };
  const auto wakeUntil = [&](Clock::time_point until) {
    while (gate.WakeAt() <= until) {
      const auto wake = gate.WakeAt();
      std::vector<Gate::Summary> due;
      gate.Collect(wake, due);
      write(wake, due);
    }
  };
  for (const In& line : in) {
    const auto now = start + std::chrono::milliseconds(line.atMs);
    wakeUntil(now);
    std::vector<Gate::Summary> due;
    bool pass = true;
    if (line.event) {
      gate.Pass(line.logger, now, due);
    } else if (line.record) {
      pass = gate.AdmitRecord(line.logger, line.logger + '\0' + line.text, line.text, now, due);
    } else if (!line.reason.empty()) {
      pass = gate.AdmitReason(line.logger, line.reason, line.text, now, due);
    } else if (line.begins) {
      gate.Begin(line.logger, line.logger + '\0' + line.text, line.text, now, due);
    } else {
      pass = gate.Admit(line.logger, line.logger + '\0' + line.text, line.text, now, due);
    }
    write(now, due);
    if (pass) written.push_back({line.atMs, line.text});
  }
  wakeUntil(Clock::time_point::max() - 1h);
  return written;
}

// Lines offered to a gate and what it must write for them.
struct Story {
  std::string behaviour;
  std::vector<In> in;
  std::vector<Written> written;
};

// `text` at each of `times`.
std::vector<In> At(const std::vector<long>& times, const std::string& text) {
  std::vector<In> in;
  for (const long t : times) in.push_back({t, text});
  return in;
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
    EXPECT_EQ(gan::frame::RepeatSuffix(c.count, c.period, c.stopped), c.suffix);
  }
}

// A condition that lasts: 20 times a second for 30 s is written as 5 lines
// (at most 10): the line, a count at the end of every 10 s, and its end 2 s
// after the last repeat, with the total.
TEST(RepeatGate, ALineThatRepeatsIsSummedUpEveryWindowAndItsEndSaidWithinTheQuietTime) {
  const std::string l = "ringcast_publish_copy returned Retry";
  const std::vector<Written> expected = {
      {0, l},
      {10000, l + " (repeated 199 times in 10 s)"},
      {20000, l + " (repeated 200 times in 10 s)"},
      {30000, l + " (repeated 200 times in 10 s)"},
      {31950, l + " (stopped after repeating 599 times in 30 s)"},
  };
  EXPECT_EQ(Play(At(Every(50, 0, 30000), l)), expected);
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
      {"once: written once, nothing more", {0}, {{0, l}}},
      {"twice: the line, then its end 2 s after the repeat",
       {0, 1000},
       {{0, l}, {3000, l + " (stopped after repeating 1 time in 1.0 s)"}}},
      {"a spell of 1 s: its end 2 s after its last line, no count before",
       Every(100, 0, 1000),
       {{0, l}, {2900, l + " (stopped after repeating 9 times in 0.9 s)"}}},
      {"again after the quiet time: a new line each time, as it stands",
       {0, 2500, 5000},
       {{0, l}, {2500, l}, {5000, l}}},
      {"a repeat more often than the quiet time keeps the spell going",
       Every(1500, 0, 25000),
       {{0, l},
        {10000, l + " (repeated 6 times in 10 s)"},
        {20000, l + " (repeated 7 times in 10 s)"},
        {26000, l + " (stopped after repeating 16 times in 24 s)"}}},
      {"a repeat after the end: a new spell",
       {0, 1000, 3500},
       {{0, l}, {3000, l + " (stopped after repeating 1 time in 1.0 s)"}, {3500, l}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(At(c.times, l)), c.written) << c.behaviour;
  }
}

// A count or an end never comes after a newer line of its logger; events
// are written every time, at once, in order.
TEST(RepeatGate, ANewerLineOfTheLoggerComesAfterTheSpellsEnd) {
  const std::string a = "Cannot write to RIMO, try later.";
  const std::vector<Story> cases = {
      {"another line of the logger ends the spell first",
       {{0, a}, {100, a}, {200, a}, {300, "b"}},
       {{0, a}, {300, a + " (stopped after repeating 2 times in 0.2 s)"}, {300, "b"}}},
      {"events that repeat are each written at once, after the spell's end",
       {{0, a}, {100, a}, {200, "State A -> B (StdEvents.Init)", "x", true},
        {300, "State B -> A (StdEvents.Reset)", "x", true}, {400, "State A -> B (StdEvents.Init)", "x", true},
        {500, "State B -> A (StdEvents.Reset)", "x", true}},
       {{0, a},
        {200, a + " (stopped after repeating 1 time in 0.1 s)"},
        {200, "State A -> B (StdEvents.Init)"},
        {300, "State B -> A (StdEvents.Reset)"},
        {400, "State A -> B (StdEvents.Init)"},
        {500, "State B -> A (StdEvents.Reset)"}}},
      {"a line of another logger leaves the spell alone",
       {{0, a}, {100, a}, {200, a}, {300, "c", "y"}},
       {{0, a}, {300, "c"}, {2200, a + " (stopped after repeating 2 times in 0.2 s)"}}},
      {"a line that came once is forgotten at a newer one, and written again as it stands",
       {{0, a}, {300, "b"}, {400, a}, {500, a}},
       {{0, a}, {300, "b"}, {400, a}, {2500, a + " (stopped after repeating 1 time in 0.1 s)"}}},
      {"an event ends the spell of a line that came once: it is written again after it",
       {{0, a}, {100, "State A -> B (StdEvents.Init)", "x", true}, {200, a}},
       {{0, a}, {100, "State A -> B (StdEvents.Init)"}, {200, a}}},
      {"a count already said: the end before the newer line",
       {{0, a}, {1500, a}, {3000, a}, {4500, a}, {6000, a}, {7500, a}, {9000, a}, {10500, "b"}},
       {{0, a}, {10000, a + " (repeated 6 times in 10 s)"},
        {10500, a + " (stopped after repeating 6 times in 9.0 s)"}, {10500, "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.in), c.written) << c.behaviour;
  }
}

// Two conditions of one logger that alternate are each written every time:
// a count of one would come after the other, a newer line of the logger.
// Conditions of two loggers are summed up apart.
TEST(RepeatGate, ConditionsOfOneLoggerThatAlternateAreEachWrittenAtOnce) {
  std::vector<In> in;
  std::vector<Written> expected;
  for (long t = 0; t < 10000; t += 500) {
    const std::string text = (t / 500) % 2 == 0 ? "a" : "b";
    in.push_back({t, text});
    expected.push_back({t, text});
  }
  EXPECT_EQ(Play(in), expected);

  std::vector<In> twoLoggers;
  for (long t = 0; t < 10000; t += 500) {
    twoLoggers.push_back((t / 500) % 2 == 0 ? In{t, "a", "x"} : In{t, "b", "y"});
  }
  const std::vector<Written> apart = {
      {0, "a"},
      {500, "b"},
      {10000, "a (repeated 9 times in 10 s)"},
      {10500, "b (repeated 9 times in 10 s)"},
      {11000, "a (stopped after repeating 9 times in 9.0 s)"},
      {11500, "b (stopped after repeating 9 times in 9.0 s)"},
  };
  EXPECT_EQ(Play(twoLoggers), apart);
}

// A line that begins a spell (the first failure after a success) is written
// every time, at once: two outages close together are two lines, each when
// it began, and the repeats within each are counted as the condition.
TEST(RepeatGate, ALineThatBeginsASpellIsWrittenEveryTimeAndItsRepeatsCounted) {
  const std::string l = "Skipping sample, VUX error while reading: timeout";
  const auto begins = [&](long t) { return In{t, l, "x", false, true}; };
  const std::vector<Story> cases = {
      {"down 0.5 s, up 0.3 s, down again: both outages written when they began",
       {begins(0), {250, l}, {500, l}, begins(800), {1100, l}},
       {{0, l},
        {800, l + " (stopped after repeating 2 times in 0.5 s)"},
        {800, l},
        {3100, l + " (stopped after repeating 1 time in 0.3 s)"}}},
      {"an outage of one line each: each written, nothing more", {begins(0), begins(300), begins(600)},
       {{0, l}, {300, l}, {600, l}}},
      {"a begun spell that lasts is summed up as the condition",
       [&] {
         std::vector<In> in = {begins(0)};
         for (long t = 1000; t < 25000; t += 1000) in.push_back({t, l});
         return in;
       }(),
       {{0, l},
        {10000, l + " (repeated 9 times in 10 s)"},
        {20000, l + " (repeated 10 times in 10 s)"},
        {26000, l + " (stopped after repeating 24 times in 24 s)"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.in), c.written) << c.behaviour;
  }
}

// A client that sends the same refused command again and again: the
// refusal (a record) with the lines that gave its reason before it is
// written the first time, and the same refusal after the same reasons, in a
// row, is counted as a condition is. A reason's text may change with the
// time (a position computed for now); its key does not.
TEST(RepeatGate, TheSameRefusalInARowIsCountedWithItsReasons) {
  const std::string r = "Preset refused in state On/Operational/Idle: ra=0 dec=1.2";
  const std::string other = "Preset refused in state On/Operational/Idle: ra=1 dec=1.2";
  const std::string limits = "Coordinates yield to position out of limits";
  const auto reason = [&](long t, const std::string& key = "") {
    return In{t, limits + " (alt " + std::to_string(t) + ")", "x", false, false, false, key.empty() ? limits : key};
  };
  const auto refusal = [&](long t, const std::string& text) { return In{t, text, "x", false, false, true}; };
  // The same refusal every 100 ms from `from` to `until`, each after its reason.
  const auto run = [&](long from, long until, const std::string& text, std::vector<In> in = {}) {
    for (long t = from; t < until; t += 100) {
      in.push_back(reason(t));
      in.push_back(refusal(t, text));
    }
    return in;
  };
  const std::vector<Story> cases = {
      {"50 in a row: the first with its reason, then the end with the count",
       run(0, 5000, r),
       {{0, limits + " (alt 0)"}, {0, r}, {6900, r + " (stopped after repeating 49 times in 4.9 s)"}}},
      {"for longer than a window: a count each window",
       run(0, 15000, r),
       {{0, limits + " (alt 0)"},
        {0, r},
        {10000, r + " (repeated 99 times in 10 s)"},
        {16900, r + " (stopped after repeating 149 times in 15 s)"}}},
      {"a different refusal after the same reason: the run's end, its reason and it, at once",
       [&] {
         auto in = run(0, 500, r);
         in.push_back(reason(500));
         in.push_back(refusal(500, other));
         return run(600, 800, r, in);
       }(),
       {{0, limits + " (alt 0)"},
        {0, r},
        {500, r + " (stopped after repeating 4 times in 0.4 s)"},
        {500, limits + " (alt 500)"},
        {500, other},
        {600, limits + " (alt 600)"},
        {600, r},
        {2700, r + " (stopped after repeating 1 time in 0.1 s)"}}},
      {"another reason: the run's end, then the reason at once",
       [&] {
         auto in = run(0, 300, r);
         in.push_back(reason(300, "Clock-reference health Unknown: no target is taken"));
         in.push_back(refusal(300, r));
         return in;
       }(),
       {{0, limits + " (alt 0)"},
        {0, r},
        {300, r + " (stopped after repeating 2 times in 0.2 s)"},
        {300, limits + " (alt 300)"},
        {300, r}}},
      {"another line of the logger between: each refusal again as it stands",
       [&] {
         auto in = run(0, 100, r);
         in.push_back({200, "OK accepted", "x", true});
         return run(300, 400, r, in);
       }(),
       {{0, limits + " (alt 0)"}, {0, r}, {200, "OK accepted"}, {300, limits + " (alt 300)"}, {300, r}}},
      {"a reason held whose refusal does not come: written before the next line",
       [&] {
         auto in = run(0, 200, r);
         in.push_back(reason(200));
         in.push_back({250, "OK accepted", "x", true});
         return in;
       }(),
       {{0, limits + " (alt 0)"},
        {0, r},
        {250, r + " (stopped after repeating 1 time in 0.1 s)"},
        {250, limits + " (alt 200)"},
        {250, "OK accepted"}}},
      {"a refusal without reasons: counted as a condition",
       {refusal(0, r), refusal(100, r), refusal(200, r)},
       {{0, r}, {2200, r + " (stopped after repeating 2 times in 0.2 s)"}}},
      {"lines of another logger between leave the run alone",
       [&] {
         auto in = run(0, 300, r);
         in.insert(in.begin() + 2, In{50, "cycle", "y", true});
         return in;
       }(),
       {{0, limits + " (alt 0)"}, {0, r}, {50, "cycle"}, {2200, r + " (stopped after repeating 2 times in 0.2 s)"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.in), c.written) << c.behaviour;
  }
}

// Whatever comes, in any order: no count or end follows a newer line of its
// logger, and every line is either written or counted in its spell's end
// (nothing is lost). Lines, events and spell starts of two loggers, at
// pseudo-random times.
TEST(RepeatGate, NoCountFollowsANewerLineOfItsLoggerAndNothingIsLost) {
  std::vector<In> in;
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t range) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % range;
  };
  std::map<std::string, std::size_t> offered;
  long t = 0;
  for (int i = 0; i < 5000; ++i) {
    t += static_cast<long>(next(4) == 0 ? next(3000) : next(200));
    const std::string logger = next(2) == 0 ? "x" : "y";
    const std::string text = logger + ":" + std::string(1, static_cast<char>('a' + next(3)));
    const std::uint32_t kind = next(20);
    if (kind == 0) {
      in.push_back({t, logger + ":event", logger, true});
    } else {
      in.push_back({t, text, logger, false, kind == 1});
      ++offered[text];
    }
  }
  const std::vector<Written> written = Play(in);
  std::map<std::string, std::size_t> accounted;
  std::map<std::string, std::string> lastOfLogger;  // the base text of each logger's last line
  for (const Written& w : written) {
    const std::string logger = w.text.substr(0, 1);
    const auto suffix = w.text.find(" (");
    const std::string base = w.text.substr(0, suffix);
    if (suffix != std::string::npos) {
      EXPECT_EQ(lastOfLogger[logger], base) << w << ": a count after a newer line of its logger";
      if (w.text.find("(stopped after repeating ") != std::string::npos) {
        accounted[base] += std::stoul(w.text.substr(w.text.find("repeating ") + 10));
      }
    } else if (base.find(":event") == std::string::npos) {
      ++accounted[base];
    }
    lastOfLogger[logger] = base;
  }
  EXPECT_EQ(accounted, offered);
}

// A short window (the tests' setting) keeps the rules: the quiet time is
// half the window, so a line that came twice still appears twice.
TEST(RepeatGate, AShortWindowKeepsTheRules) {
  const std::string l = "ringcast_publish_copy returned Retry";
  const std::vector<Written> twice = {{0, l}, {800, l + " (stopped after repeating 1 time in 0.3 s)"}};
  EXPECT_EQ(Play(At({0, 300}, l), 1s), twice);
  const std::vector<Written> lasting = {
      {0, l},
      {1000, l + " (repeated 19 times in 1.0 s)"},
      {2000, l + " (repeated 20 times in 1.0 s)"},
      {3000, l + " (repeated 20 times in 1.0 s)"},
      {3450, l + " (stopped after repeating 59 times in 3.0 s)"},
  };
  EXPECT_EQ(Play(At(Every(50, 0, 3000), l), 1s), lasting);
}

// Only so many lines are followed at once; more are written as they stand.
TEST(RepeatGate, LinesBeyondTheCapacityAreWrittenAsTheyStand) {
  Gate gate(10s, 2);
  std::vector<Gate::Summary> due;
  const Clock::time_point t{};
  EXPECT_TRUE(gate.Admit("x", "a", "a", t, due));
  EXPECT_TRUE(gate.Admit("y", "b", "b", t, due));
  EXPECT_TRUE(gate.Admit("z", "c", "c", t, due));
  EXPECT_TRUE(gate.Admit("z", "c", "c", t, due)) << "not followed: written each time";
  EXPECT_FALSE(gate.Admit("x", "a", "a", t, due));
  EXPECT_TRUE(due.empty());
}

TEST(RepeatGate, DrainSaysTheCountsNotYetSaid) {
  Gate gate(10s);
  std::vector<Gate::Summary> due;
  const Clock::time_point t{};
  gate.Admit("x", "a", "a", t, due);
  gate.Admit("y", "b", "b", t, due);
  gate.Admit("x", "a", "a", t + 1s, due);
  gate.Admit("x", "a", "a", t + 1500ms, due);
  gate.Drain(t + 1800ms, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first + gan::frame::RepeatSuffix(due[0].count, due[0].period, due[0].stopped),
            "a (repeated 2 times in 1.8 s)");
  EXPECT_EQ(gate.WakeAt(), Clock::time_point::max());
}

TEST(SummaryWindow, IsReadFromItsSetting) {
  struct Case {
    const char* setting;
    Clock::duration window;
    bool problem;
  };
  const std::vector<Case> cases = {
      {nullptr, 10s, false}, {"10", 10s, false},     {"0.5", 500ms, false}, {"2", 2s, false},
      {"", 10s, true},       {"0", 10s, true},       {"-1", 10s, true},     {"fast", 10s, true},
      {"1s", 10s, true},     {"nan", 10s, true},     {"1e9", 10s, true},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(gan::frame::SummaryWindow(c.setting, problem), c.window) << (c.setting ? c.setting : "(not set)");
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
  }
  std::string problem;
  gan::frame::SummaryWindow("fast\n", problem);
  EXPECT_EQ(problem,
            "QE_LOG_SUMMARY_WINDOW is not a number of seconds above 0 (at most 86400): \"fast\\n\"; the window "
            "stays 10 s");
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

// With a window of 1 s (a quiet time of 0.5 s): the first line at once, the
// others counted, the end written by the appender's own thread.
TEST_F(RepeatSummaryAppender, WritesTheFirstLineThenTheEnd) {
  logger_.addAppender(gan::frame::SummariseRepeats(destination_, 1s));
  for (int i = 0; i < 3; ++i) LOG4CPLUS_WARN(logger_, "Cannot write to RIMO, try later.");
  EXPECT_EQ(Lines(), std::vector<std::string>{"WARN Cannot write to RIMO, try later."});
  ASSERT_TRUE(qe::testsupport::waitFor([&] { return Lines().size() >= 2; }, 20s)) << ::testing::PrintToString(Lines());
  const auto lines = Lines();
  EXPECT_EQ(lines[1].rfind("INFO Cannot write to RIMO, try later. (stopped after repeating 2 times in ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines.size(), 2u);
}

// Events (state changes, say) and DEBUG lines are written every time, at
// once; the spell of their logger ends before them.
TEST_F(RepeatSummaryAppender, EventsAndDebugLinesAreWrittenEveryTimeAfterTheSpellsEnd) {
  logger_.addAppender(gan::frame::SummariseRepeats(destination_));
  for (int i = 0; i < 3; ++i) LOG4CPLUS_WARN(logger_, "ringcast_publish_copy returned Retry");
  for (int i = 0; i < 3; ++i) {
    POV_LOG_EVENT_INFO(logger_, "State On/NotOperational/NotReady -> On/NotOperational/Ready (StdEvents.Init)");
    POV_LOG_EVENT_INFO(logger_, "State On/NotOperational/Ready -> On/NotOperational/NotReady (StdEvents.Reset)");
  }
  LOG4CPLUS_DEBUG(logger_, "cycle");
  LOG4CPLUS_DEBUG(logger_, "cycle");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 10u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "WARN ringcast_publish_copy returned Retry");
  EXPECT_EQ(lines[1].rfind("INFO ringcast_publish_copy returned Retry (stopped after repeating 2 times in ", 0), 0u)
      << lines[1];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[2 + 2 * i], "INFO State On/NotOperational/NotReady -> On/NotOperational/Ready (StdEvents.Init)");
    EXPECT_EQ(lines[3 + 2 * i], "INFO State On/NotOperational/Ready -> On/NotOperational/NotReady (StdEvents.Reset)");
  }
  EXPECT_EQ(lines[8], "DEBUG cycle");
  EXPECT_EQ(lines[9], "DEBUG cycle");
}

// Two outages close together: each one's first line (a spell start) at
// once; the lines after it counted, and the first spell's end written
// before the second's first line. Two conditions that alternate on one
// logger: each written every time.
TEST_F(RepeatSummaryAppender, EachSpellStartIsWrittenAtOnceAndConditionsThatAlternateEachTime) {
  logger_.addAppender(gan::frame::SummariseRepeats(destination_));
  const std::string l = "Skipping sample, VUX error while reading: timeout";
  POV_LOG_SPELL_START_WARN(logger_, l);
  LOG4CPLUS_WARN(logger_, l);
  LOG4CPLUS_WARN(logger_, l);
  POV_LOG_SPELL_START_WARN(logger_, l);
  LOG4CPLUS_WARN(logger_, l);
  for (int i = 0; i < 2; ++i) {
    LOG4CPLUS_WARN(logger_, "a");
    LOG4CPLUS_WARN(logger_, "b");
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "WARN " + l);
  EXPECT_EQ(lines[1].rfind("INFO " + l + " (stopped after repeating 2 times in ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "WARN " + l);
  EXPECT_EQ(lines[3].rfind("INFO " + l + " (stopped after repeating 1 time in ", 0), 0u) << lines[3];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"WARN a", "WARN b", "WARN a", "WARN b"}));
}

// A refused command that a client sends again and again: its reason line
// (logged inside a RefusalReason's life) and its refusal line the first
// time, then counted; a different refusal is written at once, after the
// run's end, and the last run's end comes by the appender's own thread.
TEST_F(RepeatSummaryAppender, SumsUpTheSameRefusalInARowWithItsReason) {
  logger_.addAppender(gan::frame::SummariseRepeats(destination_, 2s));
  const auto refuse = [&](int position, const std::string& arguments) {
    QE_LOG_REFUSAL_REASON_WARN(logger_, "Coordinates yield to position out of limits",
                               "Coordinates yield to position out of limits (alt " << position << ")");
    gan::frame::LogRefusedCommand(logger_, "Preset", arguments, "On/Operational/Idle");
  };
  const std::string r = "WARN Preset refused in state On/Operational/Idle: dec=1.2";
  for (int i = 0; i < 10; ++i) refuse(i, "dec=1.2");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"WARN Coordinates yield to position out of limits (alt 0)", r}));
  refuse(10, "dec=1.3");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2].rfind("INFO Preset refused in state On/Operational/Idle: dec=1.2 (stopped after repeating 9 "
                           "times in ",
                           0),
            0u)
      << lines[2];
  EXPECT_EQ(lines[3], "WARN Coordinates yield to position out of limits (alt 10)");
  EXPECT_EQ(lines[4], "WARN Preset refused in state On/Operational/Idle: dec=1.3");
  refuse(11, "dec=1.3");
  ASSERT_TRUE(qe::testsupport::waitFor([&] { return Lines().size() >= 6; }, 20s)) << ::testing::PrintToString(Lines());
  lines = Lines();
  EXPECT_EQ(lines[5].rfind("INFO Preset refused in state On/Operational/Idle: dec=1.3 (stopped after repeating 1 "
                           "time in ",
                           0),
            0u)
      << lines[5];
  EXPECT_EQ(lines.size(), 6u);
}

// A line the destination would not write is not counted either.
TEST_F(RepeatSummaryAppender, KeepsTheDestinationsThreshold) {
  destination_->setThreshold(log4cplus::WARN_LOG_LEVEL);
  logger_.addAppender(gan::frame::SummariseRepeats(destination_));
  LOG4CPLUS_INFO(logger_, "info");
  LOG4CPLUS_WARN(logger_, "warn");
  EXPECT_EQ(Lines(), std::vector<std::string>{"WARN warn"});
}

// Closing (the end of the process) writes the counts not yet said.
TEST_F(RepeatSummaryAppender, ClosingWritesTheCountsNotYetSaid) {
  auto summary = gan::frame::SummariseRepeats(destination_);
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
