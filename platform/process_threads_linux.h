// The threads of another process, for the calls that must go through one that
// still runs. Once a process's main thread has ended (pthread_exit) while
// other threads run on, the process id names that ended thread: the kernel
// refuses the process's memory (process_vm_readv) and descriptors
// (pidfd_getfd) through it, and /proc/<pid> shows an empty memory map, while
// each live thread still reaches all of them. Internal to platform/ and the
// crash handler.
//
// The calls read /proc and allocate: any thread may make them at once, but
// not a signal handler, nor a child between fork and exec.
#ifndef PLATFORM_PROCESS_THREADS_LINUX_H_
#define PLATFORM_PROCESS_THREADS_LINUX_H_

#include <sys/types.h>

#include <vector>

#include "absl/functional/function_ref.h"

namespace platform_internal {

// The ids of the threads of process `pid` that have not ended, in the order
// /proc lists them (the main thread first when it still runs). Empty, with
// errno set, when no thread of it runs (ESRCH), or when /proc has no entry
// for it: the process is gone, or /proc is not there to ask (ENOENT). A
// thread may end at any time, so a caller tries the next one when a thread
// turns out to be gone.
std::vector<pid_t> LiveThreadsOf(pid_t pid);

// For a call on process `pid` that failed with ESRCH because its main thread
// has ended: `attempt` (a call that returns a negative number with errno set
// when it fails) on each other thread that runs, until one succeeds or fails
// otherwise than with ESRCH. Returns that result with its errno, or -1 with
// ESRCH when every thread was gone.
long OnAnotherLiveThread(pid_t pid, absl::FunctionRef<long(pid_t thread)> attempt);

}  // namespace platform_internal

#endif  // PLATFORM_PROCESS_THREADS_LINUX_H_
