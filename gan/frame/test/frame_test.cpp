// The daemon frame on a small test program: registration of the keys, the
// worker-activity skeleton (pause, stop, failure, restart) and the action
// manager's activities.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/loggingevent.h>
#include <tessel/context.hpp>
#include <tessel/statemachine.hpp>

#include <gan/frame/ProgramActionMgr.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <gan/frame/ProgramDataContext.hpp>
#include <gan/frame/ProgramRimoInterface.hpp>
#include <gan/frame/WorkerActivity.hpp>
#include <kor/vux/VuxException.hpp>
#include <pov/Exception.hpp>
#include <pov/programDefaults.hpp>

namespace qe::frametest {

// The three values reappear in the first test as cfg/modname, cfg/procname and the port of
// cfg/req_endpoint.
QE_PROGRAM_DEFAULTS("frametest", "qeFrameTest", "12099");

inline log4cplus::Logger& GetLogger() { return gan::frame::ModuleLogger<LOGGER_NAME>(); }

// This type has only static members: the frame templates take it as a parameter and read its
// logger, shared defaults and own parameters from it.
struct Program {
  static const std::string& LoggerName() { return LOGGER_NAME; }
  static log4cplus::Logger& Logger() { return GetLogger(); }
  static gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
  // A function-local static, so every call returns the same vector; the first test reads these
  // three defaults back as int, double and string.
  static const std::vector<gan::frame::ParamSpec>& OwnParams() {
    static const std::vector<gan::frame::ParamSpec> params = {
        {"cfg/job/period_ms", 10},
        {"cfg/job/gain", 0.5},
        {"cfg/job/name", std::string("unit")},
    };
    return params;
  }
};

using Config = gan::frame::ProgramConfig<Program>;
using RimoInterface = gan::frame::ProgramRimoInterface<Program>;
using DataContext = gan::frame::ProgramDataContext<Program, Config, RimoInterface>;

// What the test activity is told to do, and what it did.
struct Script {
  // These fields are atomics because the activity's worker thread writes them while the test
  // thread reads them.
  std::atomic<int> setUps{0};
  std::atomic<int> cycles{0};
  std::atomic<int> releases{0};
  // The cycle counter starts at 0 and only grows, so -1 never matches and no cycle throws.
  std::atomic<int> throwAtCycle{-1};
  std::atomic<int> throwKind{0};  // 0 std, 1 VUX, 2 not a standard exception
  std::atomic<bool> inCycle{false};
};

// Activities reach the script through this global, set in Frame::SetUp and reset in TearDown;
// SetUp, Cycle and Release dereference it, so a TestActivity may only run inside a Frame test.
Script* gScript = nullptr;

// The flag gives two distinct activity types, so the action manager can take both; they differ
// only in their ID and in HandlesVuxExceptions.
template <bool VUX>
class TestActivity : public gan::frame::WorkerActivity<Program, DataContext> {
 public:
  // The ID appears in the frame's log texts ("ActivityWork started.") and, after "frametest.", in
  // the logger names the fixture collects from.
  static inline const std::string ID = VUX ? "ActivityVux" : "ActivityWork";
  TestActivity(const std::string& id, gan::app::Application& app, DataContext& dc)
      : gan::frame::WorkerActivity<Program, DataContext>(id, ID, app, dc) {}
  ~TestActivity() override { StopAndJoin(); }

 protected:
  std::string ThreadName() const override { return "Work"; }
  // The pause between cycles is read from this key, which SetPeriod overrides per test.
  std::string PeriodKey() const override { return "cfg/job/period_ms"; }
  bool SetUp() override {
    ++gScript->setUps;
    return true;
  }
  void Cycle() override {
    // n is this cycle's index from 0, and the throwing cycle is counted too: with throwAtCycle 2,
    // indexes 0 and 1 pass, 2 throws, and cycles ends at 3.
    const int n = gScript->cycles++;
    if (n == gScript->throwAtCycle.load()) {
      switch (gScript->throwKind.load()) {
        case 0:
          throw std::runtime_error("boom");
        case 1:
          // The failure test expects this to be reported as a std::exception unless
          // HandlesVuxExceptions returns true.
          throw kor::vux::VuxException("link down");
        default:
          // An int is not a std::exception, so this takes the frame's unknown-exception path.
          throw 42;
      }
    }
  }
  void Release() override {
    ++gScript->releases;
    // This is logged at DEBUG on the collected logger, so the first run test can check that
    // "released" comes between the start and end messages.
    LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("frametest." + ID), "released");
  }
  // Selects which error text the failure test expects for a VuxException: "VUX exception:" when
  // true, "std::exception:" when false.
  bool HandlesVuxExceptions() const override { return VUX; }
};

// Keeps each event's level and message under a mutex, because append runs on the activity thread
// while the test thread reads.
class Collecting : public log4cplus::Appender {
 public:
  // log4cplus requires a derived appender to call destructorImpl in its own destructor.
  ~Collecting() override { destructorImpl(); }
  void close() override {}
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  // Returns a copy filtered on the exact level, so the caller inspects it without holding the
  // lock.
  std::vector<std::string> Messages(log4cplus::LogLevel level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& [l, m] : records_)
      if (l == level) out.push_back(m);
    return out;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.emplace_back(e.getLogLevel(), e.getMessage());
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log4cplus::LogLevel, std::string>> records_;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = &script_;
    // Gives the root logger an appender that discards every line, so lines of other loggers go
    // nowhere.
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    // The names must match "frametest." plus each activity's ID; DEBUG level lets the start,
    // release and end messages reach log_.
    for (const char* name : {"frametest.ActivityWork", "frametest.ActivityVux"}) {
      auto logger = log4cplus::Logger::getInstance(name);
      logger.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
      logger.addAppender(log_);
    }
  }
  // Loggers are process-wide and outlive the fixture, so the appender is detached here.
  void TearDown() override {
    for (const char* name : {"frametest.ActivityWork", "frametest.ActivityVux"})
      log4cplus::Logger::getInstance(name).removeAppender(log_);
    gScript = nullptr;
  }
  void SetPeriod(int ms) {
    // These are the arguments the program would get on its command line; "-s key=value" sets a
    // key, and it only takes effect after ApplyCmdLineOptions.
    std::vector<std::string> args = {"qeFrameTest", "-s", "cfg/job/period_ms=" + std::to_string(ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(dc_.GetConfig().ParseOptions(static_cast<int>(argv.size()), argv.data()));
    dc_.GetConfig().ApplyCmdLineOptions();
  }
  template <class F>
  static bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::vector<std::string> Messages(log4cplus::LogLevel level) {
    // The cast holds because log_ is always built as a Collecting.
    return static_cast<Collecting&>(*log_).Messages(level);
  }

  Script script_;
  DataContext dc_;
  // Members are built in declaration order, so dc_ exists before app_ takes it, and machine_
  // before context_.
  gan::app::Application app_{"frametest", dc_};
  tessel::StateMachine machine_;
  tessel::Context context_{machine_};
  log4cplus::SharedAppenderPtr log_{new Collecting()};
};

TEST_F(Frame, ConfigRegistersTheSharedKeysThenTheProgramsOwn) {
  Config& c = dc_.GetConfig();
  EXPECT_EQ(c.GetParam<std::string>("cfg/version"), "0.4.0-pre1");
  EXPECT_EQ(c.GetParam<std::string>("cfg/modname"), "frametest");
  EXPECT_EQ(c.GetParam<std::string>("cfg/procname"), "qeFrameTest");
  EXPECT_EQ(c.GetParam<std::string>("cfg/req_endpoint"), "yrk.rr://127.0.0.1:12099/");
  EXPECT_EQ(c.GetParam<int>("cfg/rimo_async_period"), 1000);
  EXPECT_FALSE(c.GetBoolParam("cfg/wuk_health_enabled"));
  EXPECT_EQ(c.GetParam<int>("cfg/job/period_ms"), 10);
  EXPECT_EQ(c.GetParam<double>("cfg/job/gain"), 0.5);
  EXPECT_EQ(c.GetParam<std::string>("cfg/job/name"), "unit");
}

struct BadProgram : Program {
  static const std::vector<gan::frame::ParamSpec>& OwnParams() {
    static const std::vector<gan::frame::ParamSpec> params = {{"nokey", 1}};
    return params;
  }
};

TEST_F(Frame, ARefusedRegistrationStopsTheConfiguration) {
  // The refused key makes the constructor throw, so no configuration object is left
  // half-registered.
  EXPECT_THROW(gan::frame::ProgramConfig<BadProgram>(), pov::Exception);
}

// A program with the site and axis-limit keys of the track controller,
// registered as texts that are read as numbers.
struct SiteProgram : Program {
  static const std::vector<gan::frame::ParamSpec>& OwnParams() {
    static const std::vector<gan::frame::ParamSpec> params = {
        {"cfg/updaterimo/period_ms", 1000},
        {"cfg/altaz/alt_upper_limit_op", std::string("1.544616")},
        {"cfg/altaz/az_lower_limit_fct", std::string("-3.141593")},
        {"cfg/site/info/elevation", std::string("3046")},
        {"cfg/site/info/latitude", std::string("-0.429164")},
        {"cfg/site/info/longitude", std::string("1.225075")},
    };
    return params;
  }
};

// The site values and limits a daemon is given are refused at load when
// they cannot be right, naming the key and the value.
TEST_F(Frame, SiteValuesAndLimitsOutOfTheirRangeFailTheLoad) {
  struct Case {
    std::string setting;
    std::string message;  // a part of the error, "" when the value is taken
  };
  // Each accepted value sits next to a refused one: latitude 1.5707963267948966 passes but 100
  // does not, elevation -430 passes against the range -1000 to 10000, and period 0 passes while
  // -10 is refused.
  const std::vector<Case> cases = {
      {"cfg/site/info/latitude=nan", "Invalid value of cfg/site/info/latitude: \"nan\" is not a finite number"},
      {"cfg/site/info/latitude=100", "Invalid value of cfg/site/info/latitude: \"100\" is out of range"},
      {"cfg/site/info/latitude=1.5707963267948966", ""},
      {"cfg/site/info/elevation=-1e30", "Invalid value of cfg/site/info/elevation: \"-1e30\" is out of range (-1000 to 10000)"},
      {"cfg/site/info/elevation=10001", "is out of range (-1000 to 10000)"},
      {"cfg/site/info/elevation=-430", ""},
      {"cfg/site/info/longitude=-70.4", "Invalid value of cfg/site/info/longitude: \"-70.4\" is out of range"},
      {"cfg/site/info/longitude=-1.2", ""},
      {"cfg/altaz/alt_upper_limit_op=nan", "Invalid value of cfg/altaz/alt_upper_limit_op: \"nan\" is not a finite number"},
      {"cfg/altaz/az_lower_limit_fct=-inf", "Invalid value of cfg/altaz/az_lower_limit_fct: \"-inf\" is not a finite number"},
      {"cfg/updaterimo/period_ms=-10", "Invalid value of cfg/updaterimo/period_ms: \"-10\" is negative"},
      {"cfg/updaterimo/period_ms=0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // A fresh configuration for each case, so a refused value cannot affect the next case.
    gan::frame::ProgramConfig<SiteProgram> config;
    std::string arg0 = "qeFrameTest", arg1 = "-s", arg2 = c.setting;
    // Ends with nullptr like main's argv; the count of 3 leaves it out.
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    ASSERT_TRUE(config.ParseOptions(3, argv));
    if (c.message.empty()) {
      EXPECT_NO_THROW(config.ApplyCmdLineOptions());
      continue;
    }
    try {
      config.ApplyCmdLineOptions();
      // Reached only when ApplyCmdLineOptions did not throw for a value that should be refused.
      ADD_FAILURE() << "taken";
    } catch (const pov::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(Frame, ActivityRunsCyclesUntilStoppedAndReleasesOnce) {
  SetPeriod(5);
  TestActivity<false> activity(TestActivity<false>::ID, app_, dc_);
  activity.start(context_);
  ASSERT_TRUE(WaitUntil([&] { return script_.cycles >= 3; }));
  activity.stop(context_);
  EXPECT_EQ(script_.setUps, 1);
  EXPECT_EQ(script_.releases, 1);
  const auto debug = Messages(log4cplus::DEBUG_LOG_LEVEL);
  // The end of the run is logged after its resources are released.
  const std::vector<std::string> expected = {"ActivityWork started.", "released", "ActivityWork has terminated."};
  EXPECT_EQ(debug, expected);
}

TEST_F(Frame, APeriodOfZeroRunsTheCyclesBackToBack) {
  SetPeriod(0);
  TestActivity<false> activity(TestActivity<false>::ID, app_, dc_);
  const auto start = std::chrono::steady_clock::now();
  activity.start(context_);
  ASSERT_TRUE(WaitUntil([&] { return script_.cycles >= 1000; }));
  activity.stop(context_);
  // With any pause of at least 1 ms, 1000 cycles would take at least a second; finishing well
  // inside 2 s shows that period 0 means no pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Frame, AStopDuringThePauseEndsAfterThatCyclesWork) {
  SetPeriod(300);
  TestActivity<false> activity(TestActivity<false>::ID, app_, dc_);
  activity.start(context_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the first pause
  // Still 0 after 50 ms of a 300 ms period: the pause comes before each Cycle, not after it.
  ASSERT_EQ(script_.cycles, 0);
  activity.stop(context_);
  EXPECT_EQ(script_.cycles, 1) << "the cycle whose pause was in progress is completed";
}

// An empty handler, so SIGUSR1 interrupts the sleep instead of taking its default action of ending
// the process.
void onSignal(int) {}

TEST_F(Frame, ASignalDoesNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &action, &old);
  // pthread_kill to this thread makes the signal land on the thread inside SleepPeriodMs, not on
  // any thread the process picks.
  const pthread_t self = pthread_self();
  std::thread interrupter([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(self, SIGUSR1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  gan::frame::SleepPeriodMs(200);
  const auto slept = std::chrono::steady_clock::now() - start;
  interrupter.join();
  // The old handler is restored only after join, so no SIGUSR1 can arrive once the empty handler
  // is gone.
  sigaction(SIGUSR1, &old, nullptr);
  // Five signals 20 ms apart all fall inside the 200 ms sleep; 195 ms leaves 5 ms of timing slack.
  EXPECT_GE(slept, std::chrono::milliseconds(195));
}

struct FailureCase {
  const char* name;
  bool vuxActivity;
  int kind;
  const char* error;
};

TEST_F(Frame, AFailureEndsTheActivityWithItsErrorTextAndARestartSetsUpAgain) {
  const FailureCase cases[] = {
      {"standard exception", false, 0, "std::exception: boom. Exiting ActivityWork activity."},
      {"middleware exception where not caught apart", false, 1,
       "std::exception: link down. Exiting ActivityWork activity."},
      {"middleware exception where caught apart", true, 1, "VUX exception: link down. Exiting ActivityVux activity."},
      {"not a standard exception", false, 2, "Unknown exception. Exiting ActivityWork activity."},
  };
  SetPeriod(1);
  for (const FailureCase& c : cases) {
    // One script and one collector serve all cases, so the counts and log lines are reset before
    // each case.
    static_cast<Collecting&>(*log_).Clear();
    script_.setUps = 0;
    script_.cycles = 0;
    script_.releases = 0;
    script_.throwKind = c.kind;
    script_.throwAtCycle = 2;
    // Held through the base type so both template instances fit the same variable.
    std::unique_ptr<pov::ConfigurablePthreadActivity> activity;
    if (c.vuxActivity)
      activity = std::make_unique<TestActivity<true>>(TestActivity<true>::ID, app_, dc_);
    else
      activity = std::make_unique<TestActivity<false>>(TestActivity<false>::ID, app_, dc_);
    activity->start(context_);
    // No stop is called here: the throw at cycle 2 ends the worker thread by itself.
    ASSERT_TRUE(WaitUntil([&] { return !activity->IsRunning(); })) << c.name;
    EXPECT_EQ(script_.cycles, 3) << c.name;
    EXPECT_EQ(script_.releases, 1) << c.name;
    EXPECT_EQ(Messages(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{c.error}) << c.name;

    // Started again, the activity runs its whole set-up again.
    script_.throwAtCycle = -1;
    activity->start(context_);
    // cycles goes on from 3, so reaching 6 means at least three more cycles ran after the restart.
    ASSERT_TRUE(WaitUntil([&] { return script_.cycles >= 6; })) << c.name;
    activity->stop(context_);
    EXPECT_EQ(script_.setUps, 2) << c.name;
    EXPECT_EQ(script_.releases, 2) << c.name;
  }
}

using ActionMgr = gan::frame::ProgramActionMgr<Program, DataContext, TestActivity<false>, TestActivity<true>>;

TEST_F(Frame, ActionMgrCreatesTheActivitiesInItsOrder) {
  ActionMgr manager(dc_);
  manager.CreateActivities(app_);
  ASSERT_EQ(manager.GetActivities().size(), 2u);
  EXPECT_EQ(manager.GetActivities()[0]->getId(), "ActivityWork");
  EXPECT_EQ(manager.GetActivities()[1]->getId(), "ActivityVux");
}

TEST_F(Frame, ActionMgrRefusesAnApplicationOutsideTheFamily) {
  ActionMgr manager(dc_);
  // A plain pov::Application rather than gan::app::Application; both calls throw std::bad_cast,
  // and no activity is kept when creation fails.
  pov::Application plain("frametest", dc_);
  EXPECT_THROW(manager.CreateActivities(plain), std::bad_cast);
  EXPECT_TRUE(manager.GetActivities().empty());
  EXPECT_THROW(manager.CreateActions(plain), std::bad_cast);
}

}  // namespace qe::frametest

TEST(FrameTrace, EntryRecordsNameTheSourceFileWithoutItsDirectories) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/build/tree/track/trackest/src/Program.cpp", "Program.cpp"},
      {"src/Program.cpp", "Program.cpp"},
      {"Program.cpp", "Program.cpp"},
      {"dir/", ""},
  };
  // Everything up to the last '/' is dropped, so "dir/" gives an empty name; the static_assert
  // shows the function runs at compile time.
  for (const Case& c : cases) EXPECT_STREQ(gan::frame::FrameSourceName(c.path), c.name) << c.path;
  static_assert(gan::frame::FrameSourceName("a/b.cpp")[0] == 'b');
}
