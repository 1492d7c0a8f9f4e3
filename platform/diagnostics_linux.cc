#include <atomic>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "platform/diagnostics.h"

namespace platform_diagnostics {
namespace {

std::atomic<WarningSink> warning_sink{nullptr};

}  // namespace

void SetWarningSink(WarningSink sink) { warning_sink.store(sink, std::memory_order_release); }

void Warn(const char* file, int line, const std::string& text) {
  if (WarningSink sink = warning_sink.load(std::memory_order_acquire)) {
    sink(file, line, text);
    return;
  }
  absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kWarning, file, line, text);
}

}  // namespace platform_diagnostics
