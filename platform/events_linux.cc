/*
 * Builds auto-reset events on eventfd counters, with the descriptor converted to and from a
 * HANDLE. Setting an event adds one to the counter and resetting reads it back to zero, so several
 * signals before a read merge into one. Manual-reset and named events are refused at creation.
 */
#include "platform/events.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/error_text.h"
#include "platform/kernel_object.h"

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) {
  if (manual_reset || name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Non-blocking, so that of several waiters woken by one signal only the one
  // whose read takes it returns, and the others go back to waiting.
  int flags = EFD_NONBLOCK;
  if (attributes == nullptr || !attributes->bInheritHandle) flags |= EFD_CLOEXEC;
  int fd = platform_internal::HandleNumberAtLeast3(eventfd(initial_state ? 1 : 0, flags));
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return HandleFromFd(fd);
}

BOOL SetEvent(HANDLE event) {
  int fd = FdFromHandle(event);
  if (event == INVALID_HANDLE_VALUE || !platform_internal::IsEventDescriptor(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t one = 1;
  while (write(fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  int fd = FdFromHandle(event);
  if (event == INVALID_HANDLE_VALUE || !platform_internal::IsEventDescriptor(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Reading an eventfd takes the whole count and leaves zero. When the event isn't signalled the
  // read fails with EAGAIN, which ends the loop and still counts as success.
  uint64_t count;
  while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  return TRUE;
}
