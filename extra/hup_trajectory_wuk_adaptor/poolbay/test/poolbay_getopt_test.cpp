// Option checks, driven through getopt_long as a program would.
#include "child_process.h"
#include "poolbay_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <getopt.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using poolbay_test::runChild;

// A null flag pointer makes getopt_long return the letter in the last field. The all-zero entry
// ends the table.
const option kLongOptions[] = {
    {"priority", required_argument, nullptr, 'p'},
    {"step", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Owns the words and a null-terminated array of pointers into them. The pointers are taken after
// the vector has been moved in, so they stay valid for the object's life. getopt may reorder the
// pointer array.
struct Argv {
    explicit Argv(std::vector<std::string> words) : words_(std::move(words))
    {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return ptrs_.data(); }
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Parses the command line in a child: -p is checked as an integer in
// [min, max], -s as a real in [rmin, rmax]; the values go to standard output.
poolbay_test::ChildResult parse(std::vector<std::string> words, int64_t min = 0, int64_t max = 99,
                                double rmin = -1e9, double rmax = 1e9)
{
    return runChild([&] {
        Argv a(std::move(words));
        optind = 0;  // full re-initialisation of the parser
        // Silences getopt's own messages, so standard error holds only what the poolbay checkers
        // print.
        opterr = 0;
        int c;
        // The leading ':' makes a missing argument return ':' instead of '?'. Both fall to the
        // default case, which names the option.
        while ((c = memgetopt_long(a.argc(), a.argv(), ":p:s:h", kLongOptions, nullptr)) != -1) {
            switch (c) {
            case 'p':
                std::printf("p=%lld\n",
                            static_cast<long long>(memgetopt_argcheckinteger(a.argc(), a.argv(), min, max)));
                break;
            case 's':
                // %.17g prints enough digits for the double to read back exactly through
                // std::stod.
                std::printf("s=%.17g\n", memgetopt_argcheckreal(a.argc(), a.argv(), rmin, rmax));
                break;
            default:
                std::printf("option %s\n", memgetopt_curoption(a.argc(), a.argv()));
                break;
            }
        }
        return 0;
    });
}

// The program name in the hint is argv[0] without its directory: "/opt/sim/bin/motionmock" gives
// motionmock.
std::string refusal(const std::string &option, const std::string &arg)
{
    return "Command Line Error Option Argument invalid: " + option + " " + arg +
           "\nTry 'motionmock --help' for more information.\n";
}

// Range [0, 99]. Decimal and lower-case 0x hex are accepted, as are "-0" and a leading blank. A
// leading 0 followed by digits, 0X, trailing characters, a real, and a value beyond 64 bits are
// refused.
TEST(ArgCheckInteger, TableOfCases)
{
    struct Case {
        const char *behaviour;
        std::string arg;
        bool accepted;
        long long value;
    } cases[] = {
        {"decimal inside", "98", true, 98},
        {"hexadecimal", "0x10", true, 16},
        {"zero", "0", true, 0},
        {"minus zero", "-0", true, 0},
        {"upper bound", "99", true, 99},
        {"leading blank", " 5", true, 5},
        {"above the range", "100", false, 0},
        {"below the range", "-1", false, 0},
        {"octal-looking", "08", false, 0},
        {"octal", "017", false, 0},
        {"upper-case hex prefix", "0X1F", false, 0},
        {"trailing junk", "9x", false, 0},
        {"empty", "", false, 0},
        {"bare hex prefix", "0x", false, 0},
        {"a real", "1.5", false, 0},
        {"beyond 64 bits", "99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        auto r = parse({"/opt/sim/bin/motionmock", "-p", c.arg});
        if (c.accepted) {
            EXPECT_EQ(r.exitCode, 0) << c.behaviour << r.err;
            EXPECT_EQ(r.out, "p=" + std::to_string(c.value) + "\n") << c.behaviour;
            EXPECT_EQ(r.err, "") << c.behaviour;
        } else {
            EXPECT_EQ(r.exitCode, 1) << c.behaviour;
            EXPECT_EQ(r.out, "") << c.behaviour;
            EXPECT_EQ(r.err, refusal("-p", c.arg)) << c.behaviour;
        }
    }
}

TEST(ArgCheckInteger, FullSixtyFourBitRange)
{
    auto r = parse({"motionmock", "-p", "-9223372036854775808"}, INT64_MIN, INT64_MAX);
    EXPECT_EQ(r.out, "p=-9223372036854775808\n") << r.err;
    r = parse({"motionmock", "-p", "0x7fffffffffffffff"}, INT64_MIN, INT64_MAX);
    EXPECT_EQ(r.out, "p=9223372036854775807\n") << r.err;
    // One past INT64_MAX overflows and is refused, even though the range check itself spans all 64
    // bits.
    r = parse({"motionmock", "-p", "9223372036854775808"}, INT64_MIN, INT64_MAX);
    EXPECT_EQ(r.exitCode, 1);
}

// Range [-1e9, 1e9]. 2e9 is refused by the range, 1e999 by overflow, and "05" by the leading-zero
// rule shared with integers.
TEST(ArgCheckReal, TableOfCases)
{
    struct Case {
        const char *behaviour;
        std::string arg;
        bool accepted;
        double value;
    } cases[] = {
        {"fraction", "0.5", true, 0.5},
        {"exponent", "1e3", true, 1000.0},
        {"negative", "-2.5", true, -2.5},
        {"integer form", "7", true, 7.0},
        {"trailing junk", "1.5s", false, 0},
        {"not a number", "nan", false, 0},
        {"leading zero", "05", false, 0},
        {"out of range", "2e9", false, 0},
        {"overflowing", "1e999", false, 0},
        {"empty", "", false, 0},
    };
    for (const auto &c : cases) {
        auto r = parse({"motionmock", "--step", c.arg});
        if (c.accepted) {
            EXPECT_EQ(r.exitCode, 0) << c.behaviour << r.err;
            // substr(2) drops the "s=" prefix printed by parse.
            EXPECT_DOUBLE_EQ(std::stod(r.out.substr(2)), c.value) << c.behaviour;
        } else {
            EXPECT_EQ(r.exitCode, 1) << c.behaviour;
            EXPECT_EQ(r.err, refusal("--step", c.arg)) << c.behaviour;
        }
    }
}

// The refusal names the option as it was written: bundled "-hp100" names -p, and the abbreviation
// --prio is kept as typed rather than expanded to --priority.
TEST(CurOption, NamesTheOptionHoweverItWasWritten)
{
    struct Case {
        std::vector<std::string> words;
        std::string option;
        std::string arg;
    } cases[] = {
        {{"motionmock", "-p", "100"}, "-p", "100"},
        {{"motionmock", "-p100"}, "-p", "100"},
        {{"motionmock", "-hp100"}, "-p", "100"},
        {{"motionmock", "--priority", "100"}, "--priority", "100"},
        {{"motionmock", "--priority=100"}, "--priority", "100"},
        {{"motionmock", "--prio=100"}, "--prio", "100"},
        {{"motionmock", "-s", "1", "-p", "100"}, "-p", "100"},
    };
    for (const auto &c : cases) {
        auto r = parse(c.words);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, refusal(c.option, c.arg)) << c.words[1];
    }
}

TEST(CurOption, ErrorOptionsAndNoStaleCharacter)
{
    // An unknown option and a missing argument are named by getopt's optopt ...
    auto r = parse({"motionmock", "-z", "-p"});
    // -z is unknown and the final -p lacks its argument. Both reach the default case, and each is
    // named.
    EXPECT_EQ(r.out, "option -z\noption -p\n");
    // ... and a later good option is not mistaken for the earlier bad one.
    r = parse({"motionmock", "-z", "-p", "1x"});
    EXPECT_EQ(r.out, "option -z\n");
    EXPECT_EQ(r.err, refusal("-p", "1x"));
}

TEST(CmdName, StripsTheDirectory)
{
    struct Case {
        std::string argv0, name;
    } cases[] = {
        {"/opt/sim/bin/motionmock", "motionmock"},
        {"motionmock", "motionmock"},
        {"./qeProfiSim", "qeProfiSim"},
        {"/trailing/", ""},
    };
    for (const auto &c : cases) {
        Argv a({c.argv0});
        const char *name = nullptr;
        // 99 is preset so that a call which fails to write the length is caught. The second call
        // passes a null length pointer, which must be allowed.
        size_t len = 99;
        memgetopt_cmdnamestrip(a.argc(), a.argv(), &name, &len);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(len, c.name.size());
        memgetopt_cmdnamestrip(a.argc(), a.argv(), &name, nullptr);
        EXPECT_EQ(std::string(name), c.name);
    }
}

TEST(UsageError, PrintsTheHintAndExitsWithOne)
{
    auto r = runChild([] {
        Argv a({"/usr/local/bin/statusdump", "-x"});
        // Exits with 1, so the lambda's return 0 is never reached.
        memgetopt_usageerror(a.argc(), a.argv());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Try 'statusdump --help' for more information.\n");
}

TEST(UsageError, BrokenArgumentsStopTheProcess)
{
    // The threadsafe style re-runs the test binary for each death check, so a death check does not
    // fork a process that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char *none[] = {nullptr};
    EXPECT_DEATH(memgetopt_usageerror(0, none), "0 < argc && NULL != argv && NULL != \\*argv");
    EXPECT_DEATH(memgetopt_curoption(1, none), "0 < argc && NULL != argv && NULL != \\*argv");
    EXPECT_DEATH(memgetopt_cmdnamestrip(1, none, nullptr, nullptr),
                 "NULL != argv && NULL != \\*argv && NULL != cmd");
}

TEST(NumberCheck, OctalIsRefusedDecimalAndHexAreNot)
{
    struct Case {
        const char *text;
        int invalid;
    } cases[] = {
        {"0", 0}, {"-0", 0}, {"+0x1f", 0}, {"10", 0}, {"0.5", 0}, {"00.5", 0},
        {"017", 1}, {"0X1F", 1}, {"05", 1}, {"  08", 1},
    };
    for (const auto &c : cases) {
        const char *end = c.text + std::string(c.text).size();
        // The second argument is where parsing stopped. A number is invalid when a leading zero is
        // followed by more digits without a decimal point, or when 0X is used, including after
        // blanks. Nothing parsed, or characters left after the end, are also invalid.
        EXPECT_EQ(poolbay_internal_isinvalidnumber(c.text, end), c.invalid) << c.text;
    }
    const char *t = "12";
    EXPECT_EQ(poolbay_internal_isinvalidnumber(t, t), 1);      // nothing parsed
    EXPECT_EQ(poolbay_internal_isinvalidnumber(t, t + 1), 1);  // characters follow
}

}  // namespace
