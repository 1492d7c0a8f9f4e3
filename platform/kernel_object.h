// Waitable objects that live in this process, such as semaphores, behind
// ordinary handles.
//
// Such a handle is a descriptor like every other (win_base.h), so handles stay
// unique and CloseHandle closes it; the object's state lives here, in user
// space, so that a wait can wake exactly the waiters it should (a descriptor
// that becomes readable wakes every thread polling it). CloseHandle detaches
// the object; a thread still inside a wait keeps it alive until it returns.
#ifndef PLATFORM_KERNEL_OBJECT_H_
#define PLATFORM_KERNEL_OBJECT_H_

#include <memory>

#include "platform/win_base.h"

namespace platform_internal {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Waits up to `milliseconds` (0xFFFFFFFF: no limit) until the object is
  // signalled, consuming what a wait consumes. Returns WAIT_OBJECT_0 or
  // WAIT_TIMEOUT.
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

// Gives `object` a new handle, never descriptor 0, 1 or 2; null (with the
// last error set) when no descriptor can be had.
HANDLE AttachKernelObject(std::shared_ptr<KernelObject> object);

// The object behind `handle`, or null when the handle names none.
std::shared_ptr<KernelObject> FindKernelObject(HANDLE handle);

// Forgets the object behind `handle`, if any; CloseHandle calls it before it
// closes the descriptor.
void DetachKernelObject(HANDLE handle);

// Waits on a handle that is a descriptor of the kernel rather than an object
// above: up to `milliseconds` (0xFFFFFFFF: no limit) until it is readable.
// An event (eventfd) is read, which resets it; when another waiter read it
// first the wait goes on. A process handle (pidfd) is readable once its
// process has ended. Returns WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_HANDLE for a descriptor that is not open.
DWORD WaitForDescriptor(int fd, DWORD milliseconds);

// True for an event of events.h, an eventfd (objects above are named by
// descriptors of another kind), told by the descriptor itself: a write of 0,
// which changes no event. Takes no lock, allocates nothing and needs no
// /proc, so it may run in a signal handler, in a sandbox without /proc and
// after the process's main thread has ended.
bool IsEventDescriptor(int fd);

// True for a pid file descriptor with an inode of its own (pidfs, Linux 6.9
// and later); false for any other descriptor, and for every pidfd of an older
// kernel, where they all share one anonymous inode. Async-signal-safe.
bool IsPidfsDescriptor(int fd);

// Handles are never 0, 1 or 2: those numbers are the standard streams, and 0
// would read as the null handle. Moves a new descriptor `fd` below 3 to the
// lowest free number from 3 on, keeping its close-on-exec flag, and returns
// the number it ends with (`fd` itself when it is 3 or more, or negative).
int HandleNumberAtLeast3(int fd);

}  // namespace platform_internal

#endif  // PLATFORM_KERNEL_OBJECT_H_
