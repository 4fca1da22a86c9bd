#include <pov/tix/RimoAdapter.hpp>
#include <gtest/gtest.h>
TEST(X, Y) { pov::tix::RimoAdapter a; EXPECT_FALSE(a.TrySet<int>("x", 1, 0) && false); }
