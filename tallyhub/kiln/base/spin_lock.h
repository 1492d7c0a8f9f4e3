// A one-word lock for the shortest critical sections: it spins, and after
// the first 1001 attempts yields the processor before each further one.
#ifndef TALLYHUB_KILN_BASE_SPIN_LOCK_H_
#define TALLYHUB_KILN_BASE_SPIN_LOCK_H_

#include <atomic>
#include <cstdint>

namespace kiln::base {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock();
  void Unlock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> word_{0};  // 0 free, 1 held.
};

class SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* lock) : lock_(lock) { lock_->Lock(); }
  ~SpinLockHolder() { lock_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* lock_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_SPIN_LOCK_H_
