// Command lines of the trajectory players: every refused argument gives its
// message and exit status 1 before any segment is touched.
#include "tools_test_util.h"

namespace qe::toolstest {
namespace {

// One refused command line: name becomes the test's name, args follow the program name, and
// message must be the whole first line of standard error, since the test compares all of standard
// error.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // first line on standard error
};

class MotionmockOption : public ::testing::TestWithParam<OptionCase> {};

// Each case starts its own motionmock. It expects exit status 1, nothing on standard output, and
// standard error holding exactly two lines: the message, then the help hint. Most cases end with
// the file argument "f", so the option under test is the only thing wrong with the command line.
TEST_P(MotionmockOption, IsRefusedWithItsMessage) {
  std::vector<std::string> args = {"motionmock"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Process p(args);
  ASSERT_TRUE(p.waitExit());
  EXPECT_EQ(1, p.exitStatus());
  EXPECT_EQ(GetParam().message + "\nTry 'motionmock --help' for more information.\n", p.err());
  EXPECT_EQ("", p.out());
}

// Pastes adjacent string literals, so both arguments must be literals: INVALID("-p", "100") gives
// "Command Line Error Option Argument invalid: -p 100".
#define INVALID(opt, arg) "Command Line Error Option Argument invalid: " opt " " arg

// Most cases sit just past a bound. -c 2147483648 is one above the largest 32-bit int, 2147483647.
// -l 9223372037 seconds is 9.223372037e18 ns, above the int64 maximum of 9223372036854775807. The
// -b/-v pairs are refused only in combination, and in both pairs the message names the option
// given second. The last lambda names each test from OptionCase::name, so names must be unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Arguments, MotionmockOption,
    ::testing::Values(
        OptionCase{"core_above_int", {"-c", "2147483648", "f"}, INVALID("-c", "2147483648")},
        OptionCase{"core_below_int", {"-c", "-2147483649", "f"}, INVALID("-c", "-2147483649")},
        OptionCase{"priority_above_99", {"-p", "100", "f"}, INVALID("-p", "100")},
        OptionCase{"priority_negative", {"--priority", "-1", "f"}, INVALID("--priority", "-1")},
        OptionCase{"priority_octal", {"-p", "08", "f"}, INVALID("-p", "08")},
        OptionCase{"priority_not_a_number", {"-p", "9x", "f"}, INVALID("-p", "9x")},
        OptionCase{"lead_negative", {"-l", "-1", "f"}, INVALID("-l", "-1")},
        OptionCase{"lead_beyond_int64_ns", {"-l", "9223372037", "f"}, INVALID("-l", "9223372037")},
        OptionCase{"jitter_negative", {"--jitter", "-0.5", "f"}, INVALID("--jitter", "-0.5")},
        OptionCase{"truncjitter_zero", {"-t", "0", "f"}, INVALID("-t", "0")},
        OptionCase{"truncjitter_negative", {"-t", "-1.0", "f"}, INVALID("-t", "-1.0")},
        OptionCase{"start_zero", {"-s", "0", "f"}, INVALID("-s", "0")},
        OptionCase{"start_beyond_int64_ns", {"-s", "9223372037", "f"}, INVALID("-s", "9223372037")},
        OptionCase{"now_zero", {"-n", "0", "f"}, INVALID("-n", "0")},
        OptionCase{"go_negative", {"-g", "-1", "f"}, INVALID("-g", "-1")},
        OptionCase{"duration_negative", {"-d", "-0.1", "f"}, INVALID("-d", "-0.1")},
        OptionCase{"velocity_zero", {"-v", "0", "f"}, INVALID("-v", "0")},
        OptionCase{"velocity_negative", {"-v", "-1", "f"}, INVALID("-v", "-1")},
        OptionCase{"velocity_nan", {"-v", "nan", "f"}, INVALID("-v", "nan")},
        OptionCase{"velocity_below_buscycle_range",
                   {"-b", "1e9", "-v", "1e-2", "f"},
                   INVALID("-v", "1e-2")},
        OptionCase{"buscycle_negative", {"-b", "-1", "f"}, INVALID("-b", "-1")},
        OptionCase{"buscycle_denormal", {"-b", "5e-324", "f"}, INVALID("-b", "5e-324")},
        OptionCase{"buscycle_above_velocity_range",
                   {"-v", "1", "-b", "9.3e9", "f"},
                   INVALID("-b", "9.3e9")},
        OptionCase{"maxcylesuspend_zero", {"-m", "0", "f"}, INVALID("-m", "0")},
        OptionCase{
            "maxcylesuspend_above_u32", {"-m", "4294967296", "f"}, INVALID("-m", "4294967296")},
        OptionCase{"repeat_negative", {"-r", "-1", "f"}, INVALID("-r", "-1")},
        OptionCase{
            "repeat_above_u32", {"--repeat", "4294967296", "f"}, INVALID("--repeat", "4294967296")},
        OptionCase{"unknown_option", {"-x", "f"}, "Command Line Error Unknown Option: -x"},
        OptionCase{
            "unknown_long_option", {"--fast", "f"}, "Command Line Error Unknown Option: --fast"},
        OptionCase{
            "missing_argument", {"f", "-p"}, "Command Line Error Option Argument missing: -p"},
        OptionCase{"no_input_file", {"-p", "0"}, "Command Line Error No input file"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// Unlike trajcmd, motionmock writes its usage to standard error and ends with status 0.
TEST(MotionmockHelp, PrintsTheUsageTextAndExitsZero) {
  Process p({"motionmock", "--help"});
  ASSERT_TRUE(p.waitExit());
  EXPECT_EQ(0, p.exitStatus());
  // The continuation lines start with seven spaces (the width of "Usage: ") plus this pad, so
  // their options line up under those after "motionmock ".
  const std::string pad(10, ' ');  // "motionmock" is ten characters long
  const std::string expected =
      "Usage: motionmock [-h|--help]\n"
      "       motionmock [-c|--core coreOfs] [-p|--priority prio]\n"
      "       " +
      pad +
      " [-l|--lead seconds] [-j|--jitter seconds] [-t|--truncjitter seconds]\n"
      "       " +
      pad +
      " [-s|--start seconds] [-n|--now seconds]\n"
      "       " +
      pad +
      " [-g|--go seconds] [-d|--duration seconds] [-v|--velocity factor]\n"
      "       " +
      pad +
      " [-b|--buscyclesim seconds] [-m|--maxcylesuspend cnt]\n"
      "       " +
      pad +
      " [-r|--repeat n] [-f|--filelist name] [file ...]\n"
      "\n"
      "send simulated trajectory from file to cifx\n"
      "\n"
      "-h|--help                print this information\n"
      "-c|--core coreOfs        processor Core to use, 0..n-1 index or -1..-n from hi\n"
      "-p|--priority prio       realtime priority of process 1..99, 0 for don't touch\n"
      "-l|--lead seconds        time to send positions before the due time\n"
      "-j|--jitter seconds      standard deviation of lead time\n"
      "-t|--truncjitter seconds limjit. >0:clip, <0:rejectretry, 0:unlim eff 6.556*jit\n"
      "-s|--start seconds       start for given due time [epoch tai 1970]\n"
      "-n|--now seconds         simulated due time at start [epoch tai 1970]\n"
      "-g|--go seconds          skip due time points before timestamp\n"
      "-d|--duration seconds    play amount of seconds of data\n"
      "-v|--velocity factor     change speed of simulated time by factor\n"
      "-b|--buscyclesim seconds buscycle period, on 0 learn from simulation data files\n"
      "-m|--maxcylesuspend cnt  max cycles publisher be suspended until disconnection\n"
      "-r|--repeat n            replay simulation data n times, 0==forever\n"
      "-f|--filelist name       read from files in the list. May appended on the fly\n"
      "file ...                 list of files to play\n";
  // An exact comparison: any change to the usage text, including its spacing or wording, has to be
  // made here as well.
  EXPECT_EQ(expected, p.err());
}

// Each block runs its own trajcmd. With no arguments it reports no input file, an unknown long
// option is refused, and --help exits 0.
TEST(TrajcmdCommandLine, RefusesBadInvocations) {
  {
    Process p({"trajcmd"});
    ASSERT_TRUE(p.waitExit());
    EXPECT_EQ(1, p.exitStatus());
    EXPECT_EQ("Command Line Error No input file\nTry 'trajcmd --help' for more information.\n",
              p.err());
  }
  {
    Process p({"trajcmd", "--bogus", "x"});
    ASSERT_TRUE(p.waitExit());
    EXPECT_EQ(1, p.exitStatus());
    EXPECT_EQ(
        "Command Line Error Unknown Option: --bogus\nTry 'trajcmd --help' for more information.\n",
        p.err());
  }
  {
    Process p({"trajcmd", "--help"});
    ASSERT_TRUE(p.waitExit());
    EXPECT_EQ(0, p.exitStatus());
    // trajcmd prints its help on standard output. rfind(..., 0) returning 0 checks only that the
    // output starts with the usage line.
    EXPECT_EQ(0u,
              p.out().rfind("Usage: trajcmd [-h|--help] [-l|--loop | -k|--hold-last] file\n", 0));
  }
}

// File problems use their own exit statuses: 73 when the file cannot be opened, 74 when its
// content is bad. The test takes this path under the temporary directory to be absent.
TEST(TrajcmdFile, BadFilesEndBeforeAnythingIsSent) {
  const std::string missing = tempDir() + "/qe-no-such-trajectory.traj";
  {
    Process p({"trajcmd", missing});
    ASSERT_TRUE(p.waitExit());
    EXPECT_EQ(73, p.exitStatus());
    EXPECT_EQ("trajcmd: cannot open trajectory file " + missing + "\n", p.err());
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {lines({"# c", "1.0 0.1 0.2", "1.1 0.1"}), "bad trajectory line %s:3"},
      {lines({"1.0 0.1 0.2", "1.1 0.1 nan"}), "bad trajectory line %s:2"},
      {lines({"1.0 0.1 0.2", "1.0 0.1 0.2"}), "trajectory times must increase %s:2"},
      {"1.0 0.1 0.2", "bad trajectory line %s:1"},
      {lines({"# only a comment"}), "no points in trajectory file %s"},
  };
  for (const auto& [content, pattern] : bad) {
    TempFile file(content);
    Process p({"trajcmd", file.path()});
    ASSERT_TRUE(p.waitExit());
    EXPECT_EQ(74, p.exitStatus()) << content;
    std::string message = pattern;
    // Only the first %s is replaced; each pattern has exactly one.
    message.replace(message.find("%s"), 2, file.path());
    EXPECT_EQ("trajcmd: " + message + "\n", p.err()) << content;
  }
}

}  // namespace
}  // namespace qe::toolstest
