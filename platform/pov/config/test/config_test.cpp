// The framework's configuration store: element indexes in keys, command
// line, configuration files merged over the registered defaults, command-line
// overrides, logging set-up, the resource search path, validation and
// readers running while a reload merges.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>

#include <gan/app/Config.hpp>
#include <kor/configng/TixConfigDocument.hpp>
#include <pov/Config.hpp>
#include <pov/Exception.hpp>
#include <pov/LogSetup.hpp>
#include <pov/Logger.hpp>
#include <pov/ResourcePath.hpp>

#include <qe/testsupport/logCapture.hpp>

namespace {

namespace fs = std::filesystem;
using qe::testsupport::LogCapture;

log4cplus::Initializer logging;
const bool silenced = (qe::testsupport::SilenceRootLogger(), true);

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qe-povconfig-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // Writes `content` to `relative` below the directory; returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    return file.string();
  }

 private:
  fs::path path_;
};

// Sets (or unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      saved_ = old;
    }
    Set(value);
  }
  ~ScopedEnv() { Set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// argv for ParseOptions, the program name first.
class Args {
 public:
  Args(std::initializer_list<std::string> args) : strings_{"qeTest"} {
    strings_.insert(strings_.end(), args.begin(), args.end());
    for (auto& s : strings_) {
      pointers_.push_back(s.data());
    }
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

std::string ExpectPovError(const std::function<void()>& call) {
  try {
    call();
  } catch (const pov::Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type, text: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// A program's configuration with some of the shared keys and own keys.
class TestConfig : public gan::app::Config {
 public:
  TestConfig() : gan::app::Config("qetest") {
    AddParam<std::string>("cfg/version", "0.4.0-pre1");
    AddParam<std::string>("cfg/modname", "qetest");
    AddParam<std::string>("cfg/procname", "qeTest");
    AddParam<std::string>("cfg/filename", "");
    AddParam<std::string>("cfg/log_level", "INFO");
    AddParam<std::string>("cfg/log_properties", "qetest/log.properties");
    AddParam<int>("cfg/rimo_async_period", 1000);
    AddParam<bool>("cfg/wuk_health_enabled", false);
    AddParam<int>("cfg/estimate/period_ms", 1000);
    AddParam<double>("cfg/estimate/vel_err_threshold", 5e-06);
  }
};

std::string Yaml(const pov::Config& config) {
  const auto document = config.GetConfigCopy();
  return document ? document->ToYaml() : std::string();
}

// ---------------------------------------------------------------- keys

TEST(SplitVectorStr, OnlyNameWithDigitsInBracketsIsAnElement) {
  struct Case {
    std::string part;
    std::string name;
    int index;
  };
  const std::vector<Case> cases = {
      {"list[3]", "list", 3},   {"list[0]", "list", 0},     {"[2]", "", 2},
      {"list", "list", -1},     {"list[]", "list[]", -1},   {"list[x]", "list[x]", -1},
      {"list[-1]", "list[-1]", -1}, {"list[3]x", "list[3]x", -1}, {"list[99999999999]", "list[99999999999]", -1},
      {"", "", -1},             {"]", "]", -1},
  };
  for (const auto& c : cases) {
    std::string name = c.part;
    int index = -1;
    pov::Config::SplitVectorStr(c.part, name, index);
    EXPECT_EQ(name, c.name) << c.part;
    EXPECT_EQ(index, c.index) << c.part;
  }
}

TEST(MergeConfig, CreatesTheDocumentThenMergesIntoIt) {
  pov::Config config;
  EXPECT_FALSE(config.HasConfig());
  config.MergeConfig(kor::configng::TixConfigDocument::LoadFromString("cfg: {a: 1, list: [x, y]}"));
  config.MergeConfig(kor::configng::TixConfigDocument::LoadFromString("cfg: {b: two, list: [z]}"));
  EXPECT_EQ(config.GetParam<int>("cfg/a"), 1);
  EXPECT_EQ(config.GetParam<std::string>("cfg/b"), "two");
  EXPECT_EQ(config.GetParam<std::string>("cfg/list[0]"), "z");
  EXPECT_THROW((void)config.GetParam<std::string>("cfg/list[1]"), pov::Exception);
}

// ---------------------------------------------------------------- command line

TEST(ParseOptions, HelpAndVersionStopTheProgram) {
  TestConfig config;
  for (const std::string option : {"-h", "--help"}) {
    Args args{option};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config.ParseOptions(args.argc(), args.argv()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Usage: qeTest"), std::string::npos) << out;
    EXPECT_NE(out.find("--config"), std::string::npos) << out;
  }
  Args args{"--version"};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(config.ParseOptions(args.argc(), args.argv()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "qeTest 0.4.0-pre1\n");
}

TEST(ParseOptions, BadOptionsThrow) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-c"},
      {"-c", "a.yaml", "-c", "b.yaml"},
      {"positional"},
      {"-l", "LOUD"},
      {"-s", "cfg/no_value"},
      {"-s", "other/x=1"},
      {"-s", "cfg=1"},
      {"--rimo", "localhost"},
      {"--rimo", "localhost:0"},
      {"--rimo", "localhost:65536"},
      {"--rimo", ":6379"},
      {"--rimo", "localhost:63x9"},
  };
  for (const auto& c : cases) {
    TestConfig config;
    std::vector<std::string> strings{"qeTest"};
    strings.insert(strings.end(), c.begin(), c.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string text =
        ExpectPovError([&] { config.ParseOptions(static_cast<int>(strings.size()), argv.data()); });
    EXPECT_EQ(text.rfind("Invalid command line", 0), 0u) << c.front() << ": " << text;
  }
}

TEST(ParseOptions, ConfigFileNameIsSetAtOnce) {
  TestConfig config;
  Args args{"-c", "some/file.yaml", "-a"};
  EXPECT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  EXPECT_EQ(config.GetParam<std::string>("cfg/filename"), "some/file.yaml");
  EXPECT_TRUE(config.IsAutostart());
  EXPECT_FALSE(config.HasCmdLineLogLevel());
}

TEST(ParseOptions, DatabaseServerFromOptionEnvironmentOrDefault) {
  {
    ScopedEnv host("QE_REDIS_HOST", std::nullopt);
    ScopedEnv port("QE_REDIS_PORT", std::nullopt);
    TestConfig config;
    Args args{};
    ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
    EXPECT_EQ(config.GetRimoEndpoint().host, "127.0.0.1");
    EXPECT_EQ(config.GetRimoEndpoint().port, 6379);
    EXPECT_FALSE(config.IsAutostart());
  }
  {
    ScopedEnv host("QE_REDIS_HOST", "10.1.2.3");
    ScopedEnv port("QE_REDIS_PORT", "7000");
    TestConfig config;
    Args args{};
    ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
    EXPECT_EQ(config.GetRimoEndpoint().host, "10.1.2.3");
    EXPECT_EQ(config.GetRimoEndpoint().port, 7000);

    Args withOption{"--rimo", "[::1]:7001"};
    ASSERT_TRUE(config.ParseOptions(withOption.argc(), withOption.argv()));
    EXPECT_EQ(config.GetRimoEndpoint().host, "::1");
    EXPECT_EQ(config.GetRimoEndpoint().port, 7001);
  }
  {
    ScopedEnv port("QE_REDIS_PORT", "not-a-port");
    TestConfig config;
    Args args{};
    EXPECT_EQ(ExpectPovError([&] { config.ParseOptions(args.argc(), args.argv()); }),
              "Invalid QE_REDIS_PORT \"not-a-port\"");
  }
}

TEST(ApplyCmdLineOptions, SettingsKeepTheRegisteredTypes) {
  TestConfig config;
  Args args{"-l", "debug", "-s", "cfg/estimate/period_ms=250", "-s", "cfg/estimate/vel_err_threshold=1e-07",
            "-s", "cfg/wuk_health_enabled=true", "-s", "cfg/new/key=x=y"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  config.ApplyCmdLineOptions();
  EXPECT_TRUE(config.HasCmdLineLogLevel());
  EXPECT_EQ(config.GetParam<std::string>("cfg/log_level"), "debug");
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 250);
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/vel_err_threshold"), 1e-07);
  EXPECT_EQ(config.GetParam<std::string>("cfg/wuk_health_enabled"), "true");
  EXPECT_EQ(config.GetParam<std::string>("cfg/new/key"), "x=y");
  // Registration still works on top.
  config.AddParam<int>("cfg/late", 5);
  EXPECT_EQ(config.GetParam<int>("cfg/late"), 5);
}

TEST(ApplyCmdLineOptions, ValueThatDoesNotFitChangesNothing) {
  const std::vector<std::string> settings = {"cfg/estimate/period_ms=fast", "cfg/estimate/period_ms=3000000000",
                                             "cfg/wuk_health_enabled=maybe", "cfg/modname/x=1"};
  for (const auto& setting : settings) {
    TestConfig config;
    Args args{"-s", "cfg/log_level=WARN", "-s", setting};
    ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
    const std::string before = Yaml(config);
    const std::string text = ExpectPovError([&] { config.ApplyCmdLineOptions(); });
    EXPECT_EQ(text.rfind("Invalid command line: ", 0), 0u) << setting << ": " << text;
    EXPECT_EQ(Yaml(config), before) << setting;
    EXPECT_EQ(config.GetParam<std::string>("cfg/log_level"), "INFO");
  }
}

// ---------------------------------------------------------------- configuration file

TEST(LoadConfig, FileIsMergedOverTheDefaults) {
  TempDir dir;
  const std::string file = dir.Write("qetest.yaml",
                                     "cfg:\n"
                                     "  modname: qetest2\n"
                                     "  rimo_async_period: 500\n"
                                     "  estimate:\n"
                                     "    vel_err_threshold: 1.544616\n"
                                     "  own:\n"
                                     "    list: [1, 2, 3]\n"
                                     "    blob: !!binary aGVsbG8=\n");
  TestConfig config;
  LogCapture capture("qetest", log4cplus::INFO_LOG_LEVEL);
  config.LoadConfig(file);
  EXPECT_EQ(config.GetParam<std::string>("cfg/modname"), "qetest2");
  EXPECT_EQ(config.GetParam<int>("cfg/rimo_async_period"), 500);
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/vel_err_threshold"), 1.544616);
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 1000);  // default kept
  EXPECT_EQ(config.GetParam<std::string>("cfg/log_level"), "INFO");
  EXPECT_EQ(config.GetParam<int>("cfg/own/list[2]"), 3);
  EXPECT_EQ(config.GetParam<std::string>("cfg/own/blob"), "hello");
  EXPECT_EQ(capture.Messages(log4cplus::INFO_LOG_LEVEL),
            std::vector<std::string>{"Configuration file " + file + " loaded"});
  // Registering after the load keeps the file's value of a known key.
  config.AddParam<int>("cfg/later", 1);
  EXPECT_EQ(config.GetParam<int>("cfg/rimo_async_period"), 500);
}

TEST(LoadConfig, EmptyNameLoadsNothingAndEmptyFileChangesNothing) {
  TempDir dir;
  TestConfig config;
  const std::string before = Yaml(config);
  config.LoadConfig("");
  config.LoadConfig(dir.Write("empty.yaml", ""));
  config.LoadConfig(dir.Write("comment.yaml", "# nothing set\n"));
  EXPECT_EQ(Yaml(config), before);
}

TEST(LoadConfig, CommandLineWinsOverTheFileAlsoOnReload) {
  TempDir dir;
  const std::string file = dir.Write("qetest.yaml", "cfg:\n  rimo_async_period: 500\n  log_level: ERROR\n");
  TestConfig config;
  Args args{"-c", file, "-s", "cfg/rimo_async_period=250", "-l", "TRACE"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  config.LoadConfig(config.GetParam<std::string>("cfg/filename"));
  config.ApplyCmdLineOptions();
  EXPECT_EQ(config.GetParam<int>("cfg/rimo_async_period"), 250);
  EXPECT_EQ(config.GetParam<std::string>("cfg/log_level"), "TRACE");
  // A reload reads the file again; the command line still wins.
  dir.Write("qetest.yaml", "cfg:\n  rimo_async_period: 750\n  modname: reloaded\n");
  config.LoadConfig(config.GetParam<std::string>("cfg/filename"));
  EXPECT_EQ(config.GetParam<int>("cfg/rimo_async_period"), 250);
  EXPECT_EQ(config.GetParam<std::string>("cfg/modname"), "reloaded");
  EXPECT_EQ(config.GetParam<std::string>("cfg/filename"), file);
}

TEST(LoadConfig, BadFilesThrowAndChangeNothing) {
  struct Case {
    const char* behaviour;
    std::string content;
    std::string expected;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"not YAML", "cfg: [unclosed\n", "is not valid YAML"},
      {"another top-level entry", "cfg: {modname: x}\nother: {a: 1}\n", "bad.yaml:2: unexpected top-level entry"},
      {"cfg is no map", "cfg: 5\n", "the top-level entry \"cfg\" is not a map"},
      {"cfg is empty", "cfg:\n", "the top-level entry \"cfg\" is not a map"},
      {"top level is a list", "- cfg\n", "the top level is not a map"},
      {"text for an int", "cfg: {estimate: {period_ms: fast}}\n", "does not fit its type"},
      {"int out of range", "cfg: {rimo_async_period: 3000000000}\n", "does not fit its type"},
      {"no bool", "cfg: {wuk_health_enabled: maybe}\n", "does not fit its type"},
      {"map over a scalar", "cfg: {modname: {x: 1}}\n", "changes kind"},
      {"bad Base64", "cfg: {blob: !!binary \"***\"}\n", "binary node cfg/blob"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    TestConfig config;
    const std::string before = Yaml(config);
    const std::string file = dir.Write("bad.yaml", c.content);
    const std::string text = ExpectPovError([&] { config.LoadConfig(file); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find(file), std::string::npos) << text;
    EXPECT_EQ(Yaml(config), before);
    EXPECT_NO_THROW(config.AddParam<int>("cfg/after", 1));
  }
}

TEST(LoadConfig, MissingFileThrows) {
  TempDir dir;
  TestConfig config;
  ScopedEnv path("QE_RESOURCE_PATH", dir.path().string());
  const std::string missing = (dir.path() / "missing.yaml").string();
  EXPECT_EQ(ExpectPovError([&] { config.LoadConfig(missing); }), "Configuration file " + missing + " not found");
  EXPECT_EQ(ExpectPovError([&] { config.LoadConfig("qetest/no-such-file.yaml"); }),
            "Configuration file qetest/no-such-file.yaml not found");
  fs::create_directories(dir.path() / "adir.yaml");
  EXPECT_THROW(config.LoadConfig((dir.path() / "adir.yaml").string()), pov::Exception);
}

TEST(LoadConfig, RelativeNameIsFoundOnTheResourcePath) {
  TempDir first;
  TempDir second;
  second.Write("qetest/found.yaml", "cfg: {modname: from_second}\n");
  ScopedEnv path("QE_RESOURCE_PATH", "::" + (first.path() / "nothing").string() + ":" + first.path().string() + ":" +
                                         second.path().string());
  TestConfig config;
  config.LoadConfig("qetest/found.yaml");
  EXPECT_EQ(config.GetParam<std::string>("cfg/modname"), "from_second");
}

// ---------------------------------------------------------------- resource path

TEST(ResourcePath, SearchesTheEnvironmentListInOrderThenTheInstalledTree) {
  TempDir first;
  TempDir second;
  const std::string inSecond = second.Write("gan/sm.xml", "<scxml/>");
  ScopedEnv path("QE_RESOURCE_PATH", first.path().string() + "::" + second.path().string());
  EXPECT_EQ(pov::resolveResourcePath("gan/sm.xml"), inSecond);
  const std::string inFirst = first.Write("gan/sm.xml", "<scxml/>");
  EXPECT_EQ(pov::resolveResourcePath("gan/sm.xml"), inFirst);
  fs::create_directories(first.path() / "adir");
  EXPECT_EQ(pov::resolveResourcePath("adir"), std::nullopt);
  EXPECT_EQ(pov::resolveResourcePath("no/such/file"), std::nullopt);
  EXPECT_EQ(pov::resolveResourcePath(""), std::nullopt);
  EXPECT_EQ(pov::resolveResourcePath(inSecond), inSecond);
  EXPECT_EQ(pov::resolveResourcePath((second.path() / "missing").string()), std::nullopt);

  const auto dirs = pov::resourceSearchPath();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], first.path().string());
  EXPECT_EQ(dirs[1], second.path().string());
}

TEST(ResourcePath, SourceTreeResourcesAreFoundInDevelopmentBuilds) {
  // The shared state chart is part of the source tree.
  ScopedEnv path("QE_RESOURCE_PATH", std::nullopt);
  const auto found = pov::resolveResourcePath("gan/sm.xml");
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::is_regular_file(*found));
}

// ---------------------------------------------------------------- logging

class ConfigureLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& hierarchy = log4cplus::Logger::getDefaultHierarchy();
    hierarchy.resetConfiguration();
    // What main leaves behind: a console on the root, the framework quiet.
    log4cplus::SharedAppenderPtr console(new log4cplus::NullAppender());
    console->setName("main-console");
    log4cplus::Logger::getRoot().addAppender(console);
    pov::GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    pov::GetSmLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  }
  void TearDown() override {
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    qe::testsupport::SilenceRootLogger();
  }
};

TEST_F(ConfigureLogging, PropertiesFileReplacesTheConsoleAndKeepsTheFrameworkQuiet) {
  TempDir dir;
  dir.Write("qetest/log.properties",
            "log4cplus.rootLogger=WARN, A\n"
            "log4cplus.appender.A=log4cplus::NullAppender\n"
            "log4cplus.logger.pov.sm=DEBUG\n"
            "log4cplus.logger.qetest=TRACE\n");
  ScopedEnv path("QE_RESOURCE_PATH", dir.path().string());
  TestConfig config;
  config.ConfigureLogging(config.GetParam<std::string>("cfg/log_properties"));

  auto root = log4cplus::Logger::getRoot();
  EXPECT_EQ(root.getLogLevel(), log4cplus::WARN_LOG_LEVEL);  // not cfg/log_level's INFO: no -l
  const auto appenders = root.getAllAppenders();
  ASSERT_EQ(appenders.size(), 1u);
  EXPECT_EQ(appenders[0]->getName(), "A");
  EXPECT_EQ(pov::GetLogger().getLogLevel(), log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(pov::GetSmLogger().getLogLevel(), log4cplus::DEBUG_LOG_LEVEL);
  EXPECT_EQ(log4cplus::Logger::getInstance("qetest").getLogLevel(), log4cplus::TRACE_LOG_LEVEL);
}

TEST_F(ConfigureLogging, CommandLineLevelWinsOverThePropertiesFile) {
  TempDir dir;
  dir.Write("qetest/log.properties", "log4cplus.rootLogger=WARN, A\nlog4cplus.appender.A=log4cplus::NullAppender\n");
  ScopedEnv path("QE_RESOURCE_PATH", dir.path().string());
  TestConfig config;
  Args args{"-l", "trace"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  config.ApplyCmdLineOptions();
  config.ConfigureLogging("qetest/log.properties");
  EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), log4cplus::TRACE_LOG_LEVEL);
  EXPECT_EQ(pov::GetLogger().getLogLevel(), log4cplus::ERROR_LOG_LEVEL);
}

TEST_F(ConfigureLogging, MissingFileKeepsTheConsoleWithOneWarning) {
  TempDir dir;
  ScopedEnv path("QE_RESOURCE_PATH", dir.path().string());
  TestConfig config;
  Args args{"-s", "cfg/log_level=DEBUG"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  config.ApplyCmdLineOptions();
  LogCapture capture("qetest");
  config.ConfigureLogging("qetest/no-such-log.properties");

  const auto warnings = capture.Messages(log4cplus::WARN_LOG_LEVEL);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("qetest/no-such-log.properties"), std::string::npos) << warnings[0];
  auto root = log4cplus::Logger::getRoot();
  EXPECT_EQ(root.getLogLevel(), log4cplus::DEBUG_LOG_LEVEL);
  ASSERT_EQ(root.getAllAppenders().size(), 1u);
  EXPECT_EQ(root.getAllAppenders()[0]->getName(), "main-console");
  EXPECT_EQ(pov::GetLogger().getLogLevel(), log4cplus::ERROR_LOG_LEVEL);
  EXPECT_EQ(pov::GetSmLogger().getLogLevel(), log4cplus::ERROR_LOG_LEVEL);
}

TEST_F(ConfigureLogging, WithoutAnyAppenderAConsoleIsAdded) {
  log4cplus::Logger::getRoot().removeAllAppenders();
  TestConfig config;
  LogCapture capture("qetest");
  config.ConfigureLogging("");
  EXPECT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u);
  EXPECT_TRUE(capture.Messages(log4cplus::WARN_LOG_LEVEL).empty());
  EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), log4cplus::INFO_LOG_LEVEL);
}

// A record reaches its file when it is written, not when a buffer fills or
// the process ends, even when the properties file asks for buffering.
TEST_F(ConfigureLogging, EveryAppenderWritesEachRecordThrough) {
  TempDir dir;
  const std::string logFile = (dir.path() / "daemon.log").string();
  dir.Write("qetest/log.properties",
            "log4cplus.rootLogger=INFO, F\n"
            "log4cplus.appender.F=log4cplus::FileAppender\n"
            "log4cplus.appender.F.File=" + logFile + "\n"
            "log4cplus.appender.F.ImmediateFlush=false\n"
            "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
            "log4cplus.appender.F.layout.ConversionPattern=%p, %c, %m%n\n");
  ScopedEnv path("QE_RESOURCE_PATH", dir.path().string());
  TestConfig config;
  config.ConfigureLogging("qetest/log.properties");
  for (int i = 0; i < 3; ++i) {
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance("qetest"), "record " << i);
    std::ifstream in(logFile);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("WARN, qetest, record " + std::to_string(i) + "\n"), std::string::npos) << content;
  }
}

// The program's appender in front of a destination: it keeps back the
// records whose message is `held`, and passes the others on.
class HoldingBack : public log4cplus::Appender {
 public:
  HoldingBack(log4cplus::SharedAppenderPtr destination, std::string held)
      : destination_(std::move(destination)), held_(std::move(held)) {
    setName(destination_->getName());
  }
  ~HoldingBack() override { destructorImpl(); }
  void close() override { destination_->close(); }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& record) override {
    if (record.getMessage() != held_) destination_->doAppend(record);
  }

 private:
  log4cplus::SharedAppenderPtr destination_;
  std::string held_;
};

// An operator's properties file with two files, one of them also named by
// a second logger: each file is behind the program's appender (one each,
// however many loggers name it), and so is the console used when the file
// is not found.
TEST_F(ConfigureLogging, EveryDestinationIsBehindTheProgramsAppender) {
  TempDir dir;
  const std::string first = (dir.path() / "first.log").string();
  const std::string second = (dir.path() / "second.log").string();
  std::string properties = "log4cplus.rootLogger=INFO, F, G\nlog4cplus.logger.qetest.child=INFO, G\n";
  for (const auto& [name, file] : {std::pair{"F", first}, std::pair{"G", second}}) {
    properties += std::string("log4cplus.appender.") + name + "=log4cplus::FileAppender\n" + "log4cplus.appender." +
                  name + ".File=" + file + "\n" + "log4cplus.appender." + name +
                  ".layout=log4cplus::PatternLayout\n" + "log4cplus.appender." + name +
                  ".layout.ConversionPattern=%p, %c, %m%n\n";
  }
  dir.Write("qetest/log.properties", properties);
  ScopedEnv path("QE_RESOURCE_PATH", dir.path().string());
  int wrapped = 0;
  pov::SetDestinationWrap([&](log4cplus::SharedAppenderPtr destination) {
    ++wrapped;
    return log4cplus::SharedAppenderPtr(new HoldingBack(std::move(destination), "held back"));
  });
  struct Unwrap {
    ~Unwrap() { pov::SetDestinationWrap({}); }
  } unwrap;
  TestConfig config;
  config.ConfigureLogging("qetest/log.properties");
  EXPECT_EQ(wrapped, 2);
  LOG4CPLUS_WARN(log4cplus::Logger::getInstance("qetest"), "held back");
  LOG4CPLUS_WARN(log4cplus::Logger::getInstance("qetest"), "another line");
  LOG4CPLUS_WARN(log4cplus::Logger::getInstance("qetest.child"), "held back");
  const auto read = [](const std::string& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(first), "WARN, qetest, another line\n");
  EXPECT_EQ(read(second), "WARN, qetest, another line\n");

  log4cplus::Logger::getRoot().removeAllAppenders();
  log4cplus::Logger::getInstance("qetest.child").removeAllAppenders();
  config.ConfigureLogging("no/such/log.properties");
  EXPECT_EQ(wrapped, 3);
  const auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
  ASSERT_EQ(appenders.size(), 1u);
  EXPECT_NE(dynamic_cast<HoldingBack*>(appenders.front().get()), nullptr) << "the console is behind it too";
}

TEST_F(ConfigureLogging, BadLevelWithoutPropertiesFileThrows) {
  TestConfig config;
  config.MergeConfig(kor::configng::TixConfigDocument::LoadFromString("cfg: {log_level: LOUD}"));
  EXPECT_EQ(ExpectPovError([&] { config.ConfigureLogging(""); }),
            "Invalid log level \"LOUD\" (TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF)");
}

// ---------------------------------------------------------------- validation

TEST(ValidateConfig, ListsEveryMissingOrNonScalarKey) {
  TestConfig config;
  EXPECT_NO_THROW(config.ValidateConfig({"cfg/modname", "cfg/estimate/period_ms"}));
  EXPECT_EQ(ExpectPovError([&] { config.ValidateConfig({"cfg/modname", "cfg/missing", "cfg/estimate", "cfg"}); }),
            "Invalid configuration: cfg/missing does not exist; cfg/estimate is not a scalar; cfg does not exist");
  pov::Config empty;
  EXPECT_EQ(ExpectPovError([&] { empty.ValidateConfig({"cfg/modname"}); }), "No configuration available.");
}

TEST(GetBoolParam, ReadsFlagsAndRefusesOtherTexts) {
  TestConfig config;
  config.AddParam<bool>("cfg/on", true);
  config.AddParam<std::string>("cfg/word", "maybe");
  EXPECT_FALSE(config.GetBoolParam("cfg/wuk_health_enabled"));
  EXPECT_TRUE(config.GetBoolParam("cfg/on"));
  EXPECT_EQ(ExpectPovError([&] { (void)config.GetBoolParam("cfg/word"); }),
            "Reading configuration parameter <cfg/word>: \"maybe\" is not a valid bool");
  EXPECT_EQ(ExpectPovError([&] { (void)config.GetBoolParam("cfg/none"); }),
            "Reading configuration parameter <cfg/none>: Configuration parameter cfg/none does not exists.");
}

TEST(GanConfig, CarriesTheModuleLoggerName) {
  const gan::app::Config config("trackest");
  EXPECT_EQ(config.GetLoggerName(), "trackest");
  EXPECT_FALSE(config.HasConfig());
}

// ---------------------------------------------------------------- concurrency

TEST(ConfigConcurrency, ReadersNeverSeeAHalfMergedDocument) {
  TempDir dir;
  const std::string one = dir.Write("one.yaml", "cfg: {estimate: {period_ms: 1}, modname: one, own: {a: 1, b: 1}}\n");
  const std::string two = dir.Write("two.yaml", "cfg: {estimate: {period_ms: 2}, modname: two, own: {a: 2, b: 2}}\n");
  const std::string bad = dir.Write("bad.yaml", "cfg: {estimate: {period_ms: oops}}\n");
  TestConfig config;
  config.LoadConfig(one);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const std::set<std::string> names{"one", "two"};
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          const int period = config.GetParam<int>("cfg/estimate/period_ms");
          const std::string name = config.GetParam<std::string>("cfg/modname");
          const double b = config.GetParam<double>("cfg/own/b");
          if ((period != 1 && period != 2) || names.count(name) == 0 || (b != 1.0 && b != 2.0)) {
            failures.fetch_add(1);
          }
          reads.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    config.LoadConfig(i % 2 == 0 ? two : one);
    if (i % 10 == 0) {
      config.AddParam<int>("cfg/extra/k" + std::to_string(i), i);
      EXPECT_THROW(config.LoadConfig(bad), pov::Exception);
    }
  }
  stop = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(config.GetParam<int>("cfg/extra/k290"), 290);
}

// ---------------------------------------------------------------- credentials

TEST(WithoutUserInfo, AddressesLoseTheirUserInformationOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opc.ps://user:secret@127.0.0.1:4840/", "opc.ps://127.0.0.1:4840/"},
      {"opc.ps://user@plc:4840/#4,MAIN.x;4,MAIN.y", "opc.ps://plc:4840/#4,MAIN.x;4,MAIN.y"},
      {"yrk.rr://a:b@[::1]:12081/path?q=1", "yrk.rr://[::1]:12081/path?q=1"},
      {"opc.ps://u:p@w@host/", "opc.ps://host/"},
      {"opc.ps://u:p@host", "opc.ps://host"},
      // Nothing to remove: no user information, or an "@" after the host.
      {"dds.ps:///track_sv", "dds.ps:///track_sv"},
      {"yrk.rr://127.0.0.1:12081/", "yrk.rr://127.0.0.1:12081/"},
      {"opc.ps://127.0.0.1:4840/#2,a@b", "opc.ps://127.0.0.1:4840/#2,a@b"},
      {"opc.ps://127.0.0.1:4840?x=a@b", "opc.ps://127.0.0.1:4840?x=a@b"},
      // Addresses inside a text, as a message quotes them.
      {"a b://u:p@h/", "a b://h/"},
      {" yrk.rr://u:pw@127.0.0.1:1/", " yrk.rr://127.0.0.1:1/"},
      {"at \"yrk.rr://u:pw@h:1\": missing", "at \"yrk.rr://h:1\": missing"},
      {"opc.ps://a@h/ and dds.ps:///x and yrk.rr://b:c@g:2/", "opc.ps://h/ and dds.ps:///x and yrk.rr://g:2/"},
      {"://u:p@h", "://h"},
      // No address.
      {"mail me@host", "mail me@host"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(pov::WithoutUserInfo(text), expected) << text;
  }
}

TEST(ParseOptions, DatabaseAddressWithUserInformationIsRefusedWithoutRepeatingIt) {
  ScopedEnv port("QE_REDIS_PORT", std::nullopt);
  {
    ScopedEnv host("QE_REDIS_HOST", std::nullopt);
    TestConfig config;
    Args args{"--rimo", "qeuser:Planted-Secret-17@127.0.0.1:6379"};
    const std::string text = ExpectPovError([&] { config.ParseOptions(args.argc(), args.argv()); });
    EXPECT_NE(text.find("--rimo expects HOST:PORT without user information"), std::string::npos) << text;
    EXPECT_NE(text.find("QE_REDIS_PASSWORD"), std::string::npos) << text;
    EXPECT_EQ(text.find("Planted-Secret-17"), std::string::npos) << text;
    EXPECT_EQ(text.find("qeuser"), std::string::npos) << text;
  }
  {
    ScopedEnv host("QE_REDIS_HOST", "qeuser:Planted-Secret-17@127.0.0.1");
    TestConfig config;
    Args args{};
    const std::string text = ExpectPovError([&] { config.ParseOptions(args.argc(), args.argv()); });
    EXPECT_NE(text.find("Invalid QE_REDIS_HOST"), std::string::npos) << text;
    EXPECT_EQ(text.find("Planted-Secret-17"), std::string::npos) << text;
    EXPECT_EQ(text.find("qeuser"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------- plausibility

// TestConfig with a second period, site values read as numbers from text and
// an axis limit, with the ranges a program declares for them.
class PlausibilityConfig : public TestConfig {
 public:
  PlausibilityConfig() {
    AddParam<int>("cfg/updaterimo/period_ms", 1000);
    AddParam<std::string>("cfg/site/info/latitude", "-0.429164");
    AddParam<std::string>("cfg/site/info/elevation", "3046");
    AddParam<std::string>("cfg/altaz/alt_upper_limit_op", "1.544616");
    AddParam<std::string>("cfg/req_endpoint", "yrk.rr://127.0.0.1:12081/");
    SetValueRange("cfg/site/info/latitude", -1.5707963267948966, 1.5707963267948966);
    SetValueRange("cfg/site/info/elevation", -1000.0, 10000.0);
    SetValueRange("cfg/altaz/alt_upper_limit_op", -std::numeric_limits<double>::max(),
                  std::numeric_limits<double>::max());
  }
};

// Values that cannot be right fail the load, from the command line and from
// a file alike, with the key and the value named; the document stays.
TEST(Plausibility, ValuesThatCannotBeRightFailTheLoad) {
  struct Case {
    std::string key;
    std::string value;
    std::string reason;  // the end of the message
  };
  const std::vector<Case> cases = {
      {"cfg/log_level", "GARBAGE", "is no log level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF)"},
      {"cfg/log_level", "", "is no log level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF)"},
      {"cfg/estimate/period_ms", "-5", "is negative (a period is 0 or more)"},
      {"cfg/updaterimo/period_ms", "-1", "is negative (a period is 0 or more)"},
      {"cfg/rimo_async_period", "-100", "is negative (a period is 0 or more)"},
      {"cfg/estimate/vel_err_threshold", "nan", "is not a finite number"},
      {"cfg/estimate/vel_err_threshold", "-inf", "is not a finite number"},
      {"cfg/estimate/vel_err_threshold", ".inf", "is not a finite number"},
      {"cfg/site/info/latitude", "nan", "is not a finite number"},
      {"cfg/site/info/latitude", "north", "is not a finite number"},
      {"cfg/site/info/latitude", "100", "is out of range (-1.5707963267948966 to 1.5707963267948966)"},
      {"cfg/site/info/latitude", "-1.5708", "is out of range (-1.5707963267948966 to 1.5707963267948966)"},
      {"cfg/site/info/elevation", "-1e30", "is out of range (-1000 to 10000)"},
      {"cfg/site/info/elevation", "inf", "is not a finite number"},
      {"cfg/altaz/alt_upper_limit_op", "nan", "is not a finite number"},
      {"cfg/req_endpoint", "yrk.rr://127.0.0.1:12085/ junk here",
       "is not a request/reply address: text after the address"},
      {"cfg/req_endpoint", "yrk.rr://127.0.0.1:12085/foo/bar",
       "is not a request/reply address: a request/reply address has no path, query or fragment (expected "
       "yrk.rr://HOST:PORT/)"},
      {"cfg/req_endpoint", "yrk.rr://127.0.0.1:12085/?x=1",
       "is not a request/reply address: a request/reply address has no path, query or fragment (expected "
       "yrk.rr://HOST:PORT/)"},
      {"cfg/req_endpoint", "yrk.rr://127.0.0.1:12085 /", "is not a request/reply address: text after the address"},
      {"cfg/req_endpoint", "tcp://127.0.0.1:12085/", "is not a request/reply address: expected yrk.rr://HOST:PORT/"},
      {"cfg/req_endpoint", "yrk.rr://127.0.0.1/", "is not a request/reply address: missing port"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    const std::string named = "Invalid value of " + c.key + ": \"" + c.value + "\" " + c.reason;
    {
      PlausibilityConfig config;
      const std::string before = Yaml(config);
      Args args{"-s", c.key + "=" + c.value};
      ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
      const std::string text = ExpectPovError([&] { config.ApplyCmdLineOptions(); });
      EXPECT_NE(text.find("Invalid command line: "), std::string::npos) << text;
      EXPECT_NE(text.find(named), std::string::npos) << text;
      EXPECT_EQ(Yaml(config), before);
    }
    {
      PlausibilityConfig config;
      const std::string before = Yaml(config);
      const auto slash = c.key.find('/', 4);
      std::string yaml;
      if (slash == std::string::npos) {
        yaml = "cfg:\n  " + c.key.substr(4) + ": \"" + c.value + "\"\n";
      } else {
        // Nested keys as a flow path: cfg: {a: {b: ...}}.
        std::string inner = "\"" + c.value + "\"";
        std::string rest = c.key.substr(4);
        std::vector<std::string> parts;
        for (std::size_t at; (at = rest.find('/')) != std::string::npos; rest = rest.substr(at + 1)) {
          parts.push_back(rest.substr(0, at));
        }
        parts.push_back(rest);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) inner = "{" + *it + ": " + inner + "}";
        yaml = "cfg: " + inner + "\n";
      }
      const std::string file = dir.Write("implausible.yaml", yaml);
      const std::string text = ExpectPovError([&] { config.LoadConfig(file); });
      EXPECT_NE(text.find("Configuration file " + file + ": "), std::string::npos) << text;
      EXPECT_NE(text.find(named), std::string::npos) << text;
      EXPECT_EQ(Yaml(config), before);
    }
  }
}

TEST(Plausibility, SoundEdgeValuesAreTaken) {
  PlausibilityConfig config;
  Args args{"-s", "cfg/estimate/period_ms=0",  // no pause
            "-s", "cfg/updaterimo/period_ms=0",
            "-s", "cfg/log_level=debug",
            "-s", "cfg/site/info/latitude=-1.5707963267948966",
            "-s", "cfg/site/info/elevation=-400",
            "-s", "cfg/estimate/vel_err_threshold=0",
            "-s", "cfg/req_endpoint=yrk.rr://localhost:12085"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  ASSERT_NO_THROW(config.ApplyCmdLineOptions());
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 0);
  EXPECT_EQ(config.GetParam<std::string>("cfg/site/info/latitude"), "-1.5707963267948966");
}

// A file that names keys the program does not know, or a key twice, loads
// with a WARN naming them (a newer file may carry more keys); the last of
// two equal keys holds. Unknown keys from the command line are named too.
TEST(Plausibility, UnknownAndRepeatedKeysAreWarnings) {
  TempDir dir;
  const std::string file = dir.Write("extra.yaml",
                                     "cfg:\n"
                                     "  modname: first\n"
                                     "  colour: red\n"
                                     "  estimate:\n"
                                     "    period_ms: 5\n"
                                     "    shape: round\n"
                                     "  modname: second\n");
  PlausibilityConfig config;
  LogCapture capture("qetest", log4cplus::WARN_LOG_LEVEL);
  Args args{"-s", "cfg/no_such_key=1"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  ASSERT_NO_THROW(config.LoadConfig(file));
  EXPECT_EQ(config.GetParam<std::string>("cfg/modname"), "second");
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 5);
  const auto warnings = capture.Messages(log4cplus::WARN_LOG_LEVEL);
  const std::vector<std::string> expected = {
      "Command line (-s): unknown key cfg/no_such_key (not a parameter of this program)",
      "Configuration file " + file + ":3:11: unknown key cfg/colour (not a parameter of this program)",
      "Configuration file " + file + ":6:12: unknown key cfg/estimate/shape (not a parameter of this program)",
      "Configuration file " + file + ":7:12: key cfg/modname is given more than once (first at " + file +
          ":2:12); the last one is used",
  };
  EXPECT_EQ(warnings, expected);
}

// A request address is taken whole or not at all. An unclosed quote in a
// file takes the keys after it into the address: refused, naming the key.
// An address with user information is refused without repeating it.
TEST(Plausibility, ARequestAddressIsTakenWholeOrRefused) {
  TempDir dir;
  {
    PlausibilityConfig config;
    const std::string before = Yaml(config);
    const std::string file = dir.Write("unclosed.yaml",
                                       "cfg:\n"
                                       "  req_endpoint: \"yrk.rr://127.0.0.1:12085/\n"
                                       "  modname: qetest\n"
                                       "  log_level: DEBUG\"\n");
    const std::string text = ExpectPovError([&] { config.LoadConfig(file); });
    EXPECT_NE(text.find("Configuration file " + file +
                        ": Invalid value of cfg/req_endpoint: \"yrk.rr://127.0.0.1:12085/ modname: qetest "
                        "log_level: DEBUG\" is not a request/reply address: text after the address"),
              std::string::npos)
        << text;
    EXPECT_EQ(Yaml(config), before);
  }
  for (const std::string where : {"-s", "file"}) {
    SCOPED_TRACE(where);
    PlausibilityConfig config;
    const std::string address = "yrk.rr://qeuser:Planted-Secret-17@127.0.0.1:12094/";
    std::string text;
    if (where == "-s") {
      Args args{"-s", "cfg/req_endpoint=" + address};
      ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
      text = ExpectPovError([&] { config.ApplyCmdLineOptions(); });
    } else {
      const std::string file = dir.Write("userinfo.yaml", "cfg:\n  req_endpoint: " + address + "\n");
      text = ExpectPovError([&] { config.LoadConfig(file); });
    }
    EXPECT_NE(text.find("Invalid value of cfg/req_endpoint: \"yrk.rr://127.0.0.1:12094/\" is not a request/reply "
                        "address: user information is not allowed"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Planted-Secret-17"), std::string::npos) << text;
    EXPECT_EQ(text.find("qeuser"), std::string::npos) << text;
  }
}

// A key written in the command-line form inside a file ("estimate/period_ms"
// as one name) reaches no parameter: it is named in a WARN like any unknown
// key, and the parameter keeps its value.
TEST(Plausibility, KeysInTheCommandLineFormInAFileAreWarnings) {
  TempDir dir;
  const std::string file = dir.Write("slashed.yaml",
                                     "cfg:\n"
                                     "  estimate/period_ms: 200\n"
                                     "  estimate:\n"
                                     "    vel_err_threshold: 1e-05\n"
                                     "    vux/loop_period_ms: 5\n"
                                     "  site/info: {latitude: 0.1}\n");
  PlausibilityConfig config;
  LogCapture capture("qetest", log4cplus::WARN_LOG_LEVEL);
  ASSERT_NO_THROW(config.LoadConfig(file));
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 1000);
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/vel_err_threshold"), 1e-05);
  EXPECT_EQ(config.GetParam<std::string>("cfg/site/info/latitude"), "-0.429164");
  const std::string hint =
      " (not a parameter of this program; in the file, write each part of a key on a line of its own)";
  const std::vector<std::string> expected = {
      "Configuration file " + file + ":2:23: unknown key \"estimate/period_ms\" in cfg" + hint,
      "Configuration file " + file + ":5:25: unknown key \"vux/loop_period_ms\" in cfg/estimate" + hint,
      "Configuration file " + file + ":6:14: unknown key \"site/info\" in cfg" + hint,
  };
  EXPECT_EQ(capture.Messages(log4cplus::WARN_LOG_LEVEL), expected);
}

// Keys and names from the command line or a file reach the WARN lines
// escaped: a newline in them cannot start a line of its own.
TEST(Plausibility, OutsideTextInWarningsIsEscaped) {
  TempDir dir;
  const std::string forged = "2030-01-01T00:00:00.000+0000, FATAL, qetest, FORGED";
  const std::string file = dir.Write("forged.yaml", "cfg:\n  \"colour\\n" + forged + "\": red\n");
  PlausibilityConfig config;
  LogCapture capture("qetest", log4cplus::WARN_LOG_LEVEL);
  Args args{"-s", "cfg/no_such_key\n" + forged + "=1"};
  ASSERT_TRUE(config.ParseOptions(args.argc(), args.argv()));
  ASSERT_NO_THROW(config.LoadConfig(file));
  const std::vector<std::string> expected = {
      "Command line (-s): unknown key cfg/no_such_key\\n" + forged + " (not a parameter of this program)",
      "Configuration file " + file + ":2:" + std::to_string(15 + forged.size()) + ": unknown key cfg/colour\\n" +
          forged + " (not a parameter of this program)",
  };
  EXPECT_EQ(capture.Messages(log4cplus::WARN_LOG_LEVEL), expected);
}

// A file that fails to load is named with the position of the fault; no
// piece of what it holds reaches the error (the name may be any file's).
TEST(LoadConfig, ErrorsNameThePositionNotTheContent) {
  struct Case {
    std::string content;
    std::string position;
  };
  const std::vector<Case> cases = {
      {"Xyzzy-Line-Content: 1\n", ":1: unexpected top-level entry"},
      {"cfg: {modname: x}\nXyzzy-Line-Content: 2\n", ":2: unexpected top-level entry"},
      {"Xyzzy-Line-Content\n", ":1:1"},
      {"root:x:0:0:Xyzzy-Line-Content:/root:/bin/bash\ndaemon:x:1:1::/:/bin/sh\n", ":1:1"},
      {"cfg:\n  modname: \"\\qXyzzy-Line-Content\"\n", ":2:"},
      {"cfg: *Xyzzy-Line-Content\n", ":1:"},
      {"cfg: [Xyzzy-Line-Content\n", ":"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TestConfig config;
    const std::string file = dir.Write("any.conf", c.content);
    const std::string text = ExpectPovError([&] { config.LoadConfig(file); });
    EXPECT_NE(text.find(file + c.position), std::string::npos) << text;
    EXPECT_EQ(text.find("Xyzzy"), std::string::npos) << text;
  }
}

}  // namespace
