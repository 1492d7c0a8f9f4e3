#include "crash_report/process_locks.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>

#include "absl/base/attributes.h"
#include "embercase/client/crash_client_state.h"
#include "mini_selvane/base/logging.h"

namespace crash_reporter {

ABSL_CONST_INIT mini_selvane::ForkSafeLock g_registration_lock;
ABSL_CONST_INIT mini_selvane::ForkSafeLock g_crash_handler_mutex;

namespace {

// How long a fork waits, in all, for the threads inside the library. Their
// calls end in milliseconds; only one that waits for a file lock held by
// another process, or for a handler that does not answer, takes longer.
constexpr long kForkWaitSeconds = 10;

// The locks, in the order a fork takes them.
mini_selvane::ForkSafeLock* const kLocks[] = {&g_registration_lock, &g_crash_handler_mutex,
                                              &mini_selvane::LocalTimeLock()};
constexpr int kLockCount = sizeof(kLocks) / sizeof(kLocks[0]);

// Which of them the forking thread took: two threads may fork at once.
thread_local bool taken_for_fork[kLockCount];

void HoldLocksForFork() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kForkWaitSeconds;
  for (int i = 0; i < kLockCount; ++i) taken_for_fork[i] = kLocks[i]->AcquireBeforeFork(deadline);
}

void ReleaseLocksInParent() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = kLockCount - 1; i >= 0; --i) {
    if (taken_for_fork[i]) kLocks[i]->Release();
  }
}

// On the child's one thread, before fork() returns there. A lock the fork
// could not take in time is renewed as well: its holder, stuck in a wait of
// its own, does not exist here.
void RenewLocksInChild() {
  for (mini_selvane::ForkSafeLock* lock : kLocks) lock->RenewInForkedChild();
  embercase::NoteForkInChild();
}

// At load, before any of the locks can be taken. glibc removes the handlers
// again when the library is unloaded.
[[maybe_unused]] const bool fork_handlers_registered = [] {
  int error = pthread_atfork(&HoldLocksForFork, &ReleaseLocksInParent, &RenewLocksInChild);
  // Logging is not configured yet at load; this goes where the runners'
  // exception texts go.
  if (error != 0) fprintf(stderr, "Faultwatch: pthread_atfork failed (%d)\n", error);
  return error == 0;
}();

}  // namespace
}  // namespace crash_reporter
