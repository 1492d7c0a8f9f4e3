// Reading another process's memory and finding the crash library's record in
// it, for the crash handler. The handler may read a process that runs the
// same user's code and lets it (a parent, or one that named the handler with
// PR_SET_PTRACER); reads go through process_vm_readv and never stop the
// process.
#ifndef TOOLS_EMBERCASE_REPORT_HOST_MEMORY_H_
#define TOOLS_EMBERCASE_REPORT_HOST_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace embercase_report {

class HostMemory {
 public:
  explicit HostMemory(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Exactly `size` bytes at `address`; false when any of them cannot be read.
  bool Read(uint64_t address, void* buffer, size_t size) const;
  // Up to `size` bytes at `address`: the readable bytes from the start up to
  // the first that is not.
  std::string ReadSome(uint64_t address, size_t size) const;
  // The NUL-terminated text at `address`, at most `max_length` bytes of it.
  std::string ReadCString(uint64_t address, size_t max_length) const;

  template <typename T>
  bool ReadValue(uint64_t address, T* value) const {
    return Read(address, value, sizeof(T));
  }

 private:
  pid_t pid_;
};

// The address, in process `pid`, of its ModuleCrashInfo record: the
// "EMBCinfo" section of an ELF file mapped into it (its section headers and
// the file's load address in /proc/<pid>/maps), checked by the record's
// signature, size and version. NOT_FOUND when no mapped file has one.
absl::StatusOr<uint64_t> FindModuleCrashInfo(const HostMemory& host);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_HOST_MEMORY_H_
