// What tells the calling process apart from every other process, where a
// process id alone does not. On Windows a process id names one live process;
// on Linux two live processes share an id when one is in a pid namespace of
// its own (a container's first process is 1, and so is a process 1 that it
// clones or forks into a new namespace below it), and the id of a process
// that has ended is given to another. A process made by fork() learns that it
// is a child from a fork handler; these calls are for the processes that no
// fork handler runs in (a raw clone system call).
//
// The instance pairs the process id with the most telling mark the kernel
// gives, taken once by the process itself:
// - the inode of a pid file descriptor of the process (Linux 6.9 and later:
//   each process has its own, never given to another while the machine
//   runs), which tells apart any two processes;
// - else the inode of its pid namespace, as /proc shows it (a process never
//   leaves its pid namespace), which tells apart processes with one id in two
//   namespaces, but not a process given the id of one that ended;
// - else nothing, and the id alone decides.
//
// Both calls are async-signal-safe: a few system calls (one of them makes and
// closes a descriptor), no lock, no allocation. Any thread may call them.
#ifndef PLATFORM_PROCESS_INSTANCE_H_
#define PLATFORM_PROCESS_INSTANCE_H_

#include <cstdint>

#include "platform/win_base.h"

struct ProcessInstance {
  enum class Mark : uint8_t { kNone, kPidFileInode, kPidNamespaceInode };
  DWORD process_id = 0;  // 0: no process
  Mark mark = Mark::kNone;
  uint64_t mark_value = 0;
};

// The calling process's instance.
ProcessInstance CurrentProcessInstance();

// Whether `instance` (taken by CurrentProcessInstance in some process) is the
// calling process: its id is this process's, and so is its mark where this
// process can read a mark of the same kind now. A mark that cannot be read
// now (no descriptor left, /proc gone) leaves the id to decide, so a process
// never takes its own instance for another's.
bool IsCurrentProcess(const ProcessInstance& instance);

#endif  // PLATFORM_PROCESS_INSTANCE_H_
