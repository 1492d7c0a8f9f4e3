// Ending processes, sleeping, and letting a crash handler read this process:
// the calls a crashing process makes, so each is safe in a signal handler.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace {

// The error Windows gives where the kill failed with `error`: a handle that
// names no process, or a process that may not be ended. An ended process
// (ESRCH) is refused there as access denied too.
DWORD TerminateProcessError(int error) {
  switch (error) {
    case EBADF:
    case EINVAL:
      return ERROR_INVALID_HANDLE;
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  if (process == GetCurrentProcess()) _exit(static_cast<int>(exit_code));
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (syscall(SYS_pidfd_send_signal, FdFromHandle(process), SIGKILL, nullptr, 0) != 0) {
    SetLastError(TerminateProcessError(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  // A pidfd reads ready once its process has ended; any other descriptor
  // refuses the signal 0 below.
  int fd = FdFromHandle(process);
  if (process == nullptr || process == INVALID_HANDLE_VALUE ||
      (syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno != ESRCH)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pollfd entry = {fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&entry, 1, 0)) < 0 && errno == EINTR) {
  }
  *exit_code = ready > 0 ? 0 : STILL_ACTIVE;
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  int saved_errno = errno;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

BOOL AllowProcessMemoryAccess(DWORD process_id) {
  // Without Yama the kernel knows no such option; then nothing is needed.
  if (prctl(PR_SET_PTRACER, static_cast<unsigned long>(process_id), 0, 0, 0) != 0 &&
      errno != EINVAL) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL IsProcessMemoryReadable() {
  // 1 is dumpable; 0 is not, nor is 2 (dumpable for root only, as set-id
  // programs may be).
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

BOOL SetProcessMemoryReadable(BOOL readable) {
  if (prctl(PR_SET_DUMPABLE, readable ? 1UL : 0UL, 0, 0, 0) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
