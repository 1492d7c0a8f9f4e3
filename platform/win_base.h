// The basic Windows types and the few calls every stand-in shares: handles,
// process and thread ids, and the local time.
//
// A HANDLE of these stand-ins is a Linux file descriptor plus one, carried in
// the pointer's value (HandleFromFd, FdFromHandle). The offset keeps the null
// handle, the failure value of many calls, from ever naming descriptor 0
// (standard input, or whatever file took its place): no handle handed out is
// null, and CloseHandle(NULL) fails. INVALID_HANDLE_VALUE is all ones, as on
// Windows, and never names a descriptor either. Search handles of
// FindFirstFileExW are the one exception: they are closed with FindClose.
#ifndef PLATFORM_WIN_BASE_H_
#define PLATFORM_WIN_BASE_H_

#include <cstdint>

typedef int BOOL;
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

// 100-nanosecond intervals since 1601-01-01 UTC, in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

// Only bInheritHandle is honoured: an inheritable handle stays open across
// exec. Security descriptors are not modelled here.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// The position of a lock range (and, on Windows, of an asynchronous
// operation; the stand-ins run everything synchronously).
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

// `fd` must be a descriptor (0 or above).
inline HANDLE HandleFromFd(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}
// The descriptor a handle names; negative for null, INVALID_HANDLE_VALUE and
// the pseudo-handles, which name none.
inline int FdFromHandle(HANDLE handle) {
  intptr_t value = reinterpret_cast<intptr_t>(handle);
  return value <= 0 || value - 1 > INT32_MAX ? -1 : static_cast<int>(value - 1);
}

// Closes a handle. Fails with ERROR_INVALID_HANDLE for a handle that is not
// open (null and INVALID_HANDLE_VALUE included).
BOOL CloseHandle(HANDLE handle);

DWORD GetCurrentProcessId();
// The kernel's id of the calling thread.
DWORD GetCurrentThreadId();
// The current time in the local time zone, with milliseconds.
void GetLocalTime(LPSYSTEMTIME time);

#endif  // PLATFORM_WIN_BASE_H_
