// Where a log file would be written. This library writes no log file; the
// flags exist with their defaults only.
#ifndef TALLYHUB_BASE_LOG_FILE_FLAGS_H_
#define TALLYHUB_BASE_LOG_FILE_FLAGS_H_

#include <string>

namespace base {

// The default of the log_dir flag: the environment variable VANTORA_LOG_DIR
// when set and not empty, else TEST_TMPDIR when set and not empty, else empty.
std::string DefaultLogDir();

}  // namespace base

#endif  // TALLYHUB_BASE_LOG_FILE_FLAGS_H_
