// Reading another process's memory and finding the crash library's record in
// it, for the crash handler.
//
// The handler takes its access to a host when the host registers, as a
// Windows handler's process handle keeps the rights it was opened with: a
// descriptor of the host's memory and one of its memory map, opened through a
// thread that runs (/proc/<pid>/task/<tid>/). Both keep working for the
// host's whole life, whatever the host does later: it may make itself
// unreadable (prctl(PR_SET_DUMPABLE, 0), as anti-cheat code does), and its
// main thread may end while others run on, after which the process id names
// an ended thread. Where the descriptors cannot be had (no /proc, or a host
// that refuses to be read already), reads fall back to process_vm_readv
// through a live thread, which the kernel allows only while the host lets it.
// Nothing here stops the host.
#ifndef TOOLS_EMBERCASE_REPORT_HOST_MEMORY_H_
#define TOOLS_EMBERCASE_REPORT_HOST_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace embercase_report {

// The access to one host. Its descriptors are closed with it. A failed read
// keeps its errno (last_error()), so one thread uses an object at a time.
class HostMemory {
 public:
  // Takes the access to process `pid` (see above).
  explicit HostMemory(pid_t pid);
  ~HostMemory();
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  pid_t pid() const { return pid_; }

  // Why the memory descriptor could not be opened (e.g. "/proc/7/task/7/mem:
  // Permission denied"); empty when it is held.
  const std::string& access_problem() const { return access_problem_; }

  // Exactly `size` bytes at `address`; false when any of them cannot be read
  // (then `last_error()` is the errno of the failure).
  bool Read(uint64_t address, void* buffer, size_t size) const;
  // Copies up to `size` bytes at `address` into `buffer`: the readable bytes
  // from the start up to the first that is not. Returns the count copied.
  size_t CopySome(uint64_t address, void* buffer, size_t size) const;
  // The same bytes as a string.
  std::string ReadSome(uint64_t address, size_t size) const;
  // The NUL-terminated text at `address`, at most `max_length` bytes of it.
  std::string ReadCString(uint64_t address, size_t max_length) const;

  template <typename T>
  bool ReadValue(uint64_t address, T* value) const {
    return Read(address, value, sizeof(T));
  }

  // The errno of the latest read that failed.
  int last_error() const { return last_error_; }

  // The text of the host's memory map (/proc/<pid>/maps); NOT_FOUND naming
  // the file and the reason (e.g. "/proc/7/task/7/maps: Permission denied")
  // when it cannot be read.
  absl::StatusOr<std::string> MapsText() const;

 private:
  // A read of the memory through process_vm_readv; the count or -1.
  ssize_t ReadThroughThreads(uint64_t address, void* buffer, size_t size) const;

  pid_t pid_;
  int memory_fd_ = -1;
  int maps_fd_ = -1;
  std::string access_problem_;
  mutable int last_error_ = 0;
};

// The address, in the host, of its ModuleCrashInfo record: the "EMBCinfo"
// section of an ELF file mapped into it (its section headers and the file's
// load address in the host's memory map), checked by the record's signature,
// size and version. NOT_FOUND when no mapped file has one, or saying why the
// memory map cannot be read.
absl::StatusOr<uint64_t> FindModuleCrashInfo(const HostMemory& host);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_HOST_MEMORY_H_
