// A mutual-exclusion lock, the small base library's stand-in for a critical
// section: like one, it may be entered again by the thread that holds it, and
// is free once that thread has left it as often as it entered.
#ifndef MINI_SELVANE_BASE_LOCK_H_
#define MINI_SELVANE_BASE_LOCK_H_

#include <mutex>

#include "absl/base/thread_annotations.h"

namespace mini_selvane {

class ABSL_LOCKABLE Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Release() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds `lock` from its construction to its destruction, on the thread that
// made it. Serves any lock with Acquire() and Release(): Lock here,
// ForkSafeLock (fork_safe_lock.h).
template <typename LockType>
class ABSL_SCOPED_LOCKABLE BasicAutoLock {
 public:
  explicit BasicAutoLock(LockType& lock) ABSL_EXCLUSIVE_LOCK_FUNCTION(lock) : lock_(lock) {
    lock_.Acquire();
  }
  ~BasicAutoLock() ABSL_UNLOCK_FUNCTION() { lock_.Release(); }
  BasicAutoLock(const BasicAutoLock&) = delete;
  BasicAutoLock& operator=(const BasicAutoLock&) = delete;

 private:
  LockType& lock_;
};

using AutoLock = BasicAutoLock<Lock>;

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_LOCK_H_
