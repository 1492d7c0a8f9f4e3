// Events shaped like the Windows calls CreateEventW, SetEvent and ResetEvent.
//
// An event is an eventfd descriptor, so it crosses into a child process like
// any inheritable handle and is signalled and waited on from either side.
// Only auto-reset events exist: a wait (WaitForSingleObject, threading.h)
// that sees the event signalled resets it, so one SetEvent releases exactly
// one waiter, whichever process it is in. Several SetEvent calls before a
// wait release one waiter, as on Windows.
#ifndef PLATFORM_EVENTS_H_
#define PLATFORM_EVENTS_H_

#include "platform/threading.h"
#include "platform/win_base.h"

// The right to signal or reset an event (for DuplicateHandle, process.h).
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;

// Creates an unnamed auto-reset event, signalled when `initial_state` is
// TRUE. The handle is inheritable when `attributes` says so. `manual_reset`
// must be FALSE and `name` null (ERROR_NOT_SUPPORTED otherwise). Returns null
// with the last error set on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);

// Signals the event. ERROR_INVALID_HANDLE for a handle that is not an event.
BOOL SetEvent(HANDLE event);

// Makes the event non-signalled.
BOOL ResetEvent(HANDLE event);

#endif  // PLATFORM_EVENTS_H_
