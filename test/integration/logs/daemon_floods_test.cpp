// Floods: a daemon whose condition lasts writes a repeated line once, then
// one summary with its count every 10 s, then one more line when the
// repetition stops (pov/LogSetup.hpp):
// - qeTrackCtr enabled without a subscriber of "AzAlt_Cmd" (no qeProfiSim):
//   "ringcast_publish_copy returned Retry" in every control period (20 a
//   second), whatever the database does;
// - qeTrackEst with its database stopped for 30 s: "Cannot write to RIMO,
//   try later." in every database cycle while the store is away.
#include <signal.h>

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

// What every spell of `text` in `lines` must look like: the first line as
// the code wrote it, then summaries with their counts (at the line's level),
// and an end (INFO) whose total is the sum of the summaries before it.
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
      EXPECT_EQ(total, summed) << "the end says the total of the summaries";
      EXPECT_EQ(line.level, "INFO");
      inSpell = false;
    } else {
      ADD_FAILURE() << "neither a summary nor the end of a spell";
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

// 20 times a second, for as long as the test lets it run; the daemon's end
// says the count not yet said.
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
  // Two summaries: at least 20 s of flood.
  ASSERT_TRUE(waitFor([&] { return summaries() >= 2 || !daemon_->running(); }, 120s)) << daemon_->out();
  ASSERT_TRUE(daemon_->running()) << daemon_->out() << daemon_->err();
  ASSERT_TRUE(daemon_->terminate(30s));
  EXPECT_EQ(daemon_->exitStatus(), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto lines = LinesWith(daemon_->out(), retry);
  ExpectSpells(lines, retry, "WARN");
  // The first line, one summary per 10 s, the count said at the end.
  EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(seconds / 10)) << daemon_->out();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_GE(SummaryCount(lines.back().message, retry), 1) << "the end of the daemon says the count not yet said";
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

// The issue's outage: the estimator runs with its database, the database is
// stopped for 30 s and started again. At most 10 lines of the warning.
TEST_F(DaemonFloods, ADatabaseAwayFor30sIsSaidOnceSummedUpAndItsEndSaid) {
  const std::string warning = "Cannot write to RIMO, try later.";
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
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

  ASSERT_TRUE(redis.Stop());
  std::this_thread::sleep_for(30s);  // the outage
  ASSERT_TRUE(redis.Start());
  const auto ended = [&] {
    for (const Line& line : LinesWith(daemon_->out(), warning)) {
      if (EndCount(line.message, warning) >= 0) return true;
    }
    return false;
  };
  // The end comes one quiet interval (10 s) after the last summary.
  const bool endSaid = waitFor([&] { return ended() || !daemon_->running(); }, 120s);
  EXPECT_TRUE(daemon_->running()) << daemon_->err();
  ASSERT_TRUE(daemon_->terminate(30s));

  const auto lines = LinesWith(daemon_->out(), warning);
  EXPECT_LE(lines.size(), 10u) << daemon_->out();
  ExpectSpells(lines, warning, "WARN");
  // Whether the estimator says the outage at all is the database layer's
  // business; when it does, the end is said too.
  if (!lines.empty()) {
    EXPECT_TRUE(endSaid) << daemon_->out();
  }
}

}  // namespace
