/*
 * Turns a process's registration file into a list, one "0x<hex> <path>" line per module, and
 * deletes that file when asked.
 */
#include "tools/wer_service/registrations.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/wer.h"

namespace wer_service {

std::vector<Registration> ReadRegistrations(pid_t pid) {
  std::vector<Registration> registrations;
  // If the file cannot be opened, the loop never runs and the list stays empty.
  std::ifstream file(platform_internal::WerRegistrationFile(static_cast<DWORD>(pid)));
  std::string line;
  while (std::getline(file, line)) {
    size_t space = line.find(' ');
    if (line.rfind("0x", 0) != 0 || space == std::string::npos || space + 1 == line.size()) {
      continue;
    }
    char* end = nullptr;
    Registration registration;
    registration.context = strtoull(line.c_str() + 2, &end, 16);
    // The hex digits must end exactly at the first space: "0x1f /a b.so" gives 0x1f and "/a b.so",
    // but "0x1g /a.so" is skipped.
    if (end != line.c_str() + space) continue;
    registration.module = line.substr(space + 1);
    // Registering again registers the same block once more: one call is enough.
    if (std::find(registrations.begin(), registrations.end(), registration) ==
        registrations.end()) {
      registrations.push_back(std::move(registration));
    }
  }
  return registrations;
}

void RemoveRegistrations(pid_t pid) {
  // The result is ignored, so a missing file does no harm.
  unlink(platform_internal::WerRegistrationFile(static_cast<DWORD>(pid)).c_str());
}

}  // namespace wer_service
