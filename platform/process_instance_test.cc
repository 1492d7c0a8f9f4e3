#include "platform/process_instance.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "gtest/gtest.h"
#include "tests/support/hidden_proc.h"
#include "tests/support/seccomp_filter.h"

namespace {

using test_support::HideProc;

// Refuses pidfd_open in the calling process from now on, as a sandbox's
// filter may.
bool RefusePidFileDescriptors() {
  return test_support::RefuseSystemCalls({SYS_pidfd_open}, ENOSYS);
}

// Runs `body` in a child (a raw clone when `flags` are given); its exit code,
// or -1 when it did not exit by itself.
int InChild(const std::function<int()>& body, unsigned long flags = 0) {
  pid_t pid = flags == 0 ? fork()
                         : static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0));
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool MayMakeNamespaces() {
  return InChild([] { return unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1; }) == 0;
}

// Whether a process 1 of a new pid namespace, cloned by the raw system call
// from a process 1 that took its instance, is told apart from it: the case
// where the id alone says "the same".
int CloneIntoNewPidNamespaceIsAnother(ProcessInstance::Mark expected_mark) {
  if (unshare(CLONE_NEWPID) != 0) return 10;
  return InChild([expected_mark] {
    ProcessInstance first = CurrentProcessInstance();
    if (first.process_id != 1 || first.mark != expected_mark) return 11;
    if (!IsCurrentProcess(first)) return 12;
    return InChild([&first] { return getpid() == 1 && !IsCurrentProcess(first) ? 0 : 13; },
                   CLONE_NEWPID);
  });
}

TEST(ProcessInstanceTest, TellsAProcessFromItsChildrenAndFromAnotherWithItsId) {
  const struct {
    const char* name;
    std::function<bool()> restrict;  // null: none
    bool needs_root;
    ProcessInstance::Mark mark;
  } kCases[] = {
      {"pid file inode", nullptr, false, ProcessInstance::Mark::kPidFileInode},
      {"pid namespace, pidfd_open refused", &RefusePidFileDescriptors, false,
       ProcessInstance::Mark::kPidNamespaceInode},
      {"no mark, pidfd_open refused and /proc hidden",
       [] { return HideProc() && RefusePidFileDescriptors(); }, true, ProcessInstance::Mark::kNone},
  };
  bool namespaces = MayMakeNamespaces();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !namespaces) continue;
    int code = InChild([&c, namespaces] {
      if (c.restrict != nullptr && !c.restrict()) return 1;
      ProcessInstance mine = CurrentProcessInstance();
      if (mine.process_id != GetCurrentProcessId() || mine.mark != c.mark) return 2;
      if (!IsCurrentProcess(mine)) return 3;
      // A child, forked or cloned, has an id of its own.
      if (InChild([&mine] { return IsCurrentProcess(mine) ? 1 : 0; }) != 0) return 4;
      if (InChild([&mine] { return IsCurrentProcess(mine) ? 1 : 0; }, CLONE_FILES) != 0) return 5;
      if (!namespaces) return 0;
      int clone = CloneIntoNewPidNamespaceIsAnother(c.mark);
      // Without a mark the id decides: the clone is taken for its parent.
      return c.mark == ProcessInstance::Mark::kNone ? (clone == 13 ? 0 : 6) : clone;
    });
    EXPECT_EQ(code, 0);
  }
  if (!namespaces) GTEST_SKIP() << "pid namespaces and the restricted rows need root";
}

}  // namespace
