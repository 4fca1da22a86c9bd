// Gaussian noise: the Box-Muller pair, its cache, clipping and redrawing.
#include "noisekit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

// The library draws through rand(): this definition takes its place for the
// whole process, counts the calls and can return a fixed value; otherwise it
// forwards to libc's generator.
namespace {
int g_randCalls = 0;
int g_randFixed = -1;
}  // namespace

extern "C" int rand(void)
{
    using RandFn = int (*)(void);
    static RandFn real = reinterpret_cast<RandFn>(dlsym(RTLD_NEXT, "rand"));
    ++g_randCalls;
    return g_randFixed >= 0 ? g_randFixed : real();
}

namespace {

class Noise : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_randFixed = -1;
        drainCache();
        srand(1);  // libc's default seed
        g_randCalls = 0;
    }
    void TearDown() override { g_randFixed = -1; }

    // Empties the cached second value, whatever state an earlier test left.
    static void drainCache()
    {
        g_randCalls = 0;
        randomgauss(0.0, 1.0);
        if (g_randCalls == 0)  // that value came from the cache: now empty
            return;
        randomgauss(0.0, 1.0);  // take the cached half of the fresh pair
    }

    // n standard normal values from the default seed (n even: cache ends empty).
    static std::vector<double> reference(size_t n)
    {
        srand(1);
        std::vector<double> z;
        for (size_t i = 0; i < n; ++i)
            z.push_back(randomgauss(0.0, 1.0));
        srand(1);
        return z;
    }
};

TEST_F(Noise, DefaultSeedGivesTheKnownFirstPair)
{
    EXPECT_NEAR(randomgauss(0.0, 1.0), -0.464892631938965, 1e-14);
    EXPECT_NEAR(randomgauss(0.0, 1.0), 0.3635033976991093, 1e-14);
}

TEST_F(Noise, PairIsDrawnOnceAndTheSecondValueCached)
{
    randomgauss(0.0, 1.0);
    EXPECT_EQ(g_randCalls, 2);
    randomgauss(0.0, 1.0);
    EXPECT_EQ(g_randCalls, 2);
    randomgauss(0.0, 1.0);
    EXPECT_EQ(g_randCalls, 4);
}

TEST_F(Noise, MeanAndSigmaScaleTheStandardValue)
{
    const auto z = reference(2);
    EXPECT_DOUBLE_EQ(randomgauss(10.0, 2.0), 10.0 + 2.0 * z[0]);
    EXPECT_DOUBLE_EQ(randomgauss(-1.0, 0.5), -1.0 + 0.5 * z[1]);
}

TEST_F(Noise, LargestRandValueDoesNotOverflow)
{
    // rand() may return INT_MAX: the +1 must not wrap to a negative number.
    g_randFixed = INT_MAX;
    const double v = randomgauss(0.0, 1.0);
    const double u = (static_cast<double>(INT_MAX) + 1.0) / 2147483649.0;
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_DOUBLE_EQ(v, std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * u));
    g_randFixed = 0;  // the smallest: log stays finite too
    randomgauss(0.0, 1.0);  // cached half
    EXPECT_TRUE(std::isfinite(randomgauss(0.0, 1.0)));
}

TEST_F(Noise, PositiveLimitClipsToExactlyTheLimit)
{
    const size_t n = 2000;
    const auto z = reference(n);
    const double mean = 3.0, sigma = -2.0, limit = 0.5;
    int clipped = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = randomgausslimit(mean, sigma, limit);
        ASSERT_LE(std::fabs(v - mean), limit * std::fabs(sigma) + 1e-12);
        if (std::fabs(z[i]) > limit) {
            ++clipped;
            EXPECT_DOUBLE_EQ(v, mean + sigma * std::copysign(limit, z[i])) << i;
        } else {
            EXPECT_DOUBLE_EQ(v, mean + sigma * z[i]) << i;
        }
    }
    EXPECT_GT(clipped, 0);
}

TEST_F(Noise, NegativeLimitRedrawsInsteadOfClipping)
{
    const size_t n = 4000;
    const auto z = reference(n);
    const double limit = -0.5;
    // The redrawn sequence is the reference with every value beyond the limit left out.
    std::vector<double> kept;
    for (double v : z)
        if (std::fabs(v) <= -limit)
            kept.push_back(v);
    ASSERT_GT(kept.size(), 100u);
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
        const double v = randomgausslimit(1.0, 2.0, limit);
        ASSERT_DOUBLE_EQ(v, 1.0 + 2.0 * kept[i]) << i;
        ASSERT_NE(std::fabs(v - 1.0), 1.0) << "a value was clipped to the limit";
    }
}

TEST_F(Noise, TinyNegativeLimitEndsAndStaysInside)
{
    g_randCalls = 0;
    const double v = randomgausslimit(0.0, 1.0, -1e-12);
    EXPECT_LE(std::fabs(v), 1e-12);
    EXPECT_LE(g_randCalls, 2 * (NOISEKIT_REDRAW_MAX + 1));
}

TEST_F(Noise, ZeroOrNaNLimitMeansNoLimit)
{
    const auto z = reference(4);
    EXPECT_DOUBLE_EQ(randomgausslimit(0.0, 1.0, 0.0), z[0]);
    EXPECT_DOUBLE_EQ(randomgausslimit(0.0, 1.0, std::nan("")), z[1]);
    EXPECT_DOUBLE_EQ(randomgausslimit(0.0, 1.0, 0.0), z[2]);
}

TEST_F(Noise, ZeroSigmaReturnsTheMean)
{
    const auto z = reference(4);
    g_randCalls = 0;
    // The limited form uses up nothing ...
    EXPECT_EQ(randomgausslimit(7.5, 0.0, 0.5), 7.5);
    EXPECT_EQ(g_randCalls, 0);
    EXPECT_DOUBLE_EQ(randomgauss(0.0, 1.0), z[0]);
    EXPECT_EQ(randomgausslimit(7.5, 0.0, -0.5), 7.5);
    EXPECT_DOUBLE_EQ(randomgauss(0.0, 1.0), z[1]);  // the cache was left alone
    // ... the plain form uses up a value.
    EXPECT_EQ(randomgauss(7.5, 0.0), 7.5);
    EXPECT_DOUBLE_EQ(randomgauss(0.0, 1.0), z[3]);
}

}  // namespace
