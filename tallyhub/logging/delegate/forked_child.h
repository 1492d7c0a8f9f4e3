// Whether this process is a child forked from a process that had made (or
// installed) the process-wide recorder. Such a child holds a copy of the
// recorder's memory, with the events the parent had queued, but none of its
// threads: the export thread and the upload transports' network workers stay
// in the parent. A call that waits for one of them (an upload waits for a
// network worker) would never return, a lock that one of them held at the fork
// stays held, and an export would send the parent's events a second time, so
// the C functions do nothing in such a child (see include/tallyhub/tallyhub.h).
//
// A fork handler marks the child. It is registered by WatchForks, which the
// delegate calls before it takes its lock to make or install a recorder, so
// the handler exists whenever that lock may be held. A child made by a raw
// clone system call runs no fork handlers; InheritedRecorderOrCloned catches
// it as another process than the recorder's maker (platform/process_instance.h:
// its id, and where the kernel tells, which process it is beyond the id, so
// that a clone that is process 1 of a new pid namespace is caught too).
//
// A refusal touches nothing that other threads of the parent may have held at
// the fork: no lock, no stream, no clock but the system's (its one line is
// written as base_logging::WriteStandaloneLine writes).
//
// Any thread may call every function here at any time.
#ifndef TALLYHUB_LOGGING_DELEGATE_FORKED_CHILD_H_
#define TALLYHUB_LOGGING_DELEGATE_FORKED_CHILD_H_

#include <atomic>

#include "absl/base/optimization.h"

namespace tarnwick::logging::delegate {

namespace fork_internal {
// Set in the child by the fork handler, or by InheritedRecorderOrCloned.
extern std::atomic<bool> inherited_recorder;
// Logs the warning when this process has not logged it yet; returns true.
bool RefuseInheritedRecorder();
}  // namespace fork_internal

// Registers the fork handler once per process (later calls return at once).
// In every child it runs `reset_delegate_lock`, since a thread the child does
// not have may have held that lock at the fork, and then marks the child when
// NoteRecorderMade had been called. Call it before taking the delegate lock.
void WatchForks(void (*reset_delegate_lock)());

// Call under the delegate lock before making or installing a recorder: from
// then on a child forked from this process counts as having inherited it,
// also when the fork interrupts the making.
void NoteRecorderMade();

// True in a child that inherited the recorder; the first true result of a
// process logs one WARNING line. Otherwise one relaxed atomic load, cheap
// enough for every recording call.
inline bool InheritedRecorder() {
  if (ABSL_PREDICT_TRUE(!fork_internal::inherited_recorder.load(std::memory_order_relaxed))) return false;
  return fork_internal::RefuseInheritedRecorder();
}

// As InheritedRecorder, and also true (from then on for every call) in a
// child made by a raw clone without fork(): a few system calls more, for the
// calls that would wait for the recorder's threads.
bool InheritedRecorderOrCloned();

}  // namespace tarnwick::logging::delegate

#endif  // TALLYHUB_LOGGING_DELEGATE_FORKED_CHILD_H_
