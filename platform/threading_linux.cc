// Threading stand-ins: semaphores over eventfd in semaphore mode, pthread
// keys and sched_yield.
#include "platform/threading.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

int64_t MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name) {
  if (attributes != nullptr || name != nullptr || initial_count < 0 || maximum_count <= 0 ||
      initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = eventfd(static_cast<unsigned>(initial_count), EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return HandleFromFd(fd);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
  if (release_count < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t units = static_cast<uint64_t>(release_count);
  if (write(FdFromHandle(semaphore), &units, sizeof(units)) != sizeof(units)) {
    SetLastError(errno == EAGAIN ? ERROR_TOO_MANY_POSTS : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (previous_count != nullptr) *previous_count = 0;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  int fd = FdFromHandle(handle);
  const int64_t deadline = MonotonicMilliseconds() + milliseconds;
  for (;;) {
    uint64_t unit;
    if (read(fd, &unit, sizeof(unit)) == sizeof(unit)) return WAIT_OBJECT_0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // No unit yet: sleep until the descriptor is readable, then race for it.
    int timeout = -1;
    if (milliseconds != INFINITE) {
      int64_t left = deadline - MonotonicMilliseconds();
      if (left <= 0) return WAIT_TIMEOUT;
      timeout = static_cast<int>(left);
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, timeout);
    if (ready < 0 && errno != EINTR) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (ready > 0 && (entry.revents & POLLNVAL) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
}

BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

DWORD TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
  }
  return static_cast<DWORD>(key);
}

LPVOID TlsGetValue(DWORD index) {
  SetLastError(ERROR_SUCCESS);
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index == TLS_OUT_OF_INDEXES ||
      pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL TlsFree(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES || pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
