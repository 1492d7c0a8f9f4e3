#include "mini_selvane/base/fork_safe_lock.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "test_support/test_support.h"

namespace mini_selvane {
namespace {

timespec MonotonicNowPlusMilliseconds(long milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += (milliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

// In a child that must finish within 20 seconds, so that a lost wake-up
// fails the test instead of hanging it. A holder that keeps the lock past a
// fork's deadline keeps it: the fork goes on without it, and a thread that
// stood back for the fork still gets the lock once the holder releases it.
TEST(ForkSafeLockTest, AForkThatWaitedPastItsDeadlineLeavesTheLockToItsHolder) {
  EXPECT_TRUE(test_support::RunInChildren({[]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    alarm(20);
    ForkSafeLock lock;
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
      ForkSafeLockHolder hold(lock);
      held = true;
      while (!release) usleep(1000);
    });
    while (!held) usleep(1000);
    std::atomic<bool> other_entered{false};
    std::thread other([&] {
      ForkSafeLockHolder hold(lock);
      other_entered = true;
    });
    bool taken = lock.AcquireBeforeFork(MonotonicNowPlusMilliseconds(100));
    bool excluded = !other_entered;
    release = true;
    holder.join();
    other.join();
    // Free again, for a fork as for anyone.
    bool free_again = lock.AcquireBeforeFork(MonotonicNowPlusMilliseconds(10000));
    if (free_again) lock.Release();
    return !taken && excluded && other_entered && free_again;
  }}));
}

}  // namespace
}  // namespace mini_selvane
