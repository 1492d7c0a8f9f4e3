#include "kiln/base/shared_lock.h"

#include "absl/base/thread_annotations.h"

namespace kiln::base {

void SharedLock::ReaderLock() {
  if (writer_waiting_.load(std::memory_order_acquire) != 0) {
    // Queue behind the writer that holds the mutex.
    mutex_.Lock();
    mutex_.Unlock();
  }
  int32_t count = reader_count_.load(std::memory_order_acquire);
  for (;;) {
    if (count > 0) {
      // A group of readers holds the unit: join it.
      if (reader_count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return;
      continue;
    }
    // First reader of a group: take the unit before others may join, so that
    // no reader gets in while the first still waits behind a writer.
    semaphore_.Wait();
    int32_t none = 0;
    if (reader_count_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return;
    // Cannot happen while the unit is held, since only its holder moves the
    // count away from 0; give it back and retry if it ever does.
    semaphore_.Post();
    count = none;
  }
}

void SharedLock::ReaderUnlock() {
  if (reader_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) semaphore_.Post();
}

// A writer holds mutex_ from WriterLock to WriterUnlock, beyond what the
// analysis can follow.
void SharedLock::WriterLock() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  mutex_.Lock();
  writer_waiting_.fetch_add(1, std::memory_order_acq_rel);
  semaphore_.Wait();
}

void SharedLock::WriterUnlock() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  semaphore_.Post();
  writer_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  mutex_.Unlock();
}

}  // namespace kiln::base
