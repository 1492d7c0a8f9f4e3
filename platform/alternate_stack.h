// An alternate signal stack for the calling thread, so that the exception
// dispatch of exceptions.h can still run on a thread whose own stack has
// overflowed (the kernel ends a thread without one at once, with a plain
// SIGSEGV). Windows needs nothing of the kind: its dispatch finds room on
// every thread. Linux has no hook at thread creation, and a thread can only be
// given a signal stack by code that runs on it, so a library gives one to
// each thread that runs its code.
//
// EnsureAlternateSignalStack gives the calling thread a stack of
// kAlternateSignalStackSize bytes, with an inaccessible guard page below it,
// the first time the thread calls it; later calls on that thread only look at
// a thread-local flag. A thread that already has an alternate stack (one its
// own code installed) keeps it, and a thread whose stack cannot be mapped
// stays without one: neither is tried again. When the thread ends, the stack
// is switched off (only if it is still the thread's alternate stack) and
// unmapped.
//
// Call it on any thread, but not from a signal handler: the first call on a
// thread maps memory and registers the thread-exit release.
#ifndef PLATFORM_ALTERNATE_STACK_H_
#define PLATFORM_ALTERNATE_STACK_H_

#include <cstddef>

// Room for the exception dispatch and the filters it runs: the kernel's
// signal frame (a few KiB with the widest vector state), the CONTEXT and
// record the dispatch builds, and a crash path that logs and waits.
constexpr size_t kAlternateSignalStackSize = 256 * 1024;

void EnsureAlternateSignalStack();

#endif  // PLATFORM_ALTERNATE_STACK_H_
