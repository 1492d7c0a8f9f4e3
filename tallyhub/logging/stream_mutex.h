// StreamMutex: the lock of one recorder stream's queue (and of the recorder's
// in-progress duration events), taken once, for a few operations, by every
// recording call. An operating-system mutex with lock annotations: Abseil's
// Mutex would also run its process-wide deadlock detector, a setting of the
// host's, on every acquisition.
#ifndef TALLYHUB_LOGGING_STREAM_MUTEX_H_
#define TALLYHUB_LOGGING_STREAM_MUTEX_H_

#include <mutex>

#include "absl/base/thread_annotations.h"

namespace tarnwick::logging {

class ABSL_LOCKABLE StreamMutex {
 public:
  StreamMutex() = default;
  StreamMutex(const StreamMutex&) = delete;
  StreamMutex& operator=(const StreamMutex&) = delete;

  // Blocks until no other thread holds the mutex. Not re-entrant.
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  // REQUIRES: the calling thread holds the mutex.
  void Unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a StreamMutex for its scope.
class ABSL_SCOPED_LOCKABLE StreamLock {
 public:
  explicit StreamLock(StreamMutex* mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~StreamLock() ABSL_UNLOCK_FUNCTION() { mutex_->Unlock(); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  StreamMutex* const mutex_;
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_STREAM_MUTEX_H_
