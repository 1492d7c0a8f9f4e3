// Another process's memory and handles over its pidfd: process_vm_readv and
// process_vm_writev for the memory, pidfd_getfd for the handles, and thread
// pidfds for thread handles.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error_text.h"
#include "platform/kernel_object.h"
#include "platform/process.h"

namespace {

// pidfd_open's flag for a pidfd of one thread (Linux 6.9), O_EXCL.
constexpr unsigned kPidfdThread = O_EXCL;

// The process or thread id that pidfd `fd` names, from its fdinfo; -1 when
// the descriptor is no pidfd or its process has ended.
pid_t PidOfPidfd(int fd) {
  if (fd < 0) return -1;
  std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  pid_t pid = -1;
  char line[128];
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "Pid:", 4) == 0) {
      pid = static_cast<pid_t>(strtol(line + 4, nullptr, 10));
      break;
    }
  }
  fclose(file);
  return pid > 0 ? pid : -1;
}

// The pid a process handle names, or -1 with the last error set.
pid_t ProcessIdOf(HANDLE process) {
  if (process == GetCurrentProcess()) return getpid();
  pid_t pid = process == nullptr || process == INVALID_HANDLE_VALUE
                  ? -1
                  : PidOfPidfd(FdFromHandle(process));
  if (pid < 0) SetLastError(ERROR_INVALID_HANDLE);
  return pid;
}

enum class Direction { kRead, kWrite };

BOOL CopyProcessMemory(Direction direction, HANDLE process, uintptr_t remote_address,
                       void* local_buffer, SIZE_T size, SIZE_T* copied) {
  if (copied != nullptr) *copied = 0;
  pid_t pid = ProcessIdOf(process);
  if (pid < 0) return FALSE;
  if (size == 0) return TRUE;
  iovec local = {local_buffer, size};
  iovec remote = {reinterpret_cast<void*>(remote_address), size};
  ssize_t count = direction == Direction::kRead ? process_vm_readv(pid, &local, 1, &remote, 1, 0)
                                                : process_vm_writev(pid, &local, 1, &remote, 1, 0);
  if (count < 0) {
    // An address that is not mapped is a partial copy of nothing, as on Windows.
    SetLastError(errno == EFAULT  ? static_cast<DWORD>(ERROR_PARTIAL_COPY)
                 : errno == ESRCH ? static_cast<DWORD>(ERROR_INVALID_HANDLE)
                                  : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (copied != nullptr) *copied = static_cast<SIZE_T>(count);
  if (static_cast<SIZE_T>(count) != size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size,
                       SIZE_T* bytes_read) {
  return CopyProcessMemory(Direction::kRead, process, reinterpret_cast<uintptr_t>(address), buffer,
                           size, bytes_read);
}

BOOL WriteProcessMemory(HANDLE process, LPVOID address, LPCVOID buffer, SIZE_T size,
                        SIZE_T* bytes_written) {
  return CopyProcessMemory(Direction::kWrite, process, reinterpret_cast<uintptr_t>(address),
                           const_cast<void*>(buffer), size, bytes_written);
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options) {
  if (target_process != GetCurrentProcess() || target == nullptr || options != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int source_fd = source == INVALID_HANDLE_VALUE ? -1 : FdFromHandle(source);
  if (source_fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd;
  if (source_process == GetCurrentProcess()) {
    fd = fcntl(source_fd, F_DUPFD_CLOEXEC, 3);
  } else {
    int pidfd = source_process == nullptr || source_process == INVALID_HANDLE_VALUE
                    ? -1
                    : FdFromHandle(source_process);
    fd = platform_internal::HandleNumberAtLeast3(
        static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, source_fd, 0)));
  }
  if (fd < 0) {
    SetLastError(errno == EBADF ? static_cast<DWORD>(ERROR_INVALID_HANDLE)
                                : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // pidfd_getfd and F_DUPFD_CLOEXEC both give a close-on-exec descriptor.
  if (inherit) fcntl(fd, F_SETFD, 0);
  *target = HandleFromFd(fd);
  return TRUE;
}

HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id) {
  int fd = platform_internal::HandleNumberAtLeast3(
      static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(thread_id), kPidfdThread)));
  if (fd < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  if (inherit) fcntl(fd, F_SETFD, 0);
  return HandleFromFd(fd);
}

DWORD GetThreadId(HANDLE thread) {
  pid_t id =
      thread == nullptr || thread == INVALID_HANDLE_VALUE ? -1 : PidOfPidfd(FdFromHandle(thread));
  if (id < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(id);
}
