#include "platform/diagnostics.h"

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"

namespace platform {

// The default where no library supplies its own: a weak definition, which the
// library's ordinary one replaces when both are linked.
ABSL_ATTRIBUTE_WEAK void WriteWarning(const char* file, int line, const std::string& text) {
  absl::raw_logging_internal::RawLog(absl::LogSeverity::kWarning, file, line, "%s", text.c_str());
}

}  // namespace platform
