// The crash library's two process-wide locks, and the fork handlers that
// keep them usable in a child forked while other threads are inside the
// library.
//
// - The registration lock is held by a register or attach call from its start
//   to its end, the start of or attach to the handler included, which runs
//   outside the crash-handler mutex. It also serialises such calls.
// - The crash-handler mutex guards the process-wide crash-handler object and
//   every call made on it (process_setup.cc).
// A thread that holds both took the registration lock first. The small base
// library's local-time lock (mini_selvane/base/logging.h) and the panic
// message's lock (crash_handler.h) are taken under them, never the other way
// round.
//
// The fork handlers are registered when the library is loaded. Before a fork
// the forking thread takes the registration lock, the crash-handler mutex and
// the local-time lock, in that order, ahead of other threads waiting for
// them: the fork waits for the register or attach call, the call on the
// object (a report without a crash until the handler has written it) and the
// local-time lookup that other threads are in, each of which ends without
// waiting for the forking thread, but for 10 seconds at most in all (a call
// stuck longer waits for a file lock that another process holds, or for a
// handler that does not answer; the fork then goes on without that lock).
// After the fork the parent releases what it took, and the child renews all
// three and marks its crash client state as its parent's
// (embercase::NoteForkInChild), so that every C function works in the child
// as in a process of its own, the registration staying the parent's until the
// child registers or attaches itself. Nothing the library runs under these
// locks forks with fork handlers (the handler process is started without
// them), and a thread must not fork while it holds one.
#ifndef CRASH_REPORT_PROCESS_LOCKS_H_
#define CRASH_REPORT_PROCESS_LOCKS_H_

#include "mini_selvane/base/fork_safe_lock.h"

namespace crash_reporter {

extern mini_selvane::ForkSafeLock g_registration_lock;
extern mini_selvane::ForkSafeLock g_crash_handler_mutex ABSL_ACQUIRED_AFTER(g_registration_lock);

}  // namespace crash_reporter

#endif  // CRASH_REPORT_PROCESS_LOCKS_H_
