// A program that starts the stand-in's application without this system's
// rules in its hooks runs without its module lock, without summing up and
// without the record of its refused commands: the stand-in says so, once
// per process and hook, at WARN on the module logger. With the rules installed (as every daemon's main does) it says
// nothing. One process for the whole sequence: "once" is per process.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <gan/app/Application.hpp>
#include <gan/frame/DaemonRules.hpp>
#include <gan/frame/ProgramActionMgr.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <gan/frame/ProgramDataContext.hpp>
#include <gan/frame/ProgramRimoInterface.hpp>
#include <pov/Application.hpp>
#include <pov/LogSetup.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/programDefaults.hpp>
#include <qe/testsupport/logCapture.hpp>

namespace qe::hookstest {

QE_PROGRAM_DEFAULTS("hookstest", "qeHooksTest", "12098");

struct Program {
  static const std::string& LoggerName() { return LOGGER_NAME; }
  static log4cplus::Logger& Logger() { return gan::frame::ModuleLogger<LOGGER_NAME>(); }
  static gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
  static const std::vector<gan::frame::ParamSpec>& OwnParams() {
    static const std::vector<gan::frame::ParamSpec> params;
    return params;
  }
};

using Config = gan::frame::ProgramConfig<Program>;
using RimoInterface = gan::frame::ProgramRimoInterface<Program>;
using DataContext = gan::frame::ProgramDataContext<Program, Config, RimoInterface>;
using ActionMgr = gan::frame::ProgramActionMgr<Program, DataContext>;

// Starts one application of the program as main would (without a port, a
// log properties file or a reachable store) and ends it.
void StartOnce() {
  DataContext dc;
  gan::app::Application app(CONFIG_DEFAULT_MODNAME, dc);
  ActionMgr am(dc);
  std::vector<std::string> args = {CONFIG_DEFAULT_PROCNAME, "-s", "cfg/req_endpoint=", "-s",
                                   "cfg/log_properties=",   "--rimo", "127.0.0.1:1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ASSERT_TRUE(app.Init(static_cast<int>(argv.size()), argv.data(), am));
}

std::size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

const std::string kNoCheck = "No module start check is installed (pov::SetModuleStartCheck): module hookstest";
const std::string kNoWrap = "No destination wrap is installed (pov::SetDestinationWrap)";
const std::string kNoRefusalRecord =
    "No refusal record is installed (pov::SetRefusalRecord): refused commands are answered and not logged";

TEST(MissingHooks, AreSaidOnceAtWarnAndNotAtAllWithTheDaemonRules) {
  {
    qe::testsupport::LogCapture log(LOGGER_NAME, log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(gan::frame::InstallDaemonRules(Program::Logger()), "");
    StartOnce();
    const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(CountStartingWith(warnings, kNoCheck), 0u);
    EXPECT_EQ(CountStartingWith(warnings, kNoWrap), 0u);
    EXPECT_EQ(CountStartingWith(warnings, kNoRefusalRecord), 0u);
  }
  {
    // What a program gets that starts the frame without the rules: the
    // second start in the process says nothing more.
    qe::testsupport::LogCapture log(LOGGER_NAME, log4cplus::WARN_LOG_LEVEL);
    pov::SetModuleStartCheck({});
    pov::SetDestinationWrap({});
    pov::SetRefusalRecord({});
    StartOnce();
    StartOnce();
    const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(CountStartingWith(warnings, kNoCheck), 1u);
    EXPECT_EQ(CountStartingWith(warnings, kNoWrap), 1u);
    EXPECT_EQ(CountStartingWith(warnings, kNoRefusalRecord), 1u);
  }
}

}  // namespace qe::hookstest
