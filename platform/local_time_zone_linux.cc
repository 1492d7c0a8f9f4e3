#include "platform/local_time_zone.h"

#include <cstdlib>
#include <string>

namespace platform {

absl::TimeZone LocalTimeZone() {
  absl::TimeZone abseil_zone = absl::LocalTimeZone();
  const char* variable = std::getenv("TZ");
  if (variable == nullptr) return abseil_zone;
  // The C library, like Abseil, reads a leading ':' as "a zone file follows".
  std::string name(variable[0] == ':' ? variable + 1 : variable);
  absl::TimeZone named;
  // Abseil loads a zone once per process and remembers a failure too, so
  // asking again costs a lookup.
  if (name.empty() || absl::LoadTimeZone(name, &named)) return abseil_zone;
  absl::TimeZone from_c_library;
  if (absl::LoadTimeZone("libc:localtime", &from_c_library)) return from_c_library;
  return abseil_zone;
}

}  // namespace platform
