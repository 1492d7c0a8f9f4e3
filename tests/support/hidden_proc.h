// A process without /proc, as in a sandbox or a chroot started without it,
// for tests of what the libraries do when /proc cannot help.
#ifndef TESTS_SUPPORT_HIDDEN_PROC_H_
#define TESTS_SUPPORT_HIDDEN_PROC_H_

#include <sched.h>
#include <sys/mount.h>

namespace test_support {

// Puts the calling process in a mount namespace of its own whose /proc is an
// empty folder; what it starts from then on inherits it. It binds the process
// for good: call it in a child made for the test. False where the process may
// not (not root).
inline bool HideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_HIDDEN_PROC_H_
