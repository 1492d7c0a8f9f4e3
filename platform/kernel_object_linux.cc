#include "platform/kernel_object.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/error_text.h"

namespace platform_internal {
namespace {

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<int, std::shared_ptr<KernelObject>> objects;
};

// Never destroyed: handles may be closed by static destructors at exit.
Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

HANDLE AttachKernelObject(std::shared_ptr<KernelObject> object) {
  // The descriptor only names the object; nothing reads or writes it. It is
  // not an eventfd, so that an event is known by its descriptor's kind alone,
  // without the registry's lock (SetEvent runs on crashing threads).
  int fd = HandleNumberAtLeast3(epoll_create1(EPOLL_CLOEXEC));
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  registry.objects[fd] = std::move(object);
  return HandleFromFd(fd);
}

std::shared_ptr<KernelObject> FindKernelObject(HANDLE handle) {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  auto found = registry.objects.find(FdFromHandle(handle));
  return found == registry.objects.end() ? nullptr : found->second;
}

void DetachKernelObject(HANDLE handle) {
  std::shared_ptr<KernelObject> detached;
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  auto found = registry.objects.find(FdFromHandle(handle));
  if (found == registry.objects.end()) return;
  detached = std::move(found->second);
  registry.objects.erase(found);
  lock.unlock();  // the object may be destroyed here, outside the lock
}

namespace {

constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 0x102;
constexpr DWORD kWaitFailed = 0xFFFFFFFF;
constexpr DWORD kInfinite = 0xFFFFFFFF;

}  // namespace

// An eventfd is the one descriptor of an anonymous inode (a mode without a
// file type: eventfd, epoll, signalfd, timerfd, pidfd, ...) that takes an
// eight-byte write, and a write of 0 leaves its count as it is (a waiter it
// wakes finds nothing and waits on). Asking the descriptor itself needs no
// /proc, which a sandbox or a chroot may lack and which a process whose main
// thread has ended cannot read as /proc/self; and it takes no lock and
// allocates nothing. Descriptors that would take the bytes as data (files,
// pipes, sockets, devices) all have a file type, so they are never written.
bool IsEventDescriptor(int fd) {
  if (fd < 0) return false;
  int saved_errno = errno;
  struct stat status;
  bool is_event = false;
  if (fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == 0) {
    const uint64_t nothing = 0;
    ssize_t written;
    while ((written = write(fd, &nothing, sizeof(nothing))) < 0 && errno == EINTR) {
    }
    is_event = written == static_cast<ssize_t>(sizeof(nothing));
  }
  errno = saved_errno;
  return is_event;
}

bool IsPidfsDescriptor(int fd) {
  constexpr long kPidfsMagic = 0x50494446;
  struct statfs file_system;
  return fd >= 0 && fstatfs(fd, &file_system) == 0 &&
         static_cast<long>(file_system.f_type) == kPidfsMagic;
}

DWORD WaitForDescriptor(int fd, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool is_event = IsEventDescriptor(fd);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != kInfinite) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
    }
    pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return kWaitFailed;
    }
    if (ready == 0) return kWaitTimeout;
    if ((entry.revents & POLLNVAL) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return kWaitFailed;
    }
    if (!is_event) return kWaitObject0;
    uint64_t count;
    if (read(fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
      return kWaitObject0;
    }
    if (errno != EAGAIN && errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return kWaitFailed;
    }
    // Another waiter took the signal: wait again for what time is left.
  }
}

int HandleNumberAtLeast3(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int flags = fcntl(fd, F_GETFD);
  int moved = fcntl(fd, (flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

}  // namespace platform_internal
