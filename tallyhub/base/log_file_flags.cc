/*
 * Defines two log folder flags, the first defaulting to a folder found in the environment.
 */
#include "base/log_file_flags.h"

#include <cstdlib>

#include "base/commandlineflags.h"

namespace base {

std::string DefaultLogDir() {
  for (const char* name : {"VANTORA_LOG_DIR", "TEST_TMPDIR"}) {
    const char* value = std::getenv(name);
    // The null test comes first, as getenv returns null for an unset name.
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

}  // namespace base

BASE_FLAG(std::string, log_dir, base::DefaultLogDir(),
          "Folder of the log files, if any are written.");
BASE_FLAG(std::string, log_link, "", "Folder of the symbolic links to the latest log files.");
