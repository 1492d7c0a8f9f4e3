#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kernel_object.h"
#include "platform/utf16_linux.h"

namespace {

const char* DebugOutputPath() {
  const char* path = getenv("PLATFORM_DEBUG_OUTPUT");
  return path == nullptr || *path == '\0' ? nullptr : path;
}

void AppendToDebugOutput(const char* path, const std::string& bytes) {
  // Never on 0, 1 or 2, where lines meant for a closed standard stream
  // would land in this file.
  int fd = platform_internal::HandleNumberAtLeast3(
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd < 0) return;
  // One write keeps lines of different threads whole.
  (void)write(fd, bytes.data(), bytes.size());
  close(fd);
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
  if (path == nullptr || text == nullptr) return;
  AppendToDebugOutput(path, text);
}
