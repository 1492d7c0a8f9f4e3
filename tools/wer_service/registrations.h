// The runtime exception modules a process registered: the lines the
// platform's WerRegisterRuntimeExceptionModule appended to its "<pid>.wer"
// file (platform/wer.h).
#ifndef TOOLS_WER_SERVICE_REGISTRATIONS_H_
#define TOOLS_WER_SERVICE_REGISTRATIONS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wer_service {

struct Registration {
  uint64_t context = 0;  // the address the process registered
  std::string module;    // the module's path
  bool operator==(const Registration&) const = default;
};

// The distinct registrations of process `pid`, in the order first made; empty
// when it made none. A line that does not parse is skipped.
std::vector<Registration> ReadRegistrations(pid_t pid);

// Forgets the registrations of process `pid` (it has ended).
void RemoveRegistrations(pid_t pid);

}  // namespace wer_service

#endif  // TOOLS_WER_SERVICE_REGISTRATIONS_H_
