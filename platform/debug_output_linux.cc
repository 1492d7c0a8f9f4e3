#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/utf16_linux.h"

void OutputDebugStringW(LPCWSTR text) {
  const char* path = getenv("PLATFORM_DEBUG_OUTPUT");
  if (path == nullptr || *path == '\0' || text == nullptr) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string bytes;
  platform_internal::Utf16ToUtf8(text, /*replace=*/true, &bytes);
  // One write keeps lines of different threads whole.
  (void)write(fd, bytes.data(), bytes.size());
  close(fd);
}
