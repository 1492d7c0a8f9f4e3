#include "kiln/base/semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kiln::base {
namespace {

TEST(SemaphoreTest, CountsUnitsWithoutBlocking) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_EQ(semaphore.count(), 0);
  // A post made before anyone waits stays and lets the next waiter through.
  EXPECT_TRUE(semaphore.Post());
  EXPECT_EQ(semaphore.count(), 1);
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_EQ(semaphore.count(), 0);
}

TEST(SemaphoreTest, SleepingWaiterIsWokenByAPost) {
  Semaphore semaphore;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_TRUE(semaphore.Wait());
    woke = true;
  });
  // The count goes negative once the waiter sleeps.
  while (semaphore.count() >= 0) std::this_thread::yield();
  EXPECT_EQ(semaphore.count(), -1);
  EXPECT_FALSE(woke.load());
  EXPECT_TRUE(semaphore.Post());
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(semaphore.count(), 0);
}

// Producers post exactly as many units as consumers take: every wait returns,
// nobody takes a unit twice, and the count ends at 0.
TEST(SemaphoreTest, EveryUnitIsTakenExactlyOnceUnderContention) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kUnitsEach = 20000;
  Semaphore semaphore;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConsumers; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kUnitsEach; ++n) {
        if (n % 3 == 0 && semaphore.TryWait()) {
          taken.fetch_add(1);
          continue;
        }
        EXPECT_TRUE(semaphore.Wait());
        taken.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kProducers; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kUnitsEach; ++n) EXPECT_TRUE(semaphore.Post());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), kConsumers * kUnitsEach);
  EXPECT_EQ(semaphore.count(), 0);
  EXPECT_FALSE(semaphore.TryWait());
}

}  // namespace
}  // namespace kiln::base
