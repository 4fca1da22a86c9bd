// Processor choice, the frequency table, the tick conversions and spins.
#include "child_process.h"
#include "poolbay_internal.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using poolbay_test::runChild;

// One row of the choice table: behaviour is printed when the row fails, allowed lists the usable
// processor numbers, and expected is the chosen processor or -1.
struct ChoiceCase {
    const char *behaviour;
    std::vector<int> allowed;
    int cpuIndex;
    int expected;
};

// Negative indexes count down from the highest allowed processor, skipping holes. A non-negative
// index must itself be allowed, and anything out of range gives -1.
TEST(AffinityChoice, TableOfCases)
{
    const std::vector<int> eight = {0, 1, 2, 3, 4, 5, 6, 7};
    const ChoiceCase cases[] = {
        {"-1 is the highest allowed", eight, -1, 7},
        {"-2 the next lower", eight, -2, 6},
        {"-8 the lowest of eight", eight, -8, 0},
        {"-9 is beyond eight", eight, -9, -1},
        {"8 is not there", eight, 8, -1},
        {"1024 is beyond the set", eight, 1024, -1},
        {"0 is allowed", eight, 0, 0},
        {"counting skips holes", {1, 4, 9}, -2, 4},
        {"a hole is not allowed", {1, 4, 9}, 5, -1},
        {"-3 of three", {1, 4, 9}, -3, 1},
        {"INT_MIN is beyond any set", eight, INT_MIN, -1},
        {"INT_MAX is beyond any set", eight, INT_MAX, -1},
        {"-1024 is beyond the set", eight, -1024, -1},
    };
    for (const auto &c : cases) {
        // Every case uses a fresh 1024-entry set with only its listed processors marked.
        std::vector<unsigned char> set(1024, 0);
        for (int cpu : c.allowed)
            set[cpu] = 1;
        EXPECT_EQ(poolbay_internal_choose_cpu(set.data(), 1024, c.cpuIndex), c.expected)
            << c.behaviour;
    }
}

class CpuInfoFile : public ::testing::Test {
protected:
    // Death-test children re-run the test body: they inherit the parent's key
    // through the environment and name the same file, which the parent removes.
    void SetUp() override
    {
        if (!getenv("POOLBAY_TEST_KEY"))
            setenv("POOLBAY_TEST_KEY", std::to_string(getpid()).c_str(), 1);
        path_ = ::testing::TempDir() + "poolbay_cpuinfo_" + getenv("POOLBAY_TEST_KEY");
    }
    // Overwrites the shared file on each call and returns its path, so each death case reads only
    // its own text.
    std::string write(const std::string &text)
    {
        std::ofstream(path_) << text;
        return path_;
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(CpuInfoFile, BogomipsGiveHalfAMillionHzEach)
{
    // A line over 400 characters that contains "bogomips : 1" inside it, which must not count as
    // that processor's bogomips.
    const std::string longFlags = "flags\t\t: " + std::string(400, 'x') + " bogomips : 1\n";
    int count = 0;
    double *tab = poolbay_internal_cpufreq_table_read(
        write("processor\t: 0\nvendor_id\t: Test\ncpu MHz\t\t: 3000.000\n" + longFlags +
              "bogomips\t: 5999.98\n\nprocessor\t: 2\nbogomips\t: 4192.06\n")
            .c_str(),
        &count);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(count, 3);
    // The table comes from bogomips, not from "cpu MHz": 5999.98 / 2 MHz = 2999990000 Hz.
    EXPECT_DOUBLE_EQ(tab[0], 2999990000.0);
    // Processor 1 is not listed, so its entry stays 0. count is 3 because the last processor is 2.
    EXPECT_DOUBLE_EQ(tab[1], 0.0);
    EXPECT_DOUBLE_EQ(tab[2], 2096030000.0);
    free(tab);
}

TEST_F(CpuInfoFile, MalformedTablesStopTheProcess)
{
    // The threadsafe style re-runs the test body in the child, which is why SetUp passes the file
    // key through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int count = 0;
    // Each expected text is the assertion that stops the process: bogomips before any processor,
    // decreasing processor numbers, bogomips of 120000 or more, and a missing file.
    EXPECT_DEATH(poolbay_internal_cpufreq_table_read(write("bogomips : 100\n").c_str(), &count),
                 "cpuIx >= 0");
    EXPECT_DEATH(poolbay_internal_cpufreq_table_read(
                     write("processor : 3\nprocessor : 2\n").c_str(), &count),
                 "val>cpuIx && val < CPU_SETSIZE");
    EXPECT_DEATH(poolbay_internal_cpufreq_table_read(
                     write("processor : 0\nbogomips : 120000\n").c_str(), &count),
                 "val>0 && val < 120000");
    EXPECT_DEATH(poolbay_internal_cpufreq_table_read("/nonexistent/cpuinfo", &count),
                 "no frequency");
}

// The lowest processor this process may run on (a test may be started with a
// restricted affinity, e.g. under taskset).
int firstAllowedCpu()
{
    cpu_set_t allowed;
    // When the affinity cannot be read, this falls back to processor 0.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            return i;
    return 0;
}

// The time-stamp state is per thread: each case runs on a thread of its own.
template <typename F>
void onThread(F f)
{
    std::thread t(f);
    t.join();
}

TEST(Affinity, PinsToTheHighestAllowedProcessorAndReadsItsFrequency)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int highest = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            highest = i;
    onThread([&] {
        // A new thread starts with no processor chosen (-1) until poolbay_affinity_init is called.
        EXPECT_EQ(poolbay_affinity_get_coreIx(), -1);
        EXPECT_EQ(poolbay_affinity_init(-1, 0), 0);
        EXPECT_EQ(poolbay_affinity_get_coreIx(), highest);
        EXPECT_EQ(poolbay_affinity_get_priority(), 0);
        EXPECT_EQ(sched_getcpu(), highest);
        EXPECT_GT(memcpu_timestamp_freq(), 100000000u);
        // A processor number of CPU_SETSIZE is refused with -1 and leaves the earlier choice in
        // place.
        EXPECT_EQ(poolbay_affinity_init(CPU_SETSIZE, 0), -1);
        EXPECT_EQ(poolbay_affinity_get_coreIx(), highest);  // nothing changed
    });
}

TEST(Affinity, PriorityZeroLeavesSchedulingAlone)
{
    onThread([] {
        // Priority 0 pins the thread but keeps the default SCHED_OTHER policy.
        ASSERT_EQ(poolbay_affinity_init(firstAllowedCpu(), 0), 0);
        int policy = -1;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
        EXPECT_EQ(policy, SCHED_OTHER);
    });
}

TEST(Affinity, RealtimePriorityIsGrantedOrRefusedCleanly)
{
    onThread([] {
        const int ret = poolbay_affinity_init(firstAllowedCpu(), 98);
        int policy = -1;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
        // Without the right to raise the priority, init returns -2 and leaves both the priority
        // and the policy untouched.
        if (ret == 0) {
            EXPECT_EQ(poolbay_affinity_get_priority(), 98);
            EXPECT_EQ(policy, SCHED_FIFO);
        } else {
            EXPECT_EQ(ret, -2);
            EXPECT_EQ(poolbay_affinity_get_priority(), 0);
            EXPECT_EQ(policy, SCHED_OTHER);
        }
    });
}

TEST(Affinity, PriorityOutsideTheFifoRangeStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both values, one too high and one too low, stop the process with the same assertion text.
    EXPECT_DEATH(poolbay_affinity_init(firstAllowedCpu(), 100), "realtimeprio <= sched_get_priority_max");
    EXPECT_DEATH(poolbay_affinity_init(firstAllowedCpu(), -1), "realtimeprio <= sched_get_priority_max");
}

TEST(Timestamp, OverrideSetsTheScalePairAndConversions)
{
    // Runs in a forked child so the frequency override does not reach other tests and the debug
    // lines on stdout can be captured.
    auto r = runChild([] {
        memcpu_debug_override_freqkHz(3000000);  // 3 GHz: no shift needed
        if (poolbay_affinity_init(firstAllowedCpu(), 0) != 0)
            return 10;
        double hz;
        uint64_t f, g;
        uint32_t khz;
        poolbay_internal_cpu_state(&hz, &f, &g, &khz);
        // At 3 GHz the scale pair is Hz over 1e9. This gives from_nano(1) = 3 ticks, to_sec(1.5e9)
        // = 0.5 and from_sec(2.0) = 6e9.
        if (hz != 3e9 || f != 3000000000u || g != 1000000000u || khz != 3000000)
            return 11;
        if (memcpu_timestamp_to_nano(3000000000u) != 1000000000u)
            return 12;
        if (memcpu_timestamp_from_nano(1000000000) != 3000000000u)
            return 13;
        if (memcpu_timestamp_from_nano(1) != 3)
            return 14;
        if (memcpu_timestamp_to_sec(1500000000u) != 0.5)
            return 15;
        if (memcpu_timestamp_from_sec(2.0) != 6000000000u)
            return 16;
        if (memcpu_timestamp_freq() != 3000000000u)
            return 17;

        memcpu_debug_override_freqkHz(20000000);  // 2e10 Hz >= 2^34: shift by 1
        if (poolbay_affinity_init(firstAllowedCpu(), 0) != 0)
            return 20;
        poolbay_internal_cpu_state(&hz, &f, &g, &khz);
        // At 2e10 Hz both scales are halved, to 1e10 and 5e8. Their ratio is kept, so 2e10 ticks
        // still convert to 1e9 ns.
        if (f != 10000000000u || g != 500000000u)
            return 21;
        if (memcpu_timestamp_to_nano(20000000000u) != 1000000000u)
            return 22;
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The captured stdout must match line for line, for both overrides in order.
    EXPECT_EQ(r.out,
              "Debug: Timestamp Freq=0 kHz\n"
              "Debug: Override  Freq=3000000 kHz\n"
              "Debug: Timestamp cpuFreqHz=3000000000\n"
              "Debug: Timestamp cpuFreqScale=3000000000\n"
              "Debug: Timestamp cpuGigaScale=1000000000\n"
              "Debug: Timestamp Freq=3000000 kHz\n"
              "Debug: Override  Freq=20000000 kHz\n"
              "Debug: Timestamp cpuFreqHz=20000000000\n"
              "Debug: Timestamp cpuFreqScale=10000000000\n"
              "Debug: Timestamp cpuGigaScale=500000000\n");
}

TEST(Timestamp, ConversionsRefuseAThreadWithoutSetUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs on a thread that never called poolbay_affinity_init, so each
    // conversion and spin stops on the zero frequency.
    EXPECT_DEATH(memcpu_timestamp_to_nano(1), "0 != cpuFreqkHz");
    EXPECT_DEATH(memcpu_timestamp_from_nano(1), "0 != cpuFreqkHz && memcpu_timestamp_nano >= 0");
    EXPECT_DEATH(memcpu_timestamp_from_sec(1), "0 != cpuFreqkHz && memcpu_timestamp_sec >= 0");
    EXPECT_DEATH(memcpu_spindelay_raw(1), "0 != cpuFreqkHz");
    EXPECT_DEATH(memcpu_spindelay_nano(1), "0 != cpuFreqkHz");
}

TEST(Timestamp, NegativeInputsAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Setting up first ensures only the negative-input check can fail.
    EXPECT_DEATH(
        {
            poolbay_affinity_init(firstAllowedCpu(), 0);
            memcpu_timestamp_from_nano(-1);
        },
        "memcpu_timestamp_nano >= 0");
}

TEST(Spin, NonPositiveDelaysReturnAtOnceEvenWithoutSetUp)
{
    onThread([] {
        // Zero, negative and NaN lengths must return before the frequency is checked; otherwise
        // this unprepared thread would stop as in the death tests above.
        memcpu_spindelay_nano(0);
        memcpu_spindelay_nano(-5000000000LL);
        memcpu_spindelay_sec(0.0);
        memcpu_spindelay_sec(-1.0);
        memcpu_spindelay_sec(std::nan(""));
    });
}

TEST(Spin, DelaysLastAtLeastTheirLength)
{
    onThread([] {
        ASSERT_EQ(poolbay_affinity_init(-1, 0), 0);
        for (int64_t ns : {20000LL, 149999LL, 150000LL, 2000000LL}) {
            const auto t0 = std::chrono::steady_clock::now();
            memcpu_spindelay_nano(ns);
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
            // bogomips are a rounded figure of the counter's rate: allow 2 %.
            EXPECT_GE(took, ns * 98 / 100) << ns;
        }
        const auto t0 = std::chrono::steady_clock::now();
        memcpu_spindelay_sec(0.002);
        // 1960 µs is 98 % of 2 ms, the same tolerance as the nanosecond cases.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(1960));
    });
}

}  // namespace
