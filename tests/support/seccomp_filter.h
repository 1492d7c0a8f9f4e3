// System calls refused or fatal, as a container's seccomp profile makes them,
// for tests of what the libraries do when the kernel says no.
#ifndef TESTS_SUPPORT_SECCOMP_FILTER_H_
#define TESTS_SUPPORT_SECCOMP_FILTER_H_

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace test_support {

// Installs a filter under which each listed x86-64 system call gets `action`
// (SECCOMP_RET_ERRNO | errno, SECCOMP_RET_KILL_PROCESS, ...) and every other
// call goes through. It binds the calling process and every process it
// starts from then on, for good (it also sets no_new_privs): call it in a
// child made for the test. False when the kernel refuses the filter.
inline bool FilterSystemCalls(std::initializer_list<long> numbers, uint32_t action) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long number : numbers) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The listed system calls fail with `error`.
inline bool RefuseSystemCalls(std::initializer_list<long> numbers, int error) {
  return FilterSystemCalls(numbers,
                           SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA));
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_SECCOMP_FILTER_H_
