#include "mini_selvane/base/fork_safe_lock.h"

#include <cerrno>

namespace mini_selvane {

void ForkSafeLock::Acquire() {
  pthread_mutex_lock(&guard_);
  if (held_ || forks_waiting_ > 0) {
    ++threads_waiting_;
    do {
      pthread_cond_wait(&changed_, &guard_);
      wake_pending_ = false;
    } while (held_ || forks_waiting_ > 0);
    --threads_waiting_;
  }
  held_ = true;
  pthread_mutex_unlock(&guard_);
}

// A waiting fork must be among those woken, and the threads woken with it,
// seeing it wait, stand back again.
void ForkSafeLock::Release() {
  pthread_mutex_lock(&guard_);
  held_ = false;
  if (forks_waiting_ > 0) {
    pthread_cond_broadcast(&changed_);
  } else if (threads_waiting_ > 0 && !wake_pending_) {
    wake_pending_ = true;
    pthread_cond_signal(&changed_);
  }
  pthread_mutex_unlock(&guard_);
}

bool ForkSafeLock::AcquireBeforeFork(const timespec& deadline) {
  pthread_mutex_lock(&guard_);
  ++forks_waiting_;
  int waited = 0;
  while (held_ && waited != ETIMEDOUT) {
    waited = pthread_cond_clockwait(&changed_, &guard_, CLOCK_MONOTONIC, &deadline);
  }
  --forks_waiting_;
  // Late, the fork leaves the lock to its holder, whose release wakes the
  // threads that stood back for the fork.
  bool taken = !held_;
  if (taken) held_ = true;
  pthread_mutex_unlock(&guard_);
  return taken;
}

void ForkSafeLock::RenewInForkedChild() {
  guard_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  pthread_cond_init(&changed_, nullptr);
  held_ = false;
  forks_waiting_ = 0;
  threads_waiting_ = 0;
  wake_pending_ = false;
}

}  // namespace mini_selvane
