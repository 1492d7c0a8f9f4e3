// The threads of another process, for the calls that must go through one that
// still runs. Once a process's main thread has ended (pthread_exit) while
// other threads run on, the process id names that ended thread: the kernel
// refuses the process's memory (process_vm_readv) and descriptors
// (pidfd_getfd) through it, and /proc/<pid> shows an empty memory map, while
// each live thread still reaches all of them. Internal to platform/ and the
// crash handler.
#ifndef PLATFORM_PROCESS_THREADS_LINUX_H_
#define PLATFORM_PROCESS_THREADS_LINUX_H_

#include <sys/types.h>

#include <vector>

namespace platform_internal {

// The ids of the threads of process `pid` that have not ended, in the order
// /proc lists them (the main thread first when it still runs). Empty, with
// errno set, when the process is gone (ESRCH) or /proc is not there to ask. A thread may end at any time,
// so a caller tries the next one when a thread turns out to be gone.
std::vector<pid_t> LiveThreadsOf(pid_t pid);

}  // namespace platform_internal

#endif  // PLATFORM_PROCESS_THREADS_LINUX_H_
