// Time arithmetic, the TAI clock probe with its leap-second correction,
// absolute waits and the control loop.
#include "child_process.h"
#include "poolbay_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using poolbay_test::runChild;
using ::testing::HasSubstr;

// Nanoseconds per second, used to scale whole seconds into the nanosecond counts that the memtime
// functions use.
constexpr int64_t kNs = 1000000000LL;

// Reads a kernel clock and converts it with the same helper as the library's readings, so
// differences against taiNowNs are in one unit; the result of clock_gettime is not checked.
int64_t clockNs(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return memtime_timespec_to_nano(ts);
}

int64_t taiNowNs()
{
    timespec ts;
    memtime_tai_timespec(&ts);
    return memtime_timespec_to_nano(ts);
}

// The kernel's own TAI-UTC, whole seconds (0 when no time daemon set it).
int64_t kernelTaiOffsetSec()
{
    // Two reads taken back to back: their delay is far below half a second, so rounding to whole
    // seconds removes it. For example, 37.000012 s rounds to 37.
    timespec t, r;
    clock_gettime(CLOCK_TAI, &t);
    clock_gettime(CLOCK_REALTIME, &r);
    // The kernel's offset is whole seconds: rounding absorbs any delay.
    return std::llround(static_cast<double>(memtime_timespec_to_nano(t) - memtime_timespec_to_nano(r)) / 1e9);
}

// The smallest |f()| of a few tries: a comparison of two clock readings is
// only as good as the host lets the reads run back to back.
template <typename F>
int64_t bestOf(F f)
{
    // Starting at INT64_MAX means the first of the 20 tries always replaces it; the minimum keeps
    // the try least disturbed by preemption between the reads.
    int64_t best = INT64_MAX;
    for (int i = 0; i < 20; ++i)
        best = std::min<int64_t>(best, std::llabs(f()));
    return best;
}

// TAI-UTC from the system table now, or -1 when the host has none.
int systemTableOffsetSec()
{
    // -1 stands for "no usable table": it is returned both when the lookup fails and when off is
    // never written.
    int off = -1;
    if (poolbay_leapseconds_tai_utc(POOLBAY_LEAPSECONDS_DEFAULT, time(nullptr), &off) != 0)
        return -1;
    return off;
}

// ---- arithmetic ------------------------------------------------------------

TEST(TimeArithmetic, NanoToTimespecIsAFloorSplit)
{
    // Each row gives a nanosecond count and its floored split, with tv_nsec always in [0, kNs).
    // For example, -1500000000 ns becomes -2 s plus 500000000 ns, because floor(-1.5) is -2.
    struct Case {
        int64_t ns;
        time_t sec;
        long nsec;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {-1, -1, 999999999},
        {-kNs, -1, 0},
        {-kNs - 1, -2, 999999999},
        {1500000000, 1, 500000000},
        {-1500000000, -2, 500000000},
        {INT64_MAX, INT64_MAX / kNs, INT64_MAX % kNs},
    };
    for (const auto &c : cases) {
        timespec ts;
        memtime_nano_to_timespec(c.ns, &ts);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
        // Converting back must give the starting count, so the split loses nothing, even at
        // INT64_MAX.
        EXPECT_EQ(memtime_timespec_to_nano(ts), c.ns);
    }
    // A negative tv_sec with a positive tv_nsec adds them up: -3 s plus 250 ns gives -2999999750
    // ns.
    EXPECT_EQ(memtime_timespec_to_nano(timespec{-3, 250}), -3 * kNs + 250);
}

TEST(TimeArithmetic, RemainderAndQuotientConvention)
{
    // The rows fix an unusual convention: for a multiple of b below zero, the remainder is b and
    // the quotient is one lower. So -10/5 gives remainder 5 and quotient -3, and -7/5 gives 3 and
    // -2. Non-negative a divides as usual. The large row splits as 34000000002 * 50000000 +
    // 23456789.
    struct Case {
        int64_t a, b, rem, quot;
    } cases[] = {
        {7, 5, 2, 1},       {-7, 5, 3, -2},   {-10, 5, 5, -3},  {10, 5, 0, 2},
        {0, 5, 0, 0},       {-1, 5, 4, -1},   {-5, 5, 5, -2},   {4, 5, 4, 0},
        {1700000000123456789LL, 50000000, 23456789, 34000000002LL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(memtime_remint64(c.a, c.b), c.rem) << c.a << " " << c.b;
        EXPECT_EQ(memtime_divint64(c.a, c.b), c.quot) << c.a << " " << c.b;
        // Whatever the remainder range, quotient times b plus remainder must rebuild a exactly.
        EXPECT_EQ(memtime_divint64(c.a, c.b) * c.b + memtime_remint64(c.a, c.b), c.a);
    }
}

TEST(TimeArithmetic, DivisorMustBePositive)
{
    // The threadsafe style re-executes the test binary for each death. Every divisor that is not
    // positive must hit the assertion b > 0, including INT64_MIN / -1, which would overflow as a
    // plain division.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(memtime_remint64(7, 0), "b > 0");
    EXPECT_DEATH(memtime_remint64(7, -5), "b > 0");
    EXPECT_DEATH(memtime_divint64(7, 0), "b > 0");
    EXPECT_DEATH(memtime_divint64(INT64_MIN, -1), "b > 0");
}

TEST(TimeArithmetic, ScratchLeadStartsAtOneNanosecond)
{
    EXPECT_EQ(memtime_tai_waituntil_precision_scratch_init(), 1);
}

// ---- kernel switch -----------------------------------------------------------

TEST(TaiProbe, KernelVersionSelectsTheClock)
{
    // The expected value is 1 for kernels older than 5.4 and 0 for 5.4 and later, including a
    // two-digit major of 10. It is -1 when the text has no minor number or is not a Linux version
    // line.
    struct Case {
        const char *text;
        int legacy;
    } cases[] = {
        {"Linux version 5.3.18-lp152.19-default (geeko@buildhost) #1 SMP", 1},
        {"Linux version 4.19.0 (x) #1", 1},
        {"Linux version 5.4.0-42-generic (buildd@lgw01) #46", 0},
        {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)", 0},
        {"Linux version 10.0.1", 0},
        {"Linux version 5", -1},
        {"FreeBSD 14.0", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(poolbay_internal_kernel_is_legacy(c.text), c.legacy) << c.text;
}

class ProbeInChild : public ::testing::Test {
protected:
    // Writes text to a temporary file and records its path so that TearDown removes it. The file
    // name holds the tag, the shared key and the count of files made so far, so several files in
    // one test get distinct names.
    std::string file(const std::string &tag, const std::string &text)
    {
        // Death-test children re-run this code: they inherit the parent's key
        // through the environment, so both sides name the same file.
        if (!getenv("POOLBAY_TEST_KEY"))
            setenv("POOLBAY_TEST_KEY", std::to_string(getpid()).c_str(), 1);
        std::string path = ::testing::TempDir() + "poolbay_" + tag + "_" +
                           getenv("POOLBAY_TEST_KEY") + "_" + std::to_string(files_.size());
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    // Only the process that made the files removes them here; children end through std::exit and
    // never reach TearDown.
    void TearDown() override
    {
        for (const auto &f : files_)
            std::remove(f.c_str());
    }
    std::vector<std::string> files_;
};

// The probe runs once per process: each case probes in a freshly started
// copy of this test program (threadsafe death-test style re-executes it).
TEST_F(ProbeInChild, OldKernelUsesMonotonicClockWithMeasuredOffset)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string version = file("version", "Linux version 5.3.18-lp152 (geeko) #1 SMP\n");
    auto body = [&] {
        poolbay_internal_set_proc_version_path(version.c_str());
        if (memtime_tai_clock_gettime_clkid() != CLOCK_MONOTONIC)
            return 10;
        const int64_t corr = poolbay_internal_tai_leap_correction_nano();
        const int64_t off = memtime_tai_clock_gettime_offset_nano();
        // For the legacy clock, the measured offset must equal TAI minus monotonic plus the leap
        // correction, to within 1 ms at the best of 20 tries.
        if (bestOf([&] { return off - (clockNs(CLOCK_TAI) - clockNs(CLOCK_MONOTONIC) + corr); }) >
            1000000)
            return 11;
        // Readings agree with the kernel's TAI clock (plus the correction).
        if (bestOf([&] { return taiNowNs() - (clockNs(CLOCK_TAI) + corr); }) > 1000000)
            return 12;
        // Absolute sleeps on the monotonic clock end at the TAI target.
        const int64_t target = taiNowNs() + 20000000;
        // A target 20 ms ahead, with no lead and zero precision. The wake may be up to 500 ms late
        // to allow for a loaded host, but never early.
        memtime_tai_waituntil_nano(target, nullptr, 0);
        const int64_t after = taiNowNs();
        if (after < target || after > target + 500000000)
            return 13;
        return 0;
    };
    EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProbeInChild, ConcurrentFirstCallsAgreeOnOneOffset)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A 4.19 kernel selects the measured-offset path. Eight threads race on the first call and
    // must all see one value; a 0 would mean an offset that was never measured, since the
    // monotonic clock and TAI differ by far more than that.
    const std::string version = file("version", "Linux version 4.19.0 #1\n");
    auto body = [&] {
        poolbay_internal_set_proc_version_path(version.c_str());
        std::vector<int64_t> offsets(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < offsets.size(); ++i)
            threads.emplace_back([&offsets, i] { offsets[i] = memtime_tai_clock_gettime_offset_nano(); });
        for (auto &t : threads)
            t.join();
        for (int64_t o : offsets)
            if (o != offsets[0] || o == 0)
                return 1;
        return 0;
    };
    EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProbeInChild, NewKernelsUseClockTaiDirectly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Computed in the parent, before any child starts, because the expected stderr depends on it.
    const bool kernelOffsetZero = kernelTaiOffsetSec() == 0;
    for (const char *v : {"Linux version 5.4.0-42-generic #46\n", "Linux version 6.1.0 #1\n"}) {
        const std::string version = file("version", v);
        // A table with nothing but a comment line, so the correction it could add is zero.
        const std::string leap = file("leap", "# no entries\n");
        auto body = [&] {
            setenv(POOLBAY_LEAPSECONDS_ENV, leap.c_str(), 1);
            poolbay_internal_set_proc_version_path(version.c_str());
            if (memtime_tai_clock_gettime_clkid() != CLOCK_TAI)
                return 10;
            // An empty table adds nothing: the offset stays 0.
            if (memtime_tai_clock_gettime_offset_nano() != 0)
                return 11;
            if (bestOf([] { return taiNowNs() - clockNs(CLOCK_TAI); }) > 1000000)
                return 12;
            return 0;
        };
        // With no kernel offset, the child must report that this table path cannot be read.
        // Otherwise the empty pattern accepts any output.
        if (kernelOffsetZero) {
            EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0),
                        HasSubstr("leap-second table " + leap + " cannot be read"))
                << v;
        } else {
            EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), "") << v;
        }
    }
}

TEST_F(ProbeInChild, UnreadableVersionStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A missing version file stops the process at the file-pointer assertion; a version with only
    // a major number fails the two-field check.
    EXPECT_DEATH(
        {
            poolbay_internal_set_proc_version_path("/nonexistent/version");
            memtime_tai_sec();
        },
        "NULL != fp");
    const std::string version = file("version", "Linux version 6\n");
    EXPECT_DEATH(
        {
            poolbay_internal_set_proc_version_path(version.c_str());
            memtime_tai_sec();
        },
        "2 == retval");
}

// ---- leap seconds ------------------------------------------------------------

TEST_F(ProbeInChild, LeapSecondTableLookUp)
{
    // Comment lines, a blank line and a garbage line sit between the entries, and the lookup must
    // skip them. Entry times count from 1900, so subtracting 2208988800 gives Unix time. One
    // second before an entry still yields the older offset, and from the entry's own second the
    // new one applies.
    const std::string path = file("leap",
                                  "#\tsome header\n"
                                  "#@\t3991593600\n"
                                  "\n"
                                  "2272060800\t10\t# 1 Jan 1972\n"
                                  "garbage line\n"
                                  "3644697600\t36\t# 1 Jul 2015\n"
                                  "3692217600\t37\t# 1 Jan 2017\n");
    constexpr int64_t jan2017 = 3692217600LL - 2208988800LL;
    struct Case {
        const char *behaviour;
        int64_t utc;
        int ret, offset;
    } cases[] = {
        {"before the first entry", 2272060800LL - 2208988800LL - 1, -1, 0},
        {"first entry", 2272060800LL - 2208988800LL, 0, 10},
        {"second before a leap second", jan2017 - 1, 0, 36},
        {"at the leap second", jan2017, 0, 37},
        {"long after", jan2017 + 400000000, 0, 37},
    };
    for (const auto &c : cases) {
        int off = 0;
        EXPECT_EQ(poolbay_leapseconds_tai_utc(path.c_str(), c.utc, &off), c.ret) << c.behaviour;
        if (c.ret == 0) {
            EXPECT_EQ(off, c.offset) << c.behaviour;
        }
    }
    int off = 0;
    // A table that cannot be opened returns -1, just like a time before the first entry.
    EXPECT_EQ(poolbay_leapseconds_tai_utc("/nonexistent/leap-seconds.list", jan2017, &off), -1);
}

TEST_F(ProbeInChild, TaiAgreesWithACorrectlyConfiguredHost)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both offsets are read in the parent, because the expected warning text is built from them.
    const int64_t kernel = kernelTaiOffsetSec();
    const int table = systemTableOffsetSec();
    auto body = [&] {
        unsetenv(POOLBAY_LEAPSECONDS_ENV);
        memtime_tai_sec();  // the probe, outside the comparison
        // The expected TAI-UTC is the kernel's offset if set, else a positive table offset, else
        // 0. For example, kernel 0 and table 37 give 37 * kNs.
        const int64_t expected = (kernel != 0 ? kernel : (table > 0 ? table : 0)) * kNs;
        const int64_t error = bestOf([&] {
            // Taking the midpoint of two realtime reads around the TAI read cancels most of the
            // read delay.
            const int64_t r1 = clockNs(CLOCK_REALTIME);
            const int64_t tai = taiNowNs();
            const int64_t r2 = clockNs(CLOCK_REALTIME);
            return tai - (r1 + r2) / 2 - expected;
        });
        if (error > 1000000) {
            std::fprintf(stderr, "TAI-UTC off by %lld ns\n", static_cast<long long>(error));
            return 10;
        }
        // Absolute sleeps take the correction back out.
        const int64_t target = taiNowNs() + 20000000;
        memtime_tai_waituntil_nano(target, nullptr, 0);
        const int64_t after = taiNowNs();
        if (after < target || after > target + 500000000)
            return 11;
        // One warning only.
        memtime_tai_sec();
        memtime_tai_clock_gettime_offset_nano();
        return 0;
    };
    if (kernel == 0 && table > 0) {
        const std::string warn = "adding TAI-UTC = " + std::to_string(table) + " s from " +
                                 POOLBAY_LEAPSECONDS_DEFAULT + "\n";
        EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0),
                    ::testing::ContainsRegex("^poolbay: warning: [^\n]*" + warn + "$"));
    } else {
        EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ProbeInChild, TablePathComesFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the last entry, 99, should apply now. The child's exit code carries the correction in
    // whole seconds, so it is 99 only when the kernel sets no offset.
    const std::string leap = file("leap", "2272060800\t10\n3900000000\t99\t# invented\n");
    auto body = [&] {
        setenv(POOLBAY_LEAPSECONDS_ENV, leap.c_str(), 1);
        return static_cast<int>(poolbay_internal_tai_leap_correction_nano() / kNs);
    };
    if (kernelTaiOffsetSec() == 0) {
        EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(99),
                    HasSubstr("adding TAI-UTC = 99 s from " + leap));
    } else {  // the kernel knows TAI: no correction, no warning
        // Eq("") demands empty stderr, which is stricter than the empty pattern used elsewhere.
        EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), ::testing::Eq(""));
    }
}

// ---- waits ------------------------------------------------------------------

TEST(Wait, PassedTargetReturnsAtOnce)
{
    int64_t lead = 1;
    const int64_t t0 = clockNs(CLOCK_MONOTONIC);
    memtime_tai_waituntil_nano(taiNowNs() - 1000000, &lead, 1000000);
    // Extreme targets and precisions must return at once without overflowing; -1e300 seconds must
    // not be converted out of range either.
    memtime_tai_waituntil_nano(INT64_MIN, &lead, INT64_MAX);
    memtime_tai_waituntil_nano(0, nullptr, 0);
    memtime_tai_waituntil_sec(memtime_tai_sec() - 1.0, &lead, 0.001);
    memtime_tai_waituntil_sec(-1e300, nullptr, 1e300);
    EXPECT_LT(clockNs(CLOCK_MONOTONIC) - t0, 100000000);
    EXPECT_EQ(lead, 1);  // a non-real-time thread never touches the lead
}

TEST(Wait, NaNTargetReturnsAtOnce)
{
    int64_t lead = 1;
    const int64_t t0 = clockNs(CLOCK_MONOTONIC);
    // A NaN target, even with a NaN precision, returns at once instead of sleeping.
    memtime_tai_waituntil_sec(std::nan(""), &lead, std::nan(""));
    memtime_tai_waituntil_sec(std::nan(""), nullptr, 0.01);
    EXPECT_LT(clockNs(CLOCK_MONOTONIC) - t0, 100000000);
}

TEST(Wait, HugeTargetSaturatesAndSleeps)
{
    // 1e300 s saturates to the far future: the wait sleeps instead of
    // converting out of range. It is ended from outside.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        memtime_tai_waituntil_sec(1e300, nullptr, 1e300);
        _exit(3);
    }
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the wait returned";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Wait, SleepsUntilTheTarget)
{
    // Each of 1 ms and 30 ms ahead is checked through both the nanosecond and the seconds forms of
    // the wait.
    for (int64_t delta : {1000000LL, 30000000LL}) {
        int64_t lead = 1;
        const int64_t target = taiNowNs() + delta;
        memtime_tai_waituntil_nano(target, &lead, 1000000);
        const int64_t now = taiNowNs();
        EXPECT_GE(now, target);
        EXPECT_LT(now, target + 200000000);
        const double targetSec = memtime_tai_sec() + delta / 1e9;
        memtime_tai_waituntil_sec(targetSec, nullptr, 0.0);
        EXPECT_GE(memtime_tai_sec(), targetSec);
    }
}

TEST(Wait, RealtimeThreadSpinsAndItsLeadOnlyGrows)
{
    std::thread([] {
        // A non-zero result means real-time priority is not available here; GTEST_SKIP then
        // returns from the thread's lambda.
        if (poolbay_affinity_init(-1, 10) != 0)
            GTEST_SKIP() << "no real-time priority here";
        int64_t lead = memtime_tai_waituntil_precision_scratch_init();
        int64_t prev = lead;
        for (int i = 0; i < 20; ++i) {
            const int64_t target = taiNowNs() + 2000000;
            memtime_tai_waituntil_nano(target, &lead, 1000000);
            const int64_t now = taiNowNs();
            EXPECT_GE(now, target);
            EXPECT_GE(lead, prev);
            // The lead may only grow, and it must stay under 1/30 of the 1 ms precision, which is
            // about 33 µs.
            EXPECT_LT(lead * 30, 1000000);
            prev = lead;
        }
        // A target inside the lead is spun for, not slept for.
        lead = 1000000;
        const int64_t target = taiNowNs() + 300000;
        memtime_tai_waituntil_nano(target, &lead, INT64_MAX);
        EXPECT_GE(taiNowNs(), target);
        EXPECT_EQ(lead, 1000000);
    }).join();
}

// ---- control loop -------------------------------------------------------------

struct LoopRecord {
    // Iteration timestamps, the pass count, the pass after which to stop and its code, whether
    // cleanup ran, and the code init returns.
    std::vector<int64_t> wakes;
    int passes = 0;
    int stopAfter = 3;
    int stopCode = 5;
    bool cleaned = false;
    int initCode = 0;
};

int recInit(void *c) { return static_cast<LoopRecord *>(c)->initCode; }
int recIter(void *c)
{
    auto *r = static_cast<LoopRecord *>(c);
    r->wakes.push_back(taiNowNs());
    // Returns 0 to continue and stopCode from the stopAfter-th pass on. With the defaults, passes
    // 1 and 2 return 0 and pass 3 returns 5.
    return ++r->passes >= r->stopAfter ? r->stopCode : 0;
}
int recCleanup(void *c)
{
    static_cast<LoopRecord *>(c)->cleaned = true;
    // Returns 99, but the tests expect the iteration's stop code from the loop, so the loop's
    // result never comes from cleanup.
    return 99;
}

TEST(ControlLoop, InitFailureEndsAtOnceWithoutIterationOrCleanup)
{
    LoopRecord rec;
    rec.initCode = 67;
    // A non-zero init code, 67, is returned as it is; neither the iteration nor cleanup runs.
    EXPECT_EQ(memcontrol_loop(50000000, 0, true, &rec, recInit, recIter, recCleanup), 67);
    EXPECT_EQ(rec.passes, 0);
    EXPECT_FALSE(rec.cleaned);
}

TEST(ControlLoop, WakesOnTheNextGridPointNeverOnNow)
{
    constexpr int64_t interval = 50000000;
    // Start exactly on a grid point: the first pass must still wait a period.
    memtime_tai_waituntil_nano((taiNowNs() / interval + 1) * interval, nullptr, 0);
    const int64_t called = taiNowNs();
    LoopRecord rec;
    EXPECT_EQ(memcontrol_loop(interval, 0, true, &rec, nullptr, recIter, recCleanup), 5);
    ASSERT_EQ(rec.wakes.size(), 3u);
    EXPECT_TRUE(rec.cleaned);
    // The first wake is the grid point after the call, not the call's own
    // instant; each later wake lies in a later period. (How late a wake is
    // depends on the host's load; the benchmark measures that.)
    const int64_t firstGrid = (called / interval + 1) * interval;
    EXPECT_GE(rec.wakes[0], firstGrid);
    for (size_t i = 1; i < rec.wakes.size(); ++i)
        EXPECT_GT(memtime_divint64(rec.wakes[i], interval),
                  memtime_divint64(rec.wakes[i - 1], interval)) << i;
}

TEST(ControlLoop, PassedStartBeginsAtTheNextGridPoint)
{
    constexpr int64_t interval = 20000000;
    const int64_t called = taiNowNs();
    LoopRecord rec;
    rec.stopAfter = 1;
    // Starting five periods in the past must not replay the missed periods. The one pass comes at
    // the next grid point after the call and within a second.
    EXPECT_EQ(memcontrol_loop(interval, called - 5 * interval, false, &rec, nullptr, recIter, nullptr), 5);
    ASSERT_EQ(rec.wakes.size(), 1u);
    EXPECT_GE(rec.wakes[0], (called / interval + 1) * interval);
    EXPECT_LT(rec.wakes[0], called + 1000000000);
}

TEST(ControlLoop, FutureStartOnTheGridIsTheFirstWake)
{
    constexpr int64_t interval = 10000000;
    // Three grid points ahead of the floor of now, so the start lies on the grid and is still in
    // the future.
    const int64_t start = (taiNowNs() / interval + 3) * interval;
    LoopRecord rec;
    rec.stopAfter = 2;
    memcontrol_loop(interval, start, false, &rec, nullptr, recIter, nullptr);
    ASSERT_EQ(rec.wakes.size(), 2u);
    EXPECT_GE(rec.wakes[0], start);
    EXPECT_GE(rec.wakes[1], start + interval);
}

TEST(ControlLoop, StartWithoutIntervalWaitsOnlyOnce)
{
    const int64_t start = taiNowNs() + 30000000;
    LoopRecord rec;
    rec.stopAfter = 3;
    memcontrol_loop(0, start, true, &rec, nullptr, recIter, nullptr);
    ASSERT_EQ(rec.wakes.size(), 3u);
    EXPECT_GE(rec.wakes[0], start - 1);  // wakes one ns before the start
    EXPECT_LT(rec.wakes[2] - rec.wakes[0], 500000000);  // then back to back
}

TEST(ControlLoop, PassedStartWithoutIntervalRunsAtOnce)
{
    LoopRecord rec;
    rec.stopAfter = 1;
    const int64_t t0 = clockNs(CLOCK_MONOTONIC);
    // A start of 1 ns after the TAI epoch is long past, so the one pass runs at once.
    memcontrol_loop(0, 1, false, &rec, nullptr, recIter, nullptr);
    EXPECT_EQ(rec.passes, 1);
    EXPECT_LT(clockNs(CLOCK_MONOTONIC) - t0, 100000000);
}

TEST(ControlLoop, NoIntervalNoStartNeverWaits)
{
    LoopRecord rec;
    rec.stopAfter = 1000;
    rec.stopCode = 65;
    const int64_t t0 = clockNs(CLOCK_MONOTONIC);
    // All 1000 passes run without waiting; the stop code 65 is returned, init's 0 lets the loop go
    // on, and cleanup runs.
    EXPECT_EQ(memcontrol_loop(0, 0, true, &rec, recInit, recIter, recCleanup), 65);
    EXPECT_EQ(rec.passes, 1000);
    EXPECT_TRUE(rec.cleaned);
    EXPECT_LT(clockNs(CLOCK_MONOTONIC) - t0, 500000000);
}

TEST(ControlLoop, RealtimePreciseLoopStaysOnTheGrid)
{
    std::thread([] {
        if (poolbay_affinity_init(-1, 10) != 0)
            GTEST_SKIP() << "no real-time priority here";
        // A 1 ms grid for 50 passes; each wake lying in a later period shows that no period ran
        // twice.
        constexpr int64_t interval = 1000000;
        LoopRecord rec;
        rec.stopAfter = 50;
        memcontrol_loop(interval, 0, true, &rec, nullptr, recIter, nullptr);
        ASSERT_EQ(rec.wakes.size(), 50u);
        for (size_t i = 1; i < rec.wakes.size(); ++i)
            EXPECT_GT(memtime_divint64(rec.wakes[i], interval),
                      memtime_divint64(rec.wakes[i - 1], interval));
    }).join();
}

TEST(ControlLoop, BrokenArgumentsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoopRecord rec;
    // One assertion covers all three argument checks, so a null iteration routine, a negative
    // interval and a negative start all die with the same text.
    const char *msg = "NULL != iteration_rtn && interval_nano >= 0 && start_tai_nano >= 0";
    EXPECT_DEATH(memcontrol_loop(1000, 0, false, &rec, nullptr, nullptr, nullptr), msg);
    EXPECT_DEATH(memcontrol_loop(-1, 0, false, &rec, nullptr, recIter, nullptr), msg);
    EXPECT_DEATH(memcontrol_loop(1000, -1, false, &rec, nullptr, recIter, nullptr), msg);
}

}  // namespace
