#include "kiln/base/shared_lock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kiln::base {
namespace {

TEST(SharedLockTest, ReadersShareTheLock) {
  SharedLock lock;
  lock.ReaderLock();
  std::atomic<bool> second_in{false};
  std::thread other([&] {
    ReaderLockHolder hold(&lock);
    second_in = true;
  });
  other.join();  // Would hang if the second reader were excluded.
  EXPECT_TRUE(second_in.load());
  lock.ReaderUnlock();
}

// Readers and writers hammer one lock: a writer is always alone, and readers
// never see a write half done.
TEST(SharedLockTest, WritersAreExclusiveUnderContention) {
  constexpr int kReaders = 6;
  constexpr int kWriters = 2;
  constexpr int kIterations = 5000;
  SharedLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  int64_t first = 0;
  int64_t second = 0;  // Always equal to `first` outside a write.
  std::atomic<bool> violated{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kIterations; ++n) {
        ReaderLockHolder hold(&lock);
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0 || first != second) violated = true;
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kIterations; ++n) {
        lock.WriterLock();
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) violated = true;
        ++first;
        ++second;
        writers_inside.fetch_sub(1);
        lock.WriterUnlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(violated.load());
  EXPECT_EQ(first, int64_t{kWriters} * kIterations);
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace kiln::base
