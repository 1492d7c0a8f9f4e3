/*
 * Checks mutual exclusion by having eight threads increment one plain integer under the lock.
 */
#include "kiln/base/spin_lock.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kiln::base {
namespace {

TEST(SpinLockTest, KeepsACounterExactUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 20000;
  SpinLock lock;
  // Deliberately not atomic, so overlapping increments could lose updates and leave the total
  // short of 8 * 20000 = 160000.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        SpinLockHolder hold(&lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kIncrements);
}

}  // namespace
}  // namespace kiln::base
