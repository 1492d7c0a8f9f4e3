// Threading services shaped like the Windows calls of the same names:
// counting semaphores and waiting on them, yielding the processor and
// thread-local storage slots.
//
// A semaphore HANDLE is a descriptor like every handle of these stand-ins
// (win_base.h), so CloseHandle closes it; the semaphore itself lives in this
// process (kernel_object.h), so one released unit wakes one waiter.
#ifndef PLATFORM_THREADING_H_
#define PLATFORM_THREADING_H_

#include <pthread.h>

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

// Waits up to `milliseconds` (INFINITE: no limit) for an object to be
// signalled: a semaphore (one unit is taken), an event (events.h; it is
// reset), a process (process.h; signalled once the process has ended), or
// any other descriptor, signalled while it is readable. Returns
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (with the last error
// ERROR_INVALID_HANDLE for a handle that is not open).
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

// Critical sections: locks that the thread holding them may enter again,
// in the Windows layout's leading fields (what a debugger or another process
// reading this one's memory finds), with the lock itself behind them.
// DebugInfo is non-null for a section initialised with debug information.
struct RTL_CRITICAL_SECTION_DEBUG {
  WORD Type;
  WORD CreatorBackTraceIndex;
  struct RTL_CRITICAL_SECTION* CriticalSection;
};
struct RTL_CRITICAL_SECTION {
  RTL_CRITICAL_SECTION_DEBUG* DebugInfo;
  LONG LockCount;       // -1 while free
  LONG RecursionCount;  // how often the owner has entered it
  HANDLE OwningThread;  // the owner's thread id, 0 while free
  HANDLE LockSemaphore;
  uintptr_t SpinCount;
  pthread_mutex_t mutex;
};
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// Forces DebugInfo to be set.
constexpr DWORD CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO = 0x10000000;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// The spin count is kept (the lock itself does not spin). Always TRUE.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);
// `flags` may hold CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO only
// (ERROR_INVALID_PARAMETER otherwise). Reached through
// GetProcAddress(LoadLibraryW(u"kernel32.dll"), ...), as on Windows.
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD flags);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
// Frees what initialisation allocated; the section must be free.
void DeleteCriticalSection(LPCRITICAL_SECTION section);

#endif  // PLATFORM_THREADING_H_
