// Another process's memory and handles over its pidfd: process_vm_readv and
// process_vm_writev for the memory, pidfd_getfd for the handles, and thread
// pidfds for thread handles. Each goes through a thread that still runs when
// the process's main thread has ended (process_threads_linux.h).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error_text.h"
#include "platform/kernel_object.h"
#include "platform/process.h"
#include "platform/process_threads_linux.h"

namespace {

// pidfd_open's flag for a pidfd of one thread (Linux 6.9), O_EXCL.
constexpr unsigned kPidfdThread = O_EXCL;

// What the kernel tells of a pidfd (PIDFD_GET_INFO, Linux 6.13), in its first
// published layout; only the ids are used.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroup_id;
  uint32_t pid;
  uint32_t tgid;
  uint32_t ppid;
  uint32_t credentials[9];
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoPid = 1;

// The id from PIDFD_GET_INFO; 0 where the kernel has no such request or the
// descriptor is no pidfd, -1 when its process has ended. Only a pidfs
// descriptor is asked, so that the request goes to nothing else.
pid_t PidFromPidfdInfo(int fd) {
  if (!platform_internal::IsPidfsDescriptor(fd)) return 0;
  PidfdInfo info = {};
  info.mask = kPidfdInfoPid;
  if (ioctl(fd, kPidfdGetInfo, &info) == 0) return static_cast<pid_t>(info.pid);
  return errno == ESRCH ? -1 : 0;
}

// The id from the descriptor's fdinfo, read through /proc/thread-self: the
// process's /proc/self is unreadable once its main thread has ended.
pid_t PidFromFdinfo(int fd) {
  std::string path = "/proc/thread-self/fdinfo/" + std::to_string(fd);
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
  return pid;
}

// The process or thread id that pidfd `fd` names; -1 when the descriptor is
// no pidfd or its process has ended. Needs no /proc where the kernel tells
// it directly.
pid_t PidOfPidfd(int fd) {
  if (fd < 0) return -1;
  pid_t pid = PidFromPidfdInfo(fd);
  if (pid == 0) pid = PidFromFdinfo(fd);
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

ssize_t CopyThrough(pid_t id, Direction direction, iovec* local, iovec* remote) {
  return direction == Direction::kRead ? process_vm_readv(id, local, 1, remote, 1, 0)
                                       : process_vm_writev(id, local, 1, remote, 1, 0);
}

BOOL CopyProcessMemory(Direction direction, HANDLE process, uintptr_t remote_address,
                       void* local_buffer, SIZE_T size, SIZE_T* copied) {
  if (copied != nullptr) *copied = 0;
  pid_t pid = ProcessIdOf(process);
  if (pid < 0) return FALSE;
  if (size == 0) return TRUE;
  iovec local = {local_buffer, size};
  iovec remote = {reinterpret_cast<void*>(remote_address), size};
  ssize_t count = CopyThrough(pid, direction, &local, &remote);
  if (count < 0 && errno == ESRCH) {
    // The main thread has ended; any thread that runs on names the memory.
    count = platform_internal::OnAnotherLiveThread(
        pid, [&](pid_t thread) { return CopyThrough(thread, direction, &local, &remote); });
  }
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

// Another process's descriptor `source_fd` as a new descriptor of this one,
// or -1 with errno set.
int TakeDescriptor(int pidfd, int source_fd) {
  int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, source_fd, 0));
  if (fd >= 0 || errno != ESRCH) return fd;
  // A process whose main thread has ended keeps its descriptors in the
  // threads that run on; the process's pidfd reaches only the ended one.
  pid_t pid = PidOfPidfd(pidfd);
  if (pid < 0) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(platform_internal::OnAnotherLiveThread(pid, [source_fd](pid_t thread) {
    int thread_pidfd = static_cast<int>(syscall(SYS_pidfd_open, thread, kPidfdThread));
    if (thread_pidfd < 0) {
      errno = ESRCH;  // whatever kept its pidfd from us, try the next thread
      return -1L;
    }
    long fd = syscall(SYS_pidfd_getfd, thread_pidfd, source_fd, 0);
    int error = errno;
    close(thread_pidfd);
    errno = error;
    return fd;
  }));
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
    fd = platform_internal::HandleNumberAtLeast3(TakeDescriptor(pidfd, source_fd));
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

DWORD GetProcessId(HANDLE process) {
  pid_t pid = ProcessIdOf(process);
  return pid < 0 ? 0 : static_cast<DWORD>(pid);
}
