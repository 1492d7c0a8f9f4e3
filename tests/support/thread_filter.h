// A host sandboxed the way older container profiles sandbox a current C
// library: a seccomp filter answers clone3 with EPERM, so no thread can start
// (the C library falls back to clone only on ENOSYS), while fork still works.
#ifndef TESTS_SUPPORT_THREAD_FILTER_H_
#define TESTS_SUPPORT_THREAD_FILTER_H_

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>

#include "tests/support/seccomp_filter.h"

namespace test_support {

// Installs the filter on the calling process (for good) and returns whether a
// thread can no longer start; false where seccomp filters are not available.
inline bool RefuseNewThreads() {
#if defined(__x86_64__) && defined(__NR_clone3)
  if (!RefuseSystemCalls({__NR_clone3}, EPERM)) return false;
  pthread_t probe;
  if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_join(probe, nullptr);
    return false;
  }
  return true;
#else
  return false;
#endif
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_THREAD_FILTER_H_
