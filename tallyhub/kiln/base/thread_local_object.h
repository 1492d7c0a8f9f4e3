// One object of type T per thread, created on the thread's first use and kept
// until the ThreadLocalObject itself is deleted (also for threads that ended).
#ifndef TALLYHUB_KILN_BASE_THREAD_LOCAL_OBJECT_H_
#define TALLYHUB_KILN_BASE_THREAD_LOCAL_OBJECT_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/threading.h"

namespace kiln::base {

template <typename T>
class ThreadLocalObject {
 public:
  ThreadLocalObject() : index_(TlsAlloc()) {
    if (index_ == TLS_OUT_OF_INDEXES) {
      std::fprintf(stderr, "***KILN error: Unable to create thread-local storage key: %u\n",
                   GetLastError());
    }
  }
  ThreadLocalObject(const ThreadLocalObject&) = delete;
  ThreadLocalObject& operator=(const ThreadLocalObject&) = delete;

  // Deletes the objects of every thread; no thread may use them any more.
  ~ThreadLocalObject() {
    absl::MutexLock lock(&mutex_);
    for (T* instance : instances_) delete instance;
    instances_.clear();
    if (index_ != TLS_OUT_OF_INDEXES && !TlsFree(index_)) {
      std::fprintf(stderr, "***KILN error: Unable to delete thread-local storage key: %u\n",
                   GetLastError());
    }
  }

  // This thread's object, created on first use; null without a storage slot.
  T* Get() {
    if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
    if (void* existing = TlsGetValue(index_)) return static_cast<T*>(existing);
    T* created = new T();
    if (!TlsSetValue(index_, created)) {
      std::fprintf(stderr, "***KILN error: Unable to set thread-local storage pointer: %u\n",
                   GetLastError());
      delete created;
      return nullptr;
    }
    absl::MutexLock lock(&mutex_);
    instances_.push_back(created);
    return created;
  }

  uint32_t index() const { return index_; }

 private:
  const uint32_t index_;
  std::vector<T*> instances_ ABSL_GUARDED_BY(mutex_);
  absl::Mutex mutex_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_THREAD_LOCAL_OBJECT_H_
