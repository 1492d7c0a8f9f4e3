/*
 * Linux forms of a few Win32 calls for closing handles, ids and local time. Only CloseHandle
 * reports failure, as FALSE with the last error set.
 */
#include "platform/win_base.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"
#include "platform/handle_companions.h"
#include "platform/kernel_object.h"

BOOL CloseHandle(HANDLE handle) {
  int fd = FdFromHandle(handle);
  if (handle == INVALID_HANDLE_VALUE || fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Both cleanups precede close: once it returns, another thread may get the same number, and
  // cleanup by handle could then hit its new object.
  platform_internal::DetachKernelObject(handle);
  platform_internal::CloseCompanions(handle);
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close a descriptor another thread has just been given.
  if (close(fd) != 0 && errno != EINTR) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// The kernel's thread id, which in the main thread equals the process id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

void GetLocalTime(LPSYSTEMTIME time) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec);
  // Division truncates, so 999999999 ns gives 999, never 1000.
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}
