#include "mini_selvane/base/lock.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "test_support/test_support.h"

namespace mini_selvane {
namespace {

// In a child that must finish within 20 seconds, so that a lock which waits
// on its own holder fails the test instead of hanging it.
TEST(LockTest, HolderMayEnterAgainAndOthersWaitUntilItHasLeftAsOften) {
  // Entering twice is the point here, which the lock annotations forbid.
  EXPECT_TRUE(test_support::RunInChildren({[]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    alarm(20);
    Lock lock;
    std::atomic<bool> other_entered{false};
    lock.Acquire();
    lock.Acquire();
    std::thread other([&] {
      AutoLock hold(lock);
      other_entered = true;
    });
    lock.Release();
    // Still held once: the other thread cannot be inside.
    bool excluded = !other_entered.load();
    lock.Release();
    other.join();
    return excluded && other_entered.load();
  }}));
}

}  // namespace
}  // namespace mini_selvane
