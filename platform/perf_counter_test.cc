/*
 * Checks that successive counter readings do not decrease, that the frequency is positive and the
 * same when asked again, and that both calls refuse null.
 */
#include "platform/perf_counter.h"

#include "gtest/gtest.h"

namespace {

TEST(PerfCounterTest, CounterNeverGoesBackAndFrequencyIsFixed) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_GT(frequency.QuadPart, 0);
  LARGE_INTEGER previous;
  ASSERT_TRUE(QueryPerformanceCounter(&previous));
  for (int i = 0; i < 1000; ++i) {
    LARGE_INTEGER now;
    ASSERT_TRUE(QueryPerformanceCounter(&now));
    // Equal readings pass, since two calls can fall within one tick.
    ASSERT_GE(now.QuadPart, previous.QuadPart);
    previous = now;
  }
  LARGE_INTEGER again;
  QueryPerformanceFrequency(&again);
  EXPECT_EQ(again.QuadPart, frequency.QuadPart);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

}  // namespace
