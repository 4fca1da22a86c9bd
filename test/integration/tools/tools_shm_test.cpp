// The simulators and tools as processes on the real, fixed segments:
// qeProfiSim, motionmock, statusdump and trajcmd.
#include <atomic>
#include <mutex>
#include <optional>

#include "tools_test_util.h"

namespace qe::toolstest {
namespace {

// Records every distinct axis command telegram of "AzAlt_Cmd", as the
// fieldbus side would see them.
class CommandRecorder {
 public:
  CommandRecorder() {
    thread_ = std::thread([this] {
      AzAlt_Command zero{};
      AzAlt_Command last{};
      while (!stop_.load()) {
        AzAlt_Command cmd;
        if (sub_.consume(cmd) && 0 != std::memcmp(&cmd, &zero, sizeof(cmd)) &&
            0 != std::memcmp(&cmd, &last, sizeof(cmd))) {
          last = cmd;
          std::lock_guard<std::mutex> lock(mutex_);
          telegrams_.push_back(cmd);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~CommandRecorder() {
    stop_.store(true);
    thread_.join();
  }
  std::vector<AzAlt_Command> telegrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telegrams_;
  }
  // The telegrams once there are at least count of them, or what there is
  // after timeout: the recording thread may lag behind a publisher that has
  // already ended.
  std::vector<AzAlt_Command> telegrams(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto recorded = telegrams();
      if (recorded.size() >= count || std::chrono::steady_clock::now() > deadline) {
        return recorded;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  TestSubscriber<AzAlt_Command> sub_{"AzAlt_Cmd"};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<AzAlt_Command> telegrams_;
  std::thread thread_;
};

double taiNow() { return memtime_tai_sec(); }

// The fraction of t on a grid of period p: 0 when t lies on the grid.
double gridOffset(double t, double p) {
  double frac = t - std::floor(t);
  double r = std::fmod(frac, p);
  return std::min(r, p - r);
}

const std::string twoPoints = lines({"100.0 0.5 1.0", "100.1 0.6 1.1"});

// ---------------------------------------------------------------------------
// qeProfiSim
// ---------------------------------------------------------------------------

class QeProfiSim : public ToolsTest {};

TEST_F(QeProfiSim, CreatesItsSegmentsAndEndsOnSigterm) {
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  std::this_thread::sleep_for(200ms);
  for (const auto& [name, size] : fixedSegments()) {
    EXPECT_EQ((long)size, segmentSize(name)) << name;
  }
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus());
  EXPECT_EQ("retcode 15 = UserTerm . \n", exitLine(sim.err()));
  EXPECT_EQ("qeProfiSim started.\n", sim.out());
}

TEST_F(QeProfiSim, WithoutCommandsTheAxesStayAtZero) {
  TestSubscriber<AzAlt_Status_Measurement> stat("AzAlt_Stat", true);
  const double before = taiNow();
  Process sim({"qeProfiSim"});
  AzAlt_Status_Measurement status{};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (status.Az.Fast_Time_Stamp == 0.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stat.consume(status));
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stat.consume(status));
  for (const s_Axis_Status_Measurement* axis : {&status.Az, &status.Alt}) {
    EXPECT_GT(axis->Fast_Time_Stamp, before);
    EXPECT_LT(axis->Fast_Time_Stamp, taiNow());
    s_Axis_Status_Measurement rest = *axis;
    rest.Fast_Time_Stamp = 0.0;
    s_Axis_Status_Measurement zero{};
    EXPECT_EQ(0, std::memcmp(&rest, &zero, sizeof(zero)));
  }
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus());
}

TEST_F(QeProfiSim, CyclesOncePerMillisecond) {
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  std::this_thread::sleep_for(100ms);
  TestPublisher<AzAlt_Command> cmd("AzAlt_Cmd");
  ASSERT_TRUE(cmd.waitForSubscriber());
  AzAlt_Command telegram{};
  // Stay connected: the subscriber drops a publisher without heartbeat.
  auto publishFor = [&](std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(nullptr, cmd.publish(telegram));
      std::this_thread::sleep_for(5ms);
    }
  };
  publishFor(100ms);
  const uint32_t c0 = cmd.subcycle();
  const auto t0 = std::chrono::steady_clock::now();
  publishFor(1000ms);
  const uint32_t c1 = cmd.subcycle();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = (c1 - c0) / seconds;
  // A cycle lasts at least one millisecond from the start of the previous one.
  EXPECT_LT(rate, 1100.0);
  EXPECT_GT(rate, 200.0);
  ASSERT_TRUE(sim.terminate());
}

TEST_F(QeProfiSim, MovesAtLimitedSpeedAndHoldsOnNonFiniteSetPoint) {
  TestSubscriber<AzAlt_Status_Measurement> stat("AzAlt_Stat", true);
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  TestPublisher<AzAlt_Command> cmd("AzAlt_Cmd");
  ASSERT_TRUE(cmd.waitForSubscriber());
  AzAlt_Command telegram{};
  telegram.Az.Axis_Command_DummyA = true;
  telegram.Az.RefPos0 = 1.0;
  telegram.Alt.Axis_Command_DummyA = true;
  telegram.Alt.RefPos0 = std::nan("");
  const auto t0 = std::chrono::steady_clock::now();
  AzAlt_Status_Measurement status{};
  while (std::chrono::steady_clock::now() < t0 + 500ms) {
    ASSERT_EQ(nullptr, cmd.publish(telegram));
    ASSERT_TRUE(stat.consume(status));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(stat.consume(status));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Azimuth: at most 0.1 rad per second toward 1.0.
  EXPECT_GT(status.Az.Pos_Actual, 0.02);
  EXPECT_LE(status.Az.Pos_Actual, 0.1 * seconds + 1e-9);
  EXPECT_NEAR(0.1, status.Az.Vel_Actual, 1e-3);
  EXPECT_TRUE(status.Az.Axis_Status_DummyA);
  EXPECT_DOUBLE_EQ(1.0, status.Az.Pos_Ideal);
  EXPECT_NEAR(1.0 - status.Az.Pos_Actual, status.Az.Pos_Error, 1e-6);
  // Altitude: a NaN set-point holds the axis where it is.
  EXPECT_EQ(0.0, status.Alt.Pos_Actual);
  EXPECT_EQ(0.0f, status.Alt.Vel_Actual);
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus());
}

TEST_F(QeProfiSim, SegmentOfAnotherSizeEndsWithErrorShmInit) {
  for (const auto& [name, size] : fixedSegments()) {
    unlinkFixedSegments();
    createSegment(name, size + 8);
    Process sim({"qeProfiSim"});
    ASSERT_TRUE(sim.waitExit()) << name;
    EXPECT_EQ(66, sim.exitStatus()) << name;
    EXPECT_EQ("retcode 66 = ErrorShmInit . \n", exitLine(sim.err())) << name;
    EXPECT_EQ((long)size + 8, segmentSize(name)) << "the segment is left as it was";
  }
}

TEST_F(QeProfiSim, SecondSubscriberOfTheCommandBufferIsRefusedAndTheFirstGoesOn) {
  TestSubscriber<AzAlt_Status_Measurement> stat("AzAlt_Stat", true);
  Process first({"qeProfiSim"});
  ASSERT_TRUE(first.waitForOut("qeProfiSim started.\n"));
  TestPublisher<AzAlt_Command> cmd("AzAlt_Cmd");
  ASSERT_TRUE(cmd.waitForSubscriber());
  AzAlt_Command telegram{};
  ASSERT_EQ(nullptr, cmd.publish(telegram));

  Process second({"qeProfiSim"});
  ASSERT_TRUE(second.waitExit());
  EXPECT_EQ(66, second.exitStatus());
  EXPECT_EQ("retcode 66 = ErrorShmInit . AzAlt_Cmd is in use by another subscriber\n",
            exitLine(second.err()));

  // The first one still serves: it takes the commands of the same connection
  // and moves the axis, and it publishes fresh status.
  telegram.Az.Axis_Command_DummyA = true;
  telegram.Az.RefPos0 = 1.0;
  const uint32_t cycles = cmd.subcycle();
  AzAlt_Status_Measurement status{};
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(nullptr, cmd.publish(telegram));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(cmd.subcycle() - cycles, 100u);
  ASSERT_TRUE(stat.consume(status));
  EXPECT_GT(status.Az.Pos_Actual, 0.01);
  EXPECT_TRUE(status.Az.Axis_Status_DummyA);
  EXPECT_GT(status.Az.Fast_Time_Stamp, taiNow() - 0.1);
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(first.terminate());
  EXPECT_EQ(15, first.exitStatus());
  EXPECT_EQ("retcode 15 = UserTerm . \n", exitLine(first.err()));
}

// ---------------------------------------------------------------------------
// motionmock
// ---------------------------------------------------------------------------

class Motionmock : public ToolsTest {};

// The TAI time of the last look at "AzAlt_Stat" that found it without a
// subscriber before motionmock subscribed to it, which it does once it has
// started up, right before its first pass takes the time its playback starts
// on; `before` when the first look found it subscribed already. A bound of
// that start from below that, unlike the spawn time, does not include the
// program's start-up (slow under sanitizers and load). 0 when motionmock
// ended before a look found it subscribed.
double lastLookBeforeStatSubscription(Process& mm, double before) {
  poolbay_id* id = poolbay_memopen("AzAlt_Stat", QE_GAN_SEGMENT_AZALT_STAT_SIZE);
  if (nullptr == id) {
    return 0.0;
  }
  double last = before;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const double t = taiNow();
    if (ringcast_checkactive(poolbay_membase(id))) {
      break;
    }
    if (!mm.running() || std::chrono::steady_clock::now() > deadline) {
      last = 0.0;
      break;
    }
    last = t;
    std::this_thread::sleep_for(1ms);
  }
  poolbay_memclose(id);
  return last;
}

TEST_F(Motionmock, TwoPointsGiveOneTelegramOnTheDataGrid) {
  TempFile file(twoPoints);
  // The start is seen by watching for motionmock's subscription; should the
  // watch miss a subscription that came and went, the play is repeated.
  std::vector<AzAlt_Command> telegrams;
  double started = 0.0;
  for (int attempt = 0; attempt < 3 && 0.0 == started; ++attempt) {
    CommandRecorder recorder;
    const double before = taiNow();
    Process mm({"motionmock", "-p", "0", file.path()});
    started = lastLookBeforeStatSubscription(mm, before);
    ASSERT_TRUE(mm.waitExit());
    EXPECT_EQ(0, mm.exitStatus());
    EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));
    telegrams = recorder.telegrams(1);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(telegrams.size(), recorder.telegrams().size()) << "one telegram only";
  }
  ASSERT_NE(0.0, started) << "motionmock's subscription was never seen";
  ASSERT_EQ(1u, telegrams.size());
  const AzAlt_Command& t = telegrams[0];
  // The first point is due on the first multiple of the data's period (0.1 s)
  // at or after the start, the second one period later. The start lies after
  // `started`; the bound above allows 0.1 s more for the time between the
  // watch's last look and motionmock taking the time, on a loaded machine.
  EXPECT_GE(t.Az.RefTime0, started);
  EXPECT_LT(t.Az.RefTime0, started + 0.2);
  EXPECT_LT(gridOffset(t.Az.RefTime0, 0.1), 1e-6) << std::fixed << t.Az.RefTime0;
  // TAI seconds as doubles resolve about 0.24 us.
  EXPECT_NEAR(0.1, t.Az.RefTime1 - t.Az.RefTime0, 1e-6);
  EXPECT_EQ(t.Az.RefTime0, t.Alt.RefTime0);
  EXPECT_EQ(t.Az.RefTime1, t.Alt.RefTime1);
  EXPECT_DOUBLE_EQ(1.0, t.Az.RefPos0);
  EXPECT_DOUBLE_EQ(1.1, t.Az.RefPos1);
  EXPECT_DOUBLE_EQ(0.5, t.Alt.RefPos0);
  EXPECT_DOUBLE_EQ(0.6, t.Alt.RefPos1);
  EXPECT_FALSE(t.Az.Axis_Command_DummyA);
  EXPECT_FALSE(t.Alt.Axis_Command_DummyA);
}

// The recorder samples the latest telegram: a step of a second between
// telegrams (and the one-period linger at the end) gives it that long to see
// each one, however busy the machine.
TEST_F(Motionmock, RepeatedPlaysFollowEachOtherByTheDataStep) {
  TempFile file(lines({"100.0 0.5 1.0", "101.0 0.6 1.1"}));
  CommandRecorder recorder;
  Process mm({"motionmock", "-p", "0", "-r", "3", file.path()});
  ASSERT_TRUE(mm.waitExit(60s));
  EXPECT_EQ(0, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));
  auto telegrams = recorder.telegrams(5);
  ASSERT_EQ(5u, telegrams.size());
  const double first = telegrams[0].Az.RefTime0;
  for (size_t i = 0; i < telegrams.size(); ++i) {
    EXPECT_NEAR(first + 1.0 * i, telegrams[i].Az.RefTime0, 1e-6) << i;
    EXPECT_NEAR(first + 1.0 * (i + 1), telegrams[i].Az.RefTime1, 1e-6) << i;
    EXPECT_DOUBLE_EQ(i % 2 == 0 ? 1.0 : 1.1, telegrams[i].Az.RefPos0) << i;
    EXPECT_DOUBLE_EQ(i % 2 == 0 ? 0.6 : 0.5, telegrams[i].Alt.RefPos1) << i;
  }
}

// Steps of a second: the recorder has that long to see each telegram.
TEST_F(Motionmock, GoAndDurationSelectThePlayedPoints) {
  TempFile file(
      lines({"# t alt az", "100.0 0.0 1.0", "101.0 0.1 1.1", "102.0 0.2 1.2", "103.0 0.3 1.3"}));
  CommandRecorder recorder;
  Process mm({"motionmock", "-p", "0", "-g", "100.5", "-d", "2", file.path()});
  ASSERT_TRUE(mm.waitExit(60s));
  EXPECT_EQ(0, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));
  auto telegrams = recorder.telegrams(1);
  std::this_thread::sleep_for(20ms);
  telegrams = recorder.telegrams();
  ASSERT_EQ(1u, telegrams.size());
  EXPECT_DOUBLE_EQ(1.1, telegrams[0].Az.RefPos0);
  EXPECT_DOUBLE_EQ(1.2, telegrams[0].Az.RefPos1);
  EXPECT_DOUBLE_EQ(0.1, telegrams[0].Alt.RefPos0);
}

// Steps of a second: the recorder has that long to see each telegram.
TEST_F(Motionmock, FileListIsPlayedAfterTheOperands) {
  TempFile a(lines({"100.0 0.1 1.0", "101.0 0.1 1.1"}));
  TempFile b(lines({"200.0 0.1 2.0", "201.0 0.1 2.1"}));
  TempFile list(lines({"# files", "", b.path().c_str()}));
  CommandRecorder recorder;
  Process mm({"motionmock", "-p", "0", "-f", list.path(), a.path()});
  ASSERT_TRUE(mm.waitExit(60s));
  EXPECT_EQ(0, mm.exitStatus());
  auto telegrams = recorder.telegrams(3);
  ASSERT_EQ(3u, telegrams.size());
  EXPECT_DOUBLE_EQ(1.1, telegrams[1].Az.RefPos0);
  EXPECT_DOUBLE_EQ(2.0, telegrams[1].Az.RefPos1);
  // The second file follows the first by the data step.
  EXPECT_NEAR(1.0, telegrams[1].Az.RefTime1 - telegrams[1].Az.RefTime0, 1e-6);
}

struct DataCase {
  const char* name;
  std::string content;
  std::string line;  // expected ":<line number>"
};

class MotionmockData : public ToolsTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(MotionmockData, MalformedLineEndsWithFileDataError) {
  TempFile file(GetParam().content);
  Process mm({"motionmock", "-p", "0", file.path()});
  ASSERT_TRUE(mm.waitExit());
  EXPECT_EQ(74, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 74 errorstate 74 = ErrorFileData . " + file.path() +
                GetParam().line + "\n",
            exitLine(mm.err()));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MotionmockData,
    ::testing::Values(
        DataCase{"two_numbers", lines({"100.0 0.5 1.0", "100.1 0.6 1.1", "100.2 0.7"}), ":3"},
        DataCase{"number_and_word", lines({"100.0 0.5 1.0", "100.1 0.6 1.1", "100.2 0.7 1 x"}),
                 ":3"},
        DataCase{"nan_position", lines({"# c", "100.0 nan 1.0"}), ":2"},
        DataCase{"infinite_time", lines({"inf 0.5 1.0"}), ":1"},
        DataCase{"overflowing_azimuth", lines({"100.0 0.5 1e400"}), ":1"},
        DataCase{"no_line_end", "100.0 0.5 1.0\n100.1 0.6 1.1", ":2"},
        DataCase{"line_too_long", "100.0 0.5 1.0" + std::string(250, ' ') + "\n", ":1"}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

TEST_F(Motionmock, MissingFilesEndWithFileError) {
  const std::string missing = tempDir() + "/qe-no-such-trajectory.traj";
  {
    Process mm({"motionmock", "-p", "0", missing});
    ASSERT_TRUE(mm.waitExit());
    EXPECT_EQ(73, mm.exitStatus());
    EXPECT_EQ("motionmock retcode 73 errorstate 73 = ErrorFile . " + missing + "\n",
              exitLine(mm.err()));
  }
  {
    Process mm({"motionmock", "-p", "0", "-f", missing});
    ASSERT_TRUE(mm.waitExit());
    EXPECT_EQ(73, mm.exitStatus());
    EXPECT_EQ("motionmock retcode 73 errorstate 73 = ErrorFile . " + missing + "\n",
              exitLine(mm.err()));
  }
  {
    // A directory opens but cannot be read.
    const std::string dir = tempDir();
    Process mm({"motionmock", "-p", "0", dir});
    ASSERT_TRUE(mm.waitExit());
    EXPECT_EQ(73, mm.exitStatus());
    EXPECT_EQ("motionmock retcode 73 errorstate 73 = ErrorFile . " + dir + "\n",
              exitLine(mm.err()));
  }
  {
    TempFile list(lines({missing.c_str()}));
    Process mm({"motionmock", "-p", "0", "-f", list.path()});
    ASSERT_TRUE(mm.waitExit());
    EXPECT_EQ(73, mm.exitStatus());
    EXPECT_EQ("motionmock retcode 73 errorstate 73 = ErrorFile . " + missing + "\n",
              exitLine(mm.err()));
  }
}

TEST_F(Motionmock, EndlessRepeatWithoutPointsCompletes) {
  TempFile file(lines({"# nothing to play", ""}));
  Process mm({"motionmock", "-p", "0", "-r", "0", file.path()});
  ASSERT_TRUE(mm.waitExit(30s));
  EXPECT_EQ(0, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));
}

TEST_F(Motionmock, ProcessorThatDoesNotExistEndsWithErrorCoreIx) {
  TempFile file(twoPoints);
  // The extremes of the option's range, counted from either end.
  for (const char* core : {"5000", "-5000", "2147483647", "-2147483648"}) {
    Process mm({"motionmock", "-p", "0", "-c", core, "-r", "0", file.path()});
    ASSERT_TRUE(mm.waitExit()) << core;
    EXPECT_EQ(71, mm.exitStatus()) << core;
    EXPECT_EQ("motionmock retcode 71 errorstate 71 = ErrorCoreIx . \n", exitLine(mm.err()))
        << core;
  }
}

TEST_F(Motionmock, SegmentOfAnotherSizeEndsWithErrorShmInit) {
  TempFile file(twoPoints);
  for (const char* name : {"AzAlt_Cmd", "AzAlt_Stat"}) {
    unlinkFixedSegments();
    createSegment(name, 100);
    // A short file read to its end before the segments are opened must not
    // hide the failure.
    Process mm({"motionmock", "-p", "0", file.path()});
    ASSERT_TRUE(mm.waitExit()) << name;
    EXPECT_EQ(66, mm.exitStatus()) << name;
    EXPECT_EQ("motionmock retcode 66 errorstate 66 = ErrorShmInit . \n", exitLine(mm.err()))
        << name;
  }
}

// True once a subscriber (motionmock, after its signal handling is set up)
// has initialised "AzAlt_Stat".
bool waitForStatSubscriber() {
  poolbay_id* id = poolbay_memopen("AzAlt_Stat", QE_GAN_SEGMENT_AZALT_STAT_SIZE);
  if (nullptr == id) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ringcast_checkactive(poolbay_membase(id)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  const bool active = ringcast_checkactive(poolbay_membase(id));
  poolbay_memclose(id);
  return active;
}

TEST_F(Motionmock, SigtermEndsWithUserTerm) {
  TempFile file(twoPoints);
  Process mm({"motionmock", "-p", "0", "-r", "0", file.path()});
  // A signal before the handlers are in place would end it by the default
  // action instead.
  ASSERT_TRUE(waitForStatSubscriber());
  ASSERT_TRUE(mm.running());
  ASSERT_TRUE(mm.terminate());
  EXPECT_EQ(15, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 15 errorstate 15 = UserTerm . \n", exitLine(mm.err()));
}

// Whatever motionmock waits for, a stop ends it within a bus period or
// 100 ms: the bound below is generous for a loaded machine, the waits
// themselves last hours to years.
struct StopCase {
  const char* name;
  std::vector<std::string> options;
  enum Input { kFile, kFifoWithoutWriter } input;
  std::string content;
  int sig;  // 0: no signal, the program ends by itself
  int status;
  std::string exitTail;  // after "motionmock retcode "; "%s" stands for the input path
  // Signal only once a command telegram was published: the program then
  // waits for its subscriber on leaving.
  bool afterTelegram = false;
  // Longest time from the signal to the exit.
  std::chrono::milliseconds within = 2s;
};

class MotionmockStop : public ToolsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MotionmockStop, EndsAtOnceWithItsCode) {
  const StopCase& c = GetParam();
  TempFile file(c.content);
  std::string input = file.path();
  if (StopCase::kFifoWithoutWriter == c.input) {
    input += ".fifo";
    ASSERT_EQ(0, mkfifo(input.c_str(), 0600));
  }
  std::vector<std::string> args = {"motionmock", "-p", "0"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(input);
  std::optional<TestSubscriber<AzAlt_Command>> commands;
  if (c.afterTelegram) {
    commands.emplace("AzAlt_Cmd");
  }
  Process mm(args);
  auto t0 = std::chrono::steady_clock::now();
  if (0 != c.sig) {
    // Let it settle into its wait.
    ASSERT_TRUE(waitForStatSubscriber());
    std::this_thread::sleep_for(200ms);
    if (commands) {
      AzAlt_Command cmd{};
      const AzAlt_Command zero{};
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (0 == std::memcmp(&cmd, &zero, sizeof(cmd)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        if (!commands->consume(cmd)) {
          cmd = zero;
        }
      }
      ASSERT_NE(0, std::memcmp(&cmd, &zero, sizeof(cmd))) << "no command telegram";
    }
    ASSERT_TRUE(mm.running());
    t0 = std::chrono::steady_clock::now();
    mm.signal(c.sig);
  }
  const bool ended = mm.waitExit(c.within);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (StopCase::kFifoWithoutWriter == c.input) {
    unlink(input.c_str());
  }
  ASSERT_TRUE(ended) << "still running " << seconds << " s after the signal";
  std::string tail = c.exitTail;
  if (tail.find("%s") != std::string::npos) {
    tail.replace(tail.find("%s"), 2, input);
  }
  EXPECT_EQ(c.status, mm.exitStatus());
  EXPECT_EQ("motionmock retcode " + tail + "\n", exitLine(mm.err()));
}

const std::string kUserTerm = "15 errorstate 15 = UserTerm . ";

INSTANTIATE_TEST_SUITE_P(
    Waits, MotionmockStop,
    ::testing::Values(
        StopCase{"start_in_the_future", {"-s", "4e9"}, StopCase::kFile, twoPoints, SIGTERM, 15,
                 kUserTerm},
        StopCase{"slow_simulated_clock", {"-v", "1e-9"}, StopCase::kFile, twoPoints, SIGTERM, 15,
                 kUserTerm},
        StopCase{"wide_bus_period", {"-b", "1e9"}, StopCase::kFile, twoPoints, SIGTERM, 15,
                 kUserTerm},
        StopCase{"fifo_without_writer", {}, StopCase::kFifoWithoutWriter, "", SIGTERM, 15,
                 kUserTerm},
        StopCase{"fifo_list_without_writer", {"-f"}, StopCase::kFifoWithoutWriter, "", SIGTERM,
                 15, kUserTerm},
        StopCase{"denormal_time_steps", {}, StopCase::kFile,
                 lines({"0 0.1 0.1", "5e-324 0.1 0.1", "1e-323 0.1 0.1"}), 0, 74,
                 "74 errorstate 74 = ErrorFileData . %s:2"},
        StopCase{"denormal_step_after_a_normal_one", {}, StopCase::kFile,
                 lines({"0 0.1 0.1", "# c", "1e-300 0.1 0.1", "1.0000000001e-300 0.1 0.1"}), 0,
                 74, "74 errorstate 74 = ErrorFileData . %s:4"},
        // Playing: a stop does not wait a bus period for the subscriber to
        // take the last telegram, even when the period is a second long.
        StopCase{"playing", {"-r", "0"}, StopCase::kFile, twoPoints, SIGTERM, 15, kUserTerm,
                 true},
        StopCase{"playing_one_second_period", {"-r", "0"}, StopCase::kFile,
                 lines({"100 0.5 1.0", "101 0.6 1.1"}), SIGTERM, 15, kUserTerm, true, 500ms}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The Ctrl-C prompt on a terminal: a SIGTERM while it waits for its answer
// ends the program at once with SIGTERM's code; y ends it with SIGINT's.
TEST_F(Motionmock, SigtermWhileTheCtrlCPromptWaitsEndsAtOnce) {
  TempFile file(twoPoints);
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"playing", {"-r", "0"}},
      {"waiting for a far start", {"-s", "4e9"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"motionmock", "-p", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file.path());
    TerminalProcess mm(args);
    if (!mm.ok()) {
      GTEST_SKIP() << "no pseudo-terminal";
    }
    const tcflag_t modes = mm.localModes();
    ASSERT_TRUE(waitForStatSubscriber()) << c.name;
    std::this_thread::sleep_for(200ms);
    mm.signal(SIGINT);
    ASSERT_TRUE(mm.waitForErr(" Terminate? [y/N] ")) << c.name;
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(mm.running()) << c.name;
    mm.signal(SIGTERM);
    ASSERT_TRUE(mm.waitExit(30s)) << c.name << ": waits for the answer";
    EXPECT_EQ(15, mm.exitStatus()) << c.name;
    EXPECT_EQ(" Terminate? [y/N] motionmock retcode 15 errorstate 15 = UserTerm . \n",
              withoutWarnings(mm.err()))
        << c.name;
    // The terminal is left as it was found.
    EXPECT_EQ(modes & (ICANON | ECHO), mm.localModes() & (ICANON | ECHO)) << c.name;
  }
}

TEST_F(Motionmock, CtrlCConfirmedOnTheTerminalEndsAFarStart) {
  TempFile file(twoPoints);
  for (const char* key : {"n", "y"}) {
    TerminalProcess mm({"motionmock", "-p", "0", "-s", "4e9", file.path()});
    if (!mm.ok()) {
      GTEST_SKIP() << "no pseudo-terminal";
    }
    ASSERT_TRUE(waitForStatSubscriber()) << key;
    std::this_thread::sleep_for(200ms);
    mm.signal(SIGINT);
    ASSERT_TRUE(mm.waitForErr(" Terminate? [y/N] "));
    ASSERT_TRUE(mm.type(key));
    const std::string spaces(20, ' ');
    if (std::string("n") == key) {
      ASSERT_TRUE(mm.waitForErr("Resuming." + spaces + "\n"));
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(mm.running()) << "n resumes";
      mm.signal(SIGTERM);
      ASSERT_TRUE(mm.waitExit(30s));
      EXPECT_EQ(15, mm.exitStatus());
      continue;
    }
    ASSERT_TRUE(mm.waitExit(30s));
    EXPECT_EQ(2, mm.exitStatus());
    EXPECT_EQ(" Terminate? [y/N] Terminating." + spaces +
                  "\nmotionmock retcode 2 errorstate 2 = UserInterupt . \n",
              withoutWarnings(mm.err()));
  }
}

// ---------------------------------------------------------------------------
// statusdump and the one subscriber of "AzAlt_Stat"
// ---------------------------------------------------------------------------

class Statusdump : public ToolsTest {};

TEST_F(Statusdump, WithoutPublisherPrintsZerosAndEndsOnSigterm) {
  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitForOut("Az :"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(dump.terminate());
  EXPECT_EQ(0, dump.exitStatus());
  const std::string out = dump.out();
  ASSERT_EQ(0u, out.rfind("Reading AzAlt Status\n", 0));
  const std::string zeros =
      " Axis_Status_DummyA 0 Axis_Status_DummyB 0 Fast_Time_Stamp 0 Time_Stamp 0 Pos_Ideal 0"
      " Pos_Traj 0 Pos_Actual 0 Pos_Error 0 Vel_Actual 0\n";
  std::stringstream ss(out.substr(std::strlen("Reading AzAlt Status\n")));
  std::string alt;
  std::string az;
  int pairs = 0;
  while (std::getline(ss, alt) && std::getline(ss, az)) {
    EXPECT_EQ("Alt:" + zeros, alt + "\n");
    EXPECT_EQ("Az :" + zeros, az + "\n");
    ++pairs;
  }
  EXPECT_GT(pairs, 2);
  // The subscription was taken down.
  poolbay_id* id = poolbay_memopen("AzAlt_Stat", 3872);
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(0, ringcast_checkactive(poolbay_membase(id)));
  poolbay_memclose(id);
}

TEST_F(Statusdump, SegmentOfAnotherSizeEndsWithItsMessage) {
  createSegment("AzAlt_Stat", 100);
  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitExit());
  EXPECT_EQ(255, dump.exitStatus());
  EXPECT_EQ("Reading AzAlt Status\ninitSubscription: Failed to poolbay_memopen AzAlt_Stat",
            dump.out());
}

TEST_F(Statusdump, SecondSubscriberIsRefusedAndTheFirstGoesOn) {
  TempFile file(twoPoints);
  Process first({"statusdump"});
  ASSERT_TRUE(first.waitForOut("Az :"));

  Process mm({"motionmock", "-p", "0", "-r", "0", file.path()});
  ASSERT_TRUE(mm.waitExit());
  EXPECT_EQ(66, mm.exitStatus());
  EXPECT_EQ(
      "motionmock retcode 66 errorstate 66 = ErrorShmInit . AzAlt_Stat is in use by another "
      "subscriber\n",
      exitLine(mm.err()));

  Process second({"statusdump"});
  ASSERT_TRUE(second.waitExit());
  EXPECT_EQ(255, second.exitStatus());
  EXPECT_EQ("Reading AzAlt Status\ninitSubscription: AzAlt_Stat is in use by another subscriber\n",
            second.out());

  // The first subscriber's buffer was not touched: a publisher still gets through.
  TestPublisher<AzAlt_Status_Measurement> pub("AzAlt_Stat");
  AzAlt_Status_Measurement status{};
  status.Alt.Pos_Actual = 0.25;
  ASSERT_EQ(nullptr, pub.publish(status));
  ASSERT_TRUE(first.waitForOut("Pos_Actual 0.25 "));
  ASSERT_TRUE(first.terminate());
  EXPECT_EQ(0, first.exitStatus());
}

TEST_F(Statusdump, RunningMotionmockRefusesStatusdump) {
  TempFile file(twoPoints);
  Process mm({"motionmock", "-p", "0", "-r", "0", file.path()});
  // motionmock subscribes while it plays; wait until its buffer is active.
  poolbay_id* id = poolbay_memopen("AzAlt_Stat", 3872);
  ASSERT_NE(nullptr, id);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ringcast_checkactive(poolbay_membase(id)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(1, ringcast_checkactive(poolbay_membase(id)));
  poolbay_memclose(id);

  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitExit());
  EXPECT_EQ(255, dump.exitStatus());
  EXPECT_EQ("Reading AzAlt Status\ninitSubscription: AzAlt_Stat is in use by another subscriber\n",
            dump.out());

  ASSERT_TRUE(mm.terminate());
  EXPECT_EQ(15, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 15 errorstate 15 = UserTerm . \n", exitLine(mm.err()));
}

// ---------------------------------------------------------------------------
// The simulators together
// ---------------------------------------------------------------------------

class Simulators : public ToolsTest {};

// Thirty points 50 ms apart: the axes are commanded from the tenth telegram on.
std::string holdingTrajectory(double alt, double az) {
  std::string text = "# due time, altitude, azimuth\n";
  char line[80];
  for (int i = 0; i < 30; ++i) {
    std::snprintf(line, sizeof(line), "%.2f %.3f %.3f\n", 500.0 + 0.05 * i, alt, az);
    text += line;
  }
  return text;
}

TEST_F(Simulators, MotionmockDrivesQeProfiSimAndStatusdumpShowsWhereTheAxesWereLeft) {
  TempFile file(holdingTrajectory(0.04, -0.06));
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));

  Process mm({"motionmock", "-p", "0", file.path()});
  ASSERT_TRUE(mm.waitExit());
  EXPECT_EQ(0, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));

  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitForOut("Axis_Status_DummyA 1"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(dump.terminate());
  EXPECT_EQ(0, dump.exitStatus());
  AxisLine alt;
  AxisLine az;
  ASSERT_TRUE(lastAxisLines(dump.out(), alt, az));
  EXPECT_EQ(1.0, alt["Axis_Status_DummyA"]);
  EXPECT_EQ(1.0, az["Axis_Status_DummyA"]);
  EXPECT_NEAR(0.04, alt["Pos_Actual"], 1e-12);
  EXPECT_NEAR(-0.06, az["Pos_Actual"], 1e-12);
  EXPECT_NEAR(0.04, alt["Pos_Ideal"], 1e-12);
  EXPECT_NEAR(-0.06, az["Pos_Traj"], 1e-12);
  EXPECT_NEAR(0.0, alt["Pos_Error"], 1e-7);
  EXPECT_GT(alt["Fast_Time_Stamp"], 0.0);

  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus());
  EXPECT_EQ("retcode 15 = UserTerm . \n", exitLine(sim.err()));
}

TEST_F(Simulators, TrajcmdCommandsQeProfiSimWhileStatusdumpSubscribes) {
  TempFile file(holdingTrajectory(0.03, 0.05));
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitForOut("Az :"));

  Process cmd({"trajcmd", "--hold-last", file.path()});
  // 1.5 s of data, then the last position is held.
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(cmd.running());
  AxisLine alt;
  AxisLine az;
  ASSERT_TRUE(lastAxisLines(dump.out(), alt, az));
  EXPECT_EQ(1.0, alt["Axis_Status_DummyA"]);
  EXPECT_NEAR(0.03, alt["Pos_Actual"], 1e-12);
  EXPECT_NEAR(0.05, az["Pos_Actual"], 1e-12);

  ASSERT_TRUE(cmd.terminate());
  EXPECT_EQ(0, cmd.exitStatus());
  EXPECT_EQ(0u, exitLine(cmd.err()).rfind("trajcmd: stopped by signal after ", 0))
      << exitLine(cmd.err());
  // The final telegram leaves the axes uncommanded where they are.
  std::this_thread::sleep_for(100ms);
  alt.clear();
  az.clear();
  ASSERT_TRUE(lastAxisLines(dump.out(), alt, az));
  EXPECT_EQ(0.0, alt["Axis_Status_DummyA"]);
  EXPECT_NEAR(0.03, alt["Pos_Actual"], 1e-12);

  ASSERT_TRUE(dump.terminate());
  EXPECT_EQ(0, dump.exitStatus());
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus());
}

// A step of a second between telegrams, and trajcmd's one-period linger at
// the end, give the recorder that long to see each one.
TEST_F(Simulators, TrajcmdEndsAfterTheLastPoint) {
  TempFile file(lines({"10.0 0.01 0.02", "11.0 0.01 0.02", "12.0 0.01 0.02"}));
  CommandRecorder recorder;
  Process cmd({"trajcmd", file.path()});
  ASSERT_TRUE(cmd.waitExit(60s));
  EXPECT_EQ(0, cmd.exitStatus());
  EXPECT_EQ("trajcmd: played 3 telegrams\n", exitLine(cmd.err()));
  auto telegrams = recorder.telegrams(3);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(telegrams.size(), recorder.telegrams().size()) << "three telegrams only";
  ASSERT_EQ(3u, telegrams.size());
  EXPECT_TRUE(telegrams[0].Alt.Axis_Command_DummyA);
  EXPECT_NEAR(1.0, telegrams[0].Az.RefTime1 - telegrams[0].Az.RefTime0, 1e-6);
  // The last telegram holds the last point.
  EXPECT_DOUBLE_EQ(0.02, telegrams[2].Az.RefPos0);
  EXPECT_DOUBLE_EQ(0.02, telegrams[2].Az.RefPos1);
}

TEST_F(Simulators, TrajcmdRefusesCommandSegmentOfAnotherSize) {
  TempFile file(twoPoints);
  createSegment("AzAlt_Cmd", 100);
  Process cmd({"trajcmd", file.path()});
  ASSERT_TRUE(cmd.waitExit());
  EXPECT_EQ(66, cmd.exitStatus());
  EXPECT_EQ("trajcmd: cannot open segment AzAlt_Cmd\n", exitLine(cmd.err()));
  EXPECT_EQ(100, segmentSize("AzAlt_Cmd"));
}

}  // namespace
}  // namespace qe::toolstest
