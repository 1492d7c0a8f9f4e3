// Threading services shaped like the Windows calls of the same names:
// counting semaphores and waiting on them, the last-error value, yielding the
// processor and thread-local storage slots.
//
// A HANDLE from CreateSemaphoreW is a kernel object that WaitForSingleObject
// waits on and CloseHandle closes. Other waitable stand-ins derive their
// objects from platform_detail::KernelObject so that the same two calls serve
// them.
#ifndef PLATFORM_THREADING_H_
#define PLATFORM_THREADING_H_

#include <cstdint>

typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef LONG* LPLONG;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
struct _SECURITY_ATTRIBUTES;
typedef _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Wait results and the infinite time-out.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// The index TlsAlloc returns when no slot can be had.
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// Error numbers these calls leave in GetLastError, besides ERROR_INVALID_HANDLE
// (6) and ERROR_INVALID_PARAMETER (87), which the registry stand-in names.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

namespace platform_detail {

// The object behind a waitable HANDLE.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Waits up to `milliseconds` (INFINITE: no limit) for the object to be
  // signalled; returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (with the
  // last error set).
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

}  // namespace platform_detail

// The calling thread's last error number, as set by the failing call.
DWORD GetLastError();
void SetLastError(DWORD error);

// Creates an unnamed counting semaphore holding `initial_count` units, at most
// `maximum_count`. `attributes` and `name` must be null (no other form is
// supported). Returns null with the last error ERROR_INVALID_PARAMETER when
// the counts are out of range (initial < 0, maximum <= 0, initial > maximum)
// or a name is given.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name);

// Adds `release_count` units to the semaphore, waking that many waiters.
// When `previous_count` is not null it receives the count before the call.
// Returns FALSE with ERROR_TOO_MANY_POSTS when the count would exceed the
// maximum, ERROR_INVALID_PARAMETER for a count below 1, ERROR_INVALID_HANDLE
// for a handle that is not a semaphore.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);

// Waits up to `milliseconds` for the object; for a semaphore a successful wait
// takes one unit. Returns WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED
// (ERROR_INVALID_HANDLE for a null handle).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Closes a kernel-object handle. Returns FALSE with ERROR_INVALID_HANDLE for
// a null handle. No thread may still wait on it.
BOOL CloseHandle(HANDLE handle);

// Gives the processor to another ready thread; nonzero when one ran (here:
// whenever the scheduler accepted the yield).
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
