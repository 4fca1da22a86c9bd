// Typed parameter access: registration and reading back, the error texts
// and records of every failure, key splitting, the shared keys of two
// programs and the stored forms of numbers.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <locale>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>
#include <log4cplus/initializer.h>

#include <gan/app/constants.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <kor/configng/TixConfigDocument.hpp>
#include <pov/Config.hpp>
#include <pov/Exception.hpp>
#include <pov/programDefaults.hpp>

#include <qe/testsupport/logCapture.hpp>

namespace qe::trackest {
// Defines the program's default constants for this module, process name and port in the enclosing
// namespace, so that Defaults() below and the shared-key test can read them.
QE_PROGRAM_DEFAULTS("trackest", "qeTrackEst", "12081");
// Packs the constants defined just above into the shared defaults that RegisterSharedKeys takes.
gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
}  // namespace qe::trackest
namespace qe::m5posest {
QE_PROGRAM_DEFAULTS("m5posest", "qeM5PosEst", "12082");
gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
}  // namespace qe::m5posest

namespace {

using qe::testsupport::LogCapture;

// Logging stays initialized for the whole test program.
log4cplus::Initializer logging;
// The comma expression runs SilenceRootLogger once during static initialization and yields true to
// initialize the constant; it runs after the initializer above because both are defined in order
// in one translation unit.
const bool silenced = (qe::testsupport::SilenceRootLogger(), true);

// Conversion errors name the target type as the demangler prints it, so the expected texts are
// built from this name rather than from a literal.
const std::string kStringType = boost::core::demangle(typeid(std::string).name());

// Runs `call`, expecting a pov::Exception; returns it.
pov::Exception ExpectPovException(const std::function<void()>& call) {
  try {
    call();
  } catch (const pov::Exception& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type, text: " << e.what();
    return pov::Exception(e.what());
  }
  // A call that does not throw is a failure, and the returned exception has empty text.
  ADD_FAILURE() << "no exception";
  return pov::Exception("");
}

// Each test gets a fresh Config holding the shared keys with the track estimator's defaults, five
// program keys and a merged document.
class ParamAccess : public ::testing::Test {
 protected:
  ParamAccess() {
    gan::frame::RegisterSharedKeys(config, qe::trackest::Defaults());
    config.AddParam<std::string>("cfg/pub/endpoint/track_sv", "dds.ps:///track_sv");
    config.AddParam<int>("cfg/estimate/period_ms", 1000);
    config.AddParam<double>("cfg/estimate/pos_err_threshold", 5e-05);
    config.AddParam<double>("cfg/estimate/vel_err_threshold", 5e-06);
    // Stored as text so that reading it as int gives the out-of-range case: 3000000000 is larger
    // than the int maximum of 2147483647.
    config.AddParam<std::string>("cfg/big", "3000000000");
    // The merged YAML adds a three-element sequence and a binary node under "cfg", alongside the
    // registered keys.
    config.MergeConfig(kor::configng::TixConfigDocument::LoadFromString(
        "cfg:\n  list: [a, b, c]\n  blob: !!binary aGVsbG8gd29ybGQ=\n"));
  }

  pov::Config config;
};

// Without any document, every key fails with the same text before the key is looked at, even a
// one-part or empty key, and the text is not wrapped with the key.
TEST(ParamAccessNoDocument, EveryReadFailsUnwrapped) {
  const pov::Config config;
  for (const std::string key : {"cfg/modname", "cfg", ""}) {
    LogCapture capture("pov");
    const auto e = ExpectPovException([&] { (void)config.GetParam<std::string>(key); });
    EXPECT_STREQ(e.what(), "No configuration available.") << key;
    EXPECT_EQ(e.GetFunctionName(), "GetParam");
    // The recorded file is the header's base name, not its path.
    EXPECT_EQ(e.GetFileName(), "config.hpp");
    // Each failing read logs exactly one error record.
    EXPECT_EQ(capture.Messages(log4cplus::ERROR_LOG_LEVEL),
              std::vector<std::string>{"No configuration available."});
  }
}

TEST_F(ParamAccess, ReadsBackWhatWasRegistered) {
  EXPECT_EQ(config.GetParam<std::string>("cfg/pub/endpoint/track_sv"), "dds.ps:///track_sv");
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 1000);
  // An int leaf can also be read as text, which gives its decimal form.
  EXPECT_EQ(config.GetParam<std::string>("cfg/estimate/period_ms"), "1000");
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/pos_err_threshold"), 5e-05);
  // Indexes in brackets count from zero, so [1] is the second element of [a, b, c].
  EXPECT_EQ(config.GetParam<std::string>("cfg/list[1]"), "b");
  // A binary node read as text gives its content bytes.
  EXPECT_EQ(config.GetParam<std::string>("cfg/blob"), "hello world");
}

TEST_F(ParamAccess, EntryRecordsNameTheHeaderFunctionAndLine) {
  LogCapture capture("pov");
  (void)config.GetParam<int>("cfg/estimate/period_ms");
  config.AddParam<int>("cfg/estimate/period_ms", 500);
  const auto traces = capture.Messages(log4cplus::TRACE_LOG_LEVEL);
  // Exactly one trace record per call: the read and the re-registration of an existing key each
  // log one entry record, and nothing else traces.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_TRUE(std::regex_match(traces[0], std::regex("config\\.hpp GetParam [0-9]+"))) << traces[0];
  EXPECT_TRUE(std::regex_match(traces[1], std::regex("config\\.hpp AddParam [0-9]+"))) << traces[1];
  EXPECT_TRUE(capture.Messages(log4cplus::ERROR_LOG_LEVEL).empty());
}

// One failing read: the key, the typed read to run, and the cause text expected after the prefix.
struct ReadFailure {
  const char* behaviour;
  std::string key;
  std::function<void(const pov::Config&, const std::string&)> read;
  std::string cause;            // the text after the wrapping prefix
  bool specificRecord = false;  // the cause is logged on its own first
};

// The helpers drop the read value; only the exception matters.
const auto readInt = [](const pov::Config& c, const std::string& k) { (void)c.GetParam<int>(k); };
const auto readDouble = [](const pov::Config& c, const std::string& k) { (void)c.GetParam<double>(k); };
const auto readText = [](const pov::Config& c, const std::string& k) { (void)c.GetParam<std::string>(k); };

// A failing read throws "Reading configuration parameter <key>: cause". For key-structure and
// missing-member failures the cause is first logged on its own, so two error records appear; the
// others log only the wrapped text. For example, "cfg/log_level" holds "INFO" from the shared
// defaults, which no int conversion accepts.
TEST_F(ParamAccess, ReadFailuresAreWrappedWithTheKey) {
  const std::vector<ReadFailure> cases = {
      {"one-part key", "cfg", readText, "Key cfg has no root/leaf node(s).", true},
      {"empty key", "", readInt, "Key  has no root/leaf node(s).", true},
      {"missing member", "cfg/estimate/missing", readInt, "Configuration parameter cfg/estimate/missing does not exists.",
       true},
      {"unknown top-level entry", "other/x", readText, "Instance other not defined"},
      {"scalar in the middle", "cfg/modname/x", readText, "Member existence by name is supported only on MAP nodes"},
      {"index out of range", "cfg/list[3]", readText, "Element with index 3 not defined in node cfg/list"},
      {"index on a map", "cfg/estimate[0]", readText, "Member access by index not supported on non sequence nodes"},
      {"leaf is a map", "cfg/estimate", readText,
       "Data type conversion to " + kStringType + " for node cfg/estimate failed, reason: disallowed by converter"},
      {"text is no int", "cfg/log_level", readInt,
       "Data type conversion to int for node cfg/log_level failed, reason: \"INFO\" is not a valid int"},
      {"int out of range", "cfg/big", readInt,
       "Data type conversion to int for node cfg/big failed, reason: \"3000000000\" is out of range for int"},
      {"text is no double", "cfg/modname", readDouble,
       "Data type conversion to double for node cfg/modname failed, reason: \"trackest\" is not a valid double"},
      {"bool is no int", "cfg/wuk_health_enabled", readInt,
       "Data type conversion to int for node cfg/wuk_health_enabled failed, reason: \"false\" is not a valid int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    LogCapture capture("pov");
    const auto e = ExpectPovException([&] { c.read(config, c.key); });
    const std::string wrapped = "Reading configuration parameter <" + c.key + ">: " + c.cause;
    EXPECT_EQ(e.what(), wrapped);
    EXPECT_EQ(e.GetFunctionName(), "GetParam");
    std::vector<std::string> expected;
    // The order of the records is checked: the specific cause comes first, then the wrapped text.
    if (c.specificRecord) {
      expected.push_back(c.cause);
    }
    expected.push_back(wrapped);
    EXPECT_EQ(capture.Messages(log4cplus::ERROR_LOG_LEVEL), expected);
  }
}

// Registration refuses a key with fewer than two parts and throws the bare cause, with no adding
// prefix.
TEST(ParamAccessRegistration, KeyWithoutLeafIsRefusedUnwrapped) {
  pov::Config config;
  for (const std::string key : {"cfg", ""}) {
    LogCapture capture("pov");
    const auto e = ExpectPovException([&] { config.AddParam<int>(key, 1); });
    const std::string text = "Key " + key + " has no root/leaf node(s).";
    EXPECT_EQ(e.what(), text);
    EXPECT_EQ(e.GetFunctionName(), "AddParam");
    EXPECT_EQ(capture.Messages(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{text});
  }
  // Refused registrations leave the Config with no document at all.
  EXPECT_FALSE(config.HasConfig());
}

// Registering "cfg/x" again with another type logs a "Config. issue: " record naming the key, then
// the adding error, and throws, yet the new double value is stored.
TEST(ParamAccessRegistration, AnIssueKeepsTheKeyAndRefusesEveryLaterRegistration) {
  pov::Config config;
  config.AddParam<int>("cfg/x", 1);
  {
    LogCapture capture("pov");
    const auto e = ExpectPovException([&] { config.AddParam<double>("cfg/x", 1.5); });
    EXPECT_STREQ(e.what(), "Error/warning while adding key cfg/x");
    const auto errors = capture.Messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Config. issue: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("cfg/x"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], "Error/warning while adding key cfg/x");
  }
  EXPECT_EQ(config.GetParam<double>("cfg/x"), 1.5);

  // After one issue, a later registration of a new key also throws the adding error, and its value
  // is still stored and readable.
  const auto later = ExpectPovException([&] { config.AddParam<int>("cfg/y", 2); });
  EXPECT_STREQ(later.what(), "Error/warning while adding key cfg/y");
  EXPECT_EQ(config.GetParam<int>("cfg/y"), 2);
}

// A leaf under an existing scalar is reported through the same adding error.
TEST(ParamAccessRegistration, AMapOverAScalarIsRefused) {
  pov::Config config;
  config.AddParam<std::string>("cfg/modname", "trackest");
  const auto e = ExpectPovException([&] { config.AddParam<int>("cfg/modname/x", 1); });
  EXPECT_STREQ(e.what(), "Error/warning while adding key cfg/modname/x");
}

// Re-registering with the same type raises no issue; the later value wins.
TEST(ParamAccessRegistration, SameTypeAgainReplacesTheValue) {
  pov::Config config;
  config.AddParam<int>("cfg/estimate/period_ms", 1000);
  config.AddParam<int>("cfg/estimate/period_ms", 250);
  EXPECT_EQ(config.GetParam<int>("cfg/estimate/period_ms"), 250);
}

// Keys are split on every "/" with empty parts kept: "cfg/a/" is cfg, a, ""; "cfg//b" is cfg, "",
// b; "/lead" is "", lead.
TEST(ParamAccessRegistration, EmptyPartsAreOrdinaryNames) {
  pov::Config config;
  config.AddParam<std::string>("cfg/a/", "trailing");
  config.AddParam<int>("cfg//b", 7);
  config.AddParam<std::string>("/lead", "leading");
  EXPECT_EQ(config.GetParam<std::string>("cfg/a/"), "trailing");
  EXPECT_EQ(config.GetParam<int>("cfg//b"), 7);
  EXPECT_EQ(config.GetParam<std::string>("/lead"), "leading");

  const auto document = config.GetConfigCopy();
  ASSERT_TRUE(document);
  const auto& cfg = document->Instances()["cfg"];
  EXPECT_TRUE(cfg.HasMember(""));
  EXPECT_TRUE(cfg[""].HasMember("b"));
  EXPECT_TRUE(cfg["a"].HasMember(""));
  // The leading slash makes an empty-named top-level instance beside "cfg".
  EXPECT_TRUE(document->Instances().HasMember(""));

  // "cfg/a" is the map that holds the empty-named leaf.
  const auto e = ExpectPovException([&] { (void)config.GetParam<std::string>("cfg/a"); });
  // A map cannot be converted to text, so reading the parent of the empty-named leaf fails like
  // any map leaf.
  EXPECT_EQ(e.what(), "Reading configuration parameter <cfg/a>: Data type conversion to " + kStringType +
                          " for node cfg/a failed, reason: disallowed by converter");
}

// The expected per-program values; the endpoint carries each program's port.
struct ProgramCase {
  const char* program;
  gan::frame::SharedDefaults defaults;
  std::string module;
  std::string procname;
  std::string endpoint;
};

// Thirteen keys: the ten of gan::app::KEYS_CONFIG followed by three more, registered with the
// values each program's defaults give.
TEST(ParamAccessSharedKeys, ThirteenKeysWithEachProgramsDefaults) {
  const std::vector<ProgramCase> programs = {
      {"track estimator", qe::trackest::Defaults(), "trackest", "qeTrackEst",
       "yrk.rr://127.0.0.1:12081/"},
      {"M5 position estimator", qe::m5posest::Defaults(), "m5posest", "qeM5PosEst",
       "yrk.rr://127.0.0.1:12082/"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    pov::Config config;
    LogCapture capture("pov");
    gan::frame::RegisterSharedKeys(config, p.defaults);
    // Registering the shared keys into an empty Config logs no error.
    EXPECT_TRUE(capture.Messages(log4cplus::ERROR_LOG_LEVEL).empty());

    EXPECT_EQ(config.GetParam<std::string>("cfg/version"), "0.4.0-pre1");
    EXPECT_EQ(config.GetParam<std::string>("cfg/modname"), p.module);
    EXPECT_EQ(config.GetParam<std::string>("cfg/procname"), p.procname);
    EXPECT_EQ(config.GetParam<std::string>("cfg/filename"), "");
    EXPECT_EQ(config.GetParam<std::string>("cfg/log_level"), "INFO");
    EXPECT_EQ(config.GetParam<std::string>("cfg/log_properties"), p.module + "/log.properties");
    EXPECT_EQ(config.GetParam<std::string>("cfg/sm_scxml"), "gan/sm.xml");
    EXPECT_EQ(config.GetParam<std::string>("cfg/sm_scxml_append"), p.module + "/sm.xml");
    EXPECT_EQ(config.GetParam<std::string>("cfg/req_endpoint"), p.endpoint);
    EXPECT_EQ(config.GetParam<std::string>("cfg/rimo_uri_prefix"), "tix.rimo:/kor/gan/");
    EXPECT_EQ(config.GetParam<int>("cfg/rimo_conn_timeout"), 2);
    EXPECT_EQ(config.GetParam<int>("cfg/rimo_async_period"), 1000);
    EXPECT_EQ(config.GetParam<std::string>("cfg/wuk_health_enabled"), "false");

    // Registered in order, each as a leaf of "cfg" with the registered type.
    const auto document = config.GetConfigCopy();
    ASSERT_TRUE(document);
    // All thirteen keys sit in the single top-level instance "cfg".
    ASSERT_EQ(document->Instances().GetNames(), std::vector<std::string>{"cfg"});
    std::vector<std::string> keys;
    for (const auto& member : document->Instances()["cfg"].Members()) {
      keys.push_back("cfg/" + member.first);
    }
    // The members must appear in registration order: the ten listed keys, then timeout, async
    // period and health flag.
    std::vector<std::string> expected(gan::app::KEYS_CONFIG);
    expected.insert(expected.end(), {gan::app::KEY_CONFIG_RIMO_CONN_TIMEOUT, gan::app::KEY_CONFIG_RIMO_ASYNC_PERIOD,
                                     gan::app::KEY_CONFIG_WUK_HEALTH_ENABLED});
    EXPECT_EQ(keys, expected);
    const auto& cfg = document->Instances()["cfg"];
    EXPECT_EQ(cfg["modname"].GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_STRING);
    EXPECT_EQ(cfg["rimo_conn_timeout"].GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_INT32);
    // The health flag is stored as a boolean even though it reads back as the text "false" above.
    EXPECT_EQ(cfg["wuk_health_enabled"].GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_BOOLEAN);
    // Validation of the ten listed keys passes on the registered defaults.
    EXPECT_NO_THROW(config.ValidateConfig(gan::app::KEYS_CONFIG));
  }
}

// A bool registration stores the given value under the given key, shown by its text form.
TEST(ParamAccessSharedKeys, BoolRegistrationHonoursKeyAndValue) {
  pov::Config config;
  config.AddParam<bool>(gan::app::KEY_CONFIG_WUK_HEALTH_ENABLED, false);
  config.AddParam<bool>("cfg/other_flag", true);
  EXPECT_EQ(config.GetParam<std::string>("cfg/wuk_health_enabled"), "false");
  EXPECT_EQ(config.GetParam<std::string>("cfg/other_flag"), "true");
}

// A locale that writes "1,5" and groups thousands: nothing of the stored
// forms may depend on it.
struct CommaNumpunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Grouping "\3" splits digits in threes, so 3000000 would print as "3.000.000" if stored forms
  // followed the global locale.
  std::string do_grouping() const override { return "\3"; }
};

TEST(ParamAccessNumbers, StoredFormsAreExactAndLocaleFree) {
  // Swaps in the comma locale globally and keeps the previous one for restoring at the end; only
  // non-fatal checks come in between, so the restore is reached.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
  pov::Config config;
  config.AddParam<double>("cfg/estimate/vel_err_threshold", 5e-06);
  config.AddParam<double>("cfg/estimate/pos_err_threshold", 5e-05);
  config.AddParam<double>("cfg/x", 1.544616);
  config.AddParam<std::string>("cfg/text_number", "1.544616");
  config.AddParam<int>("cfg/min", std::numeric_limits<int>::min());
  config.AddParam<int>("cfg/thousands", 3000000);
  config.AddParam<double>("cfg/third", 1.0 / 3.0);
  // Small doubles keep their exponent form: 5e-06, not a fixed-point expansion.
  EXPECT_EQ(config.GetParam<std::string>("cfg/estimate/vel_err_threshold"), "5e-06");
  EXPECT_EQ(config.GetParam<double>("cfg/estimate/vel_err_threshold"), 5e-06);
  EXPECT_EQ(config.GetParam<std::string>("cfg/estimate/pos_err_threshold"), "5e-05");
  EXPECT_EQ(config.GetParam<std::string>("cfg/x"), "1.544616");
  EXPECT_EQ(config.GetParam<double>("cfg/x"), 1.544616);
  // Text with a '.' is parsed as a double even though the global locale's decimal point is ','.
  EXPECT_EQ(config.GetParam<double>("cfg/text_number"), 1.544616);
  // The most negative int survives the round trip through its stored form.
  EXPECT_EQ(config.GetParam<int>("cfg/min"), std::numeric_limits<int>::min());
  EXPECT_EQ(config.GetParam<std::string>("cfg/thousands"), "3000000");
  // 1.0 / 3.0 reads back equal, so the stored form keeps enough digits to round-trip a double
  // exactly.
  EXPECT_EQ(config.GetParam<double>("cfg/third"), 1.0 / 3.0);
  // Restores the locale so later tests see the previous global one.
  std::locale::global(saved);
}

}  // namespace
