// A reader/writer lock: any number of readers, or one writer.
//
// Readers share the lock's single semaphore unit: the first reader of a group
// takes it and the last gives it back. A writer announces itself in the
// writer-waiting word (new readers then queue behind it on the mutex), holds
// the mutex and takes the unit.
#ifndef TALLYHUB_KILN_BASE_SHARED_LOCK_H_
#define TALLYHUB_KILN_BASE_SHARED_LOCK_H_

#include <atomic>
#include <cstdint>

#include "absl/synchronization/mutex.h"
#include "kiln/base/semaphore.h"

namespace kiln::base {

class SharedLock {
 public:
  SharedLock() = default;
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void ReaderLock();
  void ReaderUnlock();
  void WriterLock();
  void WriterUnlock();

 private:
  std::atomic<int32_t> reader_count_{0};
  std::atomic<int32_t> writer_waiting_{0};
  Semaphore semaphore_{1};
  absl::Mutex mutex_;
};

class ReaderLockHolder {
 public:
  explicit ReaderLockHolder(SharedLock* lock) : lock_(lock) { lock_->ReaderLock(); }
  ~ReaderLockHolder() { lock_->ReaderUnlock(); }
  ReaderLockHolder(const ReaderLockHolder&) = delete;
  ReaderLockHolder& operator=(const ReaderLockHolder&) = delete;

 private:
  SharedLock* lock_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_SHARED_LOCK_H_
