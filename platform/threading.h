// Threading services shaped like the Windows calls of the same names:
// counting semaphores and waiting on them, yielding the processor and
// thread-local storage slots.
//
// A semaphore HANDLE is a descriptor like every handle of these stand-ins
// (win_base.h), so CloseHandle closes it; the semaphore itself lives in this
// process (kernel_object.h), so one released unit wakes one waiter.
#ifndef PLATFORM_THREADING_H_
#define PLATFORM_THREADING_H_

#include <cstdint>

#include "platform/error_text.h"
#include "platform/win_base.h"

typedef LONG* LPLONG;

// Wait results and the infinite time-out.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// The index TlsAlloc returns when no slot can be had.
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

constexpr LONG ERROR_TOO_MANY_POSTS = 298;

// Creates an unnamed counting semaphore holding `initial_count` units.
// `attributes` and `name` must be null. Returns null with the last error
// ERROR_INVALID_PARAMETER when the counts are out of range (initial < 0,
// maximum <= 0, initial > maximum) or a name is given. The maximum is checked
// here and by ReleaseSemaphore.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name);

// Adds `release_count` units, waking that many waiters. `previous_count`, when
// not null, receives the count before the release. Returns FALSE with
// ERROR_INVALID_PARAMETER for a count below 1, ERROR_TOO_MANY_POSTS when the
// count would pass the maximum (nothing is added), ERROR_INVALID_HANDLE for a
// handle that is not an open semaphore.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);

// Waits up to `milliseconds` (INFINITE: no limit) for a semaphore and takes
// one unit. Returns WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (with the last
// error ERROR_INVALID_HANDLE for a handle that is not a semaphore).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Gives the processor to another ready thread; nonzero when the scheduler
// accepted the yield.
BOOL SwitchToThread();

// Thread-local storage: a slot index valid in every thread, holding a
// separate pointer per thread (null until set). TlsAlloc returns
// TLS_OUT_OF_INDEXES when no slot is left (last error
// ERROR_NOT_ENOUGH_MEMORY); TlsGetValue of a slot never set returns null;
// TlsSetValue and TlsFree return FALSE for an index that is not allocated.
DWORD TlsAlloc();
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
BOOL TlsFree(DWORD index);

#endif  // PLATFORM_THREADING_H_
