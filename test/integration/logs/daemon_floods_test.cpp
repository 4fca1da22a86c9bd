// Floods: a daemon whose condition lasts writes a repeated line once, then
// one count per summing-up window, then its end (gan/frame/RepeatGate.hpp);
// the windows here are 2 s (QE_LOG_SUMMARY_WINDOW, set for this test), so
// a condition of a few seconds spans several:
// - qeTrackCtr enabled without a subscriber of "AzAlt_Cmd" (no qeProfiSim):
//   "ringcast_publish_copy returned Retry" in every control period (20 a
//   second), whatever the database does;
// - qeTrackEst with its database stopped for several windows: its writes
//   wait in its outbox, which says the outage once when it begins and once
//   when it ends (tixsrv/outbox/README.md), however many writes wait.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/fixedSegments.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::freePort;
using qe::testsupport::loopbackEndpoint;
using qe::testsupport::Process;
using qe::testsupport::waitFor;

// One line of a daemon's log that carries a given text: its level and its
// message from that text on.
struct Line {
  std::string level;
  std::string message;
};

// The lines of `log` (layout "DATE, LEVEL, LOGGER/THREAD, MESSAGE ") that
// carry `text`.
std::vector<Line> LinesWith(const std::string& log, const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(text);
    if (at == std::string::npos) continue;
    const auto levelAt = line.find(", ") + 2;
    std::string message = line.substr(at);
    while (!message.empty() && message.back() == ' ') message.pop_back();
    lines.push_back({line.substr(levelAt, line.find(',', levelAt) - levelAt), message});
  }
  return lines;
}

// The two kinds of line the repeat summary adds after the text: a summary
// "(repeated N times in S s)" and the end "(stopped after repeating N times
// in S s)".
const std::regex kSummary(R"( \(repeated (\d+) times? in [0-9.]+ s\)$)");
const std::regex kEnd(R"( \(stopped after repeating (\d+) times? in [0-9.]+ s\)$)");

// The count N of `message` when it is `text` followed by `suffix`; -1 when
// it is not.
long CountAfter(const std::string& message, const std::string& text, const std::regex& suffix) {
  std::smatch match;
  if (message.compare(0, text.size(), text) != 0) return -1;
  const std::string rest = message.substr(text.size());
  return std::regex_match(rest, match, suffix) ? std::stol(match[1].str()) : -1;
}
long SummaryCount(const std::string& message, const std::string& text) { return CountAfter(message, text, kSummary); }
long EndCount(const std::string& message, const std::string& text) { return CountAfter(message, text, kEnd); }

// The summing-up window of this test's daemons.
std::chrono::duration<double> Window() {
  return std::chrono::duration<double>(std::stod(qe::testsupport::envOr("QE_LOG_SUMMARY_WINDOW", "10")));
}

// What every spell of `text` in `lines` must look like: the first line as
// the code wrote it, then counts (at the line's level), and an end (INFO)
// whose total is at least the sum of the counts before it; the last spell
// may end with the count the daemon's end said instead. A spell without
// repeats ends silently.
void ExpectSpells(const std::vector<Line>& lines, const std::string& text, const std::string& level) {
  bool inSpell = false;
  long summed = 0;
  for (const Line& line : lines) {
    SCOPED_TRACE(line.level + " " + line.message);
    if (!inSpell) {
      EXPECT_EQ(line.message, text) << "a spell starts with the line as it stands";
      EXPECT_EQ(line.level, level);
      inSpell = true;
      summed = 0;
      continue;
    }
    if (const long count = SummaryCount(line.message, text); count >= 0) {
      EXPECT_GE(count, 1);
      EXPECT_EQ(line.level, level);
      summed += count;
    } else if (const long total = EndCount(line.message, text); total >= 0) {
      EXPECT_GE(total, std::max(summed, 1L)) << "the end says the total since the first line";
      EXPECT_EQ(line.level, "INFO");
      inSpell = false;
    } else if (line.message == text) {
      // The spell before had nothing to say (no repeat): forgotten silently.
      EXPECT_EQ(summed, 0) << "a new spell before the last one ended";
      summed = 0;
    } else {
      ADD_FAILURE() << "neither a count nor the end of a spell";
    }
  }
}

class DaemonFloods : public ::testing::Test {
 protected:
  void SetUp() override { qe::testsupport::unlinkFixedSegments(); }
  void TearDown() override {
    daemon_.reset();
    qe::testsupport::unlinkFixedSegments();
  }
  std::unique_ptr<Process> daemon_;
};

// 20 times a second, for as long as the test lets it run (three windows
// and more): the line, one count per window, and the count not yet said
// when the daemon ends.
TEST_F(DaemonFloods, ATelegramBufferWithoutSubscriberIsSaidOnceAndThenSummedUp) {
  const std::string retry = "ringcast_publish_copy returned Retry";
  const auto start = std::chrono::steady_clock::now();
  daemon_ = std::make_unique<Process>(std::vector<std::string>{
      "qeTrackCtr", "-a",                                                                    //
      "--rimo", "127.0.0.1:" + std::to_string(freePort()),                                   // no database
      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(freePort()) + "/",      //
      "-s", "cfg/pub/endpoint/track_targ=" + loopbackEndpoint("yrk.ps", "track_target")});
  const auto summaries = [&] {
    std::size_t n = 0;
    for (const Line& line : LinesWith(daemon_->out(), retry)) n += SummaryCount(line.message, retry) >= 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return summaries() >= 3 || !daemon_->running(); }, 120s)) << daemon_->out();
  ASSERT_TRUE(daemon_->running()) << daemon_->out() << daemon_->err();
  ASSERT_TRUE(daemon_->terminate(30s));
  EXPECT_EQ(daemon_->exitStatus(), 0);
  const double windows = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / Window();

  const auto lines = LinesWith(daemon_->out(), retry);
  ExpectSpells(lines, retry, "WARN");
  // At most one count per window (and the one said at the end), at most one
  // end per spell; a stall of the loop longer than the quiet time may start
  // a new spell, so their number is not asserted.
  std::size_t firsts = 0, counts = 0, ends = 0;
  for (const Line& line : lines) {
    firsts += line.message == retry ? 1 : 0;
    counts += SummaryCount(line.message, retry) >= 0 ? 1 : 0;
    ends += EndCount(line.message, retry) >= 0 ? 1 : 0;
  }
  EXPECT_LE(counts, 1 + static_cast<std::size_t>(windows)) << daemon_->out();
  EXPECT_LE(ends, firsts) << daemon_->out();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(SummaryCount(lines.back().message, retry) >= 1 || EndCount(lines.back().message, retry) >= 1)
      << "the end of the daemon says the count not yet said: " << lines.back().message;
}

// The private Redis of one test (scripts/redis-ctl.sh), stopped and started
// again by the test.
class PrivateRedis {
 public:
  PrivateRedis()
      : ctl_(qe::testsupport::envOr("QE_REDIS_CTL", qe::testsupport::envOr("QE_SOURCE_DIR", ".") + "/scripts/redis-ctl.sh")),
        dir_(qe::testsupport::tempDir() + "/qe-floods-redis-" + qe::testsupport::uniqueTag()),
        port_(freePort()) {}
  ~PrivateRedis() {
    Run("stop");
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  bool Start() { return Run("start") == 0; }
  bool Stop() { return Run("stop") == 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int Run(const std::string& op) const {
    const std::string command =
        ctl_ + " " + op + " " + dir_ + (op == "start" ? " " + std::to_string(port_) : "") + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }
  std::string ctl_;
  std::string dir_;
  int port_;
};

// An outage of several windows while the estimator writes (100 ms cycles):
// the outbox says once that the database does not answer and once that it
// answers in time again, in that order, each as it stands, however many
// writes came in between.
TEST_F(DaemonFloods, ADatabaseAwayForSeveralWindowsIsSaidOnceWhenItGoesAndOnceWhenItIsBack) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  const std::string gone = "The live-value database at " + redis.Address() + " does not answer";
  const std::string back = "The live-value database at " + redis.Address() + " answers in time again";
  const std::string tag = "floods-" + qe::testsupport::uniqueTag();
  daemon_ = std::make_unique<Process>(std::vector<std::string>{
      "qeTrackEst", "-a", "--rimo", redis.Address(),                                        //
      "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(freePort()) + "/",    //
      "-s", "cfg/pub/endpoint/track_sv=" + loopbackEndpoint("yrk.ps", "track_sv"),       //
      "-s", "cfg/estimate/period_ms=100", "-s", "cfg/updaterimo/period_ms=100",           //
      "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag + "/"});
  kor::rimo::redis::RedisClient client(kor::rimo::redis::ParseAddress(redis.Address()));
  const auto stored = [&](const std::string& key) {
    try {
      auto r = client.Command({"HGET", "rimo:val:/it/" + tag + "/trackest/" + key, "text"});
      return r.isNil() || r.isError() ? std::string() : r.str();
    } catch (...) {
      return std::string();
    }
  };
  ASSERT_TRUE(waitFor([&] { return stored("mon/estimate/sv/track/state") == "Operational::Idle"; }, 60s))
      << daemon_->out();

  // Away for six windows, and at least until the outbox has said so.
  ASSERT_TRUE(redis.Stop());
  const auto stoppedAt = std::chrono::steady_clock::now();
  const bool goneSaid = waitFor([&] { return !LinesWith(daemon_->out(), gone).empty() || !daemon_->running(); }, 60s);
  const auto outage = std::chrono::duration_cast<std::chrono::milliseconds>(6 * Window());
  std::this_thread::sleep_until(std::max(stoppedAt + outage, std::chrono::steady_clock::now() + outage / 2));
  ASSERT_TRUE(redis.Start());
  const bool backSaid = waitFor([&] { return !LinesWith(daemon_->out(), back).empty() || !daemon_->running(); }, 60s);
  // A few windows more: a count or a repeat would come now.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(3 * Window()));
  EXPECT_TRUE(daemon_->running()) << daemon_->err();
  ASSERT_TRUE(daemon_->terminate(30s));
  EXPECT_TRUE(goneSaid) << daemon_->out();
  EXPECT_TRUE(backSaid) << daemon_->out();

  const auto goneLines = LinesWith(daemon_->out(), gone);
  const auto backLines = LinesWith(daemon_->out(), back);
  ASSERT_EQ(goneLines.size(), 1u) << daemon_->out();
  ASSERT_EQ(backLines.size(), 1u) << daemon_->out();
  EXPECT_EQ(goneLines[0].level, "WARN");
  EXPECT_EQ(goneLines[0].message.rfind(gone + ": ", 0), 0u) << goneLines[0].message;
  EXPECT_EQ(backLines[0].level, "INFO");
  EXPECT_EQ(backLines[0].message, back);
  EXPECT_LT(daemon_->out().find(gone), daemon_->out().find(back));
  // The estimator's own warning of a failed write, should it come, is summed
  // up like any condition.
  const std::string warning = "Cannot write to RIMO, try later.";
  ExpectSpells(LinesWith(daemon_->out(), warning), warning, "WARN");
}

}  // namespace
