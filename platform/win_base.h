// The basic Windows types and the few calls every stand-in shares: handles,
// process and thread ids, and the local time.
//
// A HANDLE of these stand-ins is a Linux file descriptor carried in the
// pointer's value (HandleFromFd, FdFromHandle); INVALID_HANDLE_VALUE is all
// ones, as on Windows, and never names a descriptor. Search handles of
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
typedef const char* LPCSTR;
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

inline HANDLE HandleFromFd(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
inline int FdFromHandle(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// Closes a handle. Fails with ERROR_INVALID_HANDLE for a handle that is not
// open (INVALID_HANDLE_VALUE included).
BOOL CloseHandle(HANDLE handle);

DWORD GetCurrentProcessId();
// The kernel's id of the calling thread.
DWORD GetCurrentThreadId();
// The current time in the local time zone, with milliseconds.
void GetLocalTime(LPSYSTEMTIME time);

#endif  // PLATFORM_WIN_BASE_H_
