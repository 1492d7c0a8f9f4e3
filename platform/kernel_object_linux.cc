#include "platform/kernel_object.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string_view>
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
  int fd = epoll_create1(EPOLL_CLOEXEC);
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

// What /proc/self/fd says the descriptor is, e.g. "anon_inode:[eventfd]".
// The path is put together by hand: this runs in signal handlers.
bool DescriptorKindIs(int fd, std::string_view kind) {
  char link[32] = "/proc/self/fd/";
  size_t length_of_prefix = sizeof("/proc/self/fd/") - 1;
  char digits[12];
  int count = 0;
  for (unsigned value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  for (int i = 0; i < count; ++i) link[length_of_prefix + i] = digits[count - 1 - i];
  link[length_of_prefix + count] = '\0';
  char target[64];
  ssize_t length = readlink(link, target, sizeof(target));
  return length > 0 && std::string_view(target, static_cast<size_t>(length)) == kind;
}

}  // namespace

bool IsEventDescriptor(int fd) { return fd >= 0 && DescriptorKindIs(fd, "anon_inode:[eventfd]"); }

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
