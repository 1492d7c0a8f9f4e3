#include "platform/process_instance.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/kernel_object.h"

namespace {

// Only a pidfs descriptor has an inode of its own to tell; before pidfs they
// all share one anonymous inode.
bool ReadPidFileInode(uint64_t* inode) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (fd < 0) return false;
  struct stat status;
  bool own_inode = platform_internal::IsPidfsDescriptor(fd) && fstat(fd, &status) == 0;
  close(fd);
  if (own_inode) *inode = status.st_ino;
  return own_inode;
}

// /proc/thread-self first: /proc/self names the main thread, whose entries
// are gone once it has ended while other threads run on.
bool ReadPidNamespaceInode(uint64_t* inode) {
  for (const char* path : {"/proc/thread-self/ns/pid", "/proc/self/ns/pid"}) {
    struct stat status;
    if (stat(path, &status) == 0) {
      *inode = status.st_ino;
      return true;
    }
  }
  return false;
}

bool ReadMark(ProcessInstance::Mark mark, uint64_t* value) {
  switch (mark) {
    case ProcessInstance::Mark::kPidFileInode:
      return ReadPidFileInode(value);
    case ProcessInstance::Mark::kPidNamespaceInode:
      return ReadPidNamespaceInode(value);
    case ProcessInstance::Mark::kNone:
      break;
  }
  return false;
}

}  // namespace

ProcessInstance CurrentProcessInstance() {
  ProcessInstance instance;
  instance.process_id = GetCurrentProcessId();
  for (ProcessInstance::Mark mark :
       {ProcessInstance::Mark::kPidFileInode, ProcessInstance::Mark::kPidNamespaceInode}) {
    if (ReadMark(mark, &instance.mark_value)) {
      instance.mark = mark;
      break;
    }
  }
  return instance;
}

bool IsCurrentProcess(const ProcessInstance& instance) {
  if (instance.process_id != GetCurrentProcessId()) return false;
  uint64_t value = 0;
  if (!ReadMark(instance.mark, &value)) return true;
  return value == instance.mark_value;
}
