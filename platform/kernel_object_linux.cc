#include "platform/kernel_object.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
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
  // The descriptor only names the object; nothing reads or writes it.
  int fd = eventfd(0, EFD_CLOEXEC);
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

}  // namespace platform_internal
