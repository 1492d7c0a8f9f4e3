#include "mini_selvane/base/fork_safe_lock.h"

namespace mini_selvane {

// A thread that has not yet asked for the lock when a fork starts waiting
// for it stands back until the fork has it; threads already waiting may
// still go first, and a fork waits only for them.
void ForkSafeLock::Acquire() {
  if (forks_waiting_.load(std::memory_order_acquire) > 0) WaitForForks();
  pthread_mutex_lock(&mutex_);
}

void ForkSafeLock::Release() { pthread_mutex_unlock(&mutex_); }

bool ForkSafeLock::AcquireBeforeFork(const timespec& deadline) {
  forks_waiting_.fetch_add(1, std::memory_order_acq_rel);
  bool taken = pthread_mutex_clocklock(&mutex_, CLOCK_MONOTONIC, &deadline) == 0;
  pthread_mutex_lock(&gate_);
  forks_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  pthread_cond_broadcast(&forks_done_);
  pthread_mutex_unlock(&gate_);
  return taken;
}

void ForkSafeLock::WaitForForks() {
  pthread_mutex_lock(&gate_);
  while (forks_waiting_.load(std::memory_order_acquire) > 0) {
    pthread_cond_wait(&forks_done_, &gate_);
  }
  pthread_mutex_unlock(&gate_);
}

void ForkSafeLock::RenewInForkedChild() {
  mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  pthread_mutex_init(&gate_, nullptr);
  pthread_cond_init(&forks_done_, nullptr);
  forks_waiting_.store(0, std::memory_order_relaxed);
}

}  // namespace mini_selvane
