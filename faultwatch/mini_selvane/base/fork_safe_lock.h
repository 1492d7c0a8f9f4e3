// A mutual-exclusion lock that a fork leaves usable in the child. A lock held
// by a thread at a fork stays held in the child, where that thread does not
// exist; so the crash library's fork handlers take each of its locks before
// the fork (the fork then waits for the thread inside), release them in the
// parent after it, and renew them, free, in the child.
//
// A fork waiting for the lock goes before every thread waiting for it, so it
// waits only for the thread inside, even while other threads take the lock in
// a loop; and it waits only until a deadline. Not re-entrant: the thread that
// holds it must not take it again. Other threads wait for it without a time
// limit. Unlike absl::Mutex it takes no process-wide lock of its own (Debian's
// Abseil checks every absl::Mutex for deadlocks under one process-wide spin
// lock, which any thread of the parent may have held at a fork).
#ifndef MINI_SELVANE_BASE_FORK_SAFE_LOCK_H_
#define MINI_SELVANE_BASE_FORK_SAFE_LOCK_H_

#include <pthread.h>
#include <time.h>

#include "absl/base/thread_annotations.h"
#include "mini_selvane/base/lock.h"

namespace mini_selvane {

class ABSL_LOCKABLE ForkSafeLock {
 public:
  constexpr ForkSafeLock() = default;
  ForkSafeLock(const ForkSafeLock&) = delete;
  ForkSafeLock& operator=(const ForkSafeLock&) = delete;

  void Acquire() ABSL_EXCLUSIVE_LOCK_FUNCTION();
  void Release() ABSL_UNLOCK_FUNCTION();

  // For a fork handler before the fork: takes the lock ahead of the other
  // threads waiting for it, waiting at most until `deadline` (on
  // CLOCK_MONOTONIC); false, without the lock, when the deadline came first.
  bool AcquireBeforeFork(const timespec& deadline) ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true);

  // Only in a forked child, on its one thread, before anything else uses the
  // lock: makes it free, whoever held it or waited for it in the parent.
  void RenewInForkedChild();

 private:
  // Guards the rest; held only for a few instructions at a time.
  pthread_mutex_t guard_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  bool held_ = false;
  int forks_waiting_ = 0;
  int threads_waiting_ = 0;
  // A waiter has been woken and has not run yet: a release wakes no other
  // until it has, so that threads taking the lock in turn do not each wake
  // one in vain.
  bool wake_pending_ = false;
};

using ForkSafeLockHolder = BasicAutoLock<ForkSafeLock>;

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_FORK_SAFE_LOCK_H_
