// A host sandboxed the way older container profiles sandbox a current C
// library: a seccomp filter answers clone3 with EPERM, so no thread can start
// (the C library falls back to clone only on ENOSYS), while fork still works.
#ifndef TESTS_SUPPORT_THREAD_FILTER_H_
#define TESTS_SUPPORT_THREAD_FILTER_H_

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace test_support {

// Installs the filter on the calling process (for good) and returns whether a
// thread can no longer start; false where seccomp filters are not available.
inline bool RefuseNewThreads() {
#if defined(__x86_64__) && defined(__NR_clone3)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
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
