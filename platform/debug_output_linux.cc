#include "platform/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "absl/status/statusor.h"
#include "platform/diagnostics.h"
#include "platform/named_files.h"
#include "platform/utf16_linux.h"

namespace {

// Set by the first refused write, so that the file's problem is told once,
// and the warning's own line, which comes back here, is dropped quietly.
std::atomic<bool> refusal_told{false};

const char* DebugOutputPath() {
  const char* path = getenv("PLATFORM_DEBUG_OUTPUT");
  return path == nullptr || *path == '\0' ? nullptr : path;
}

void AppendToDebugOutput(const char* path, const std::string& bytes) {
  // The descriptor is never 0, 1 or 2, where lines meant for a closed
  // standard stream would land in this file.
  absl::StatusOr<named_files::OpenFile> file = named_files::OpenForAppending(path, 0644);
  if (!file.ok()) {
    if (!refusal_told.exchange(true)) {
      PLATFORM_WARNING(std::string("Cannot write the debugger output file ") + path + " (" +
                       std::string(file.status().message()) + "); its lines are dropped.");
    }
    return;
  }
  // One write keeps lines of different threads whole.
  (void)write(file->fd(), bytes.data(), bytes.size());
}

}  // namespace

void OutputDebugStringW(LPCWSTR text) {
  const char* path = DebugOutputPath();
  if (path == nullptr || text == nullptr) return;
  std::string bytes;
  platform_internal::Utf16ToUtf8(text, /*replace=*/true, &bytes);
  AppendToDebugOutput(path, bytes);
}

void OutputDebugStringA(LPCSTR text) {
  const char* path = DebugOutputPath();
  // The null test must come first: the next call builds a std::string from the pointer.
  if (path == nullptr || text == nullptr) return;
  AppendToDebugOutput(path, text);
}
