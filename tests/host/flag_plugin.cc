// A plugin that a host loads after libtallyhub.so, defining Abseil flags of
// names the library uses for its own: the same type for log_dir, another
// type for uid.
#include <cstdint>
#include <string>

#include "absl/flags/flag.h"

ABSL_FLAG(std::string, log_dir, "the plugin's folder", "The plugin's own log folder.");
ABSL_FLAG(int32_t, uid, 42, "The plugin's own user number.");

extern "C" __attribute__((visibility("default"))) const char* plugin_log_dir() {
  static const std::string value = absl::GetFlag(FLAGS_log_dir);
  return value.c_str();
}

extern "C" __attribute__((visibility("default"))) int32_t plugin_uid() {
  return absl::GetFlag(FLAGS_uid);
}
