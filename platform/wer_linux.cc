#include "platform/wer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/error_text.h"
#include "platform/kernel_object.h"
#include "platform/utf16_linux.h"

namespace {

std::string WerFolder() {
  const char* folder = getenv("PLATFORM_WER_FOLDER");
  if (folder != nullptr && folder[0] != '\0') return folder;
  return "/tmp/platform-wer-" + std::to_string(geteuid());
}

HRESULT FromWin32(DWORD error) {
  return static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

}  // namespace

namespace platform_internal {

std::string WerRegistrationFile(DWORD process_id) {
  return WerFolder() + "/" + std::to_string(process_id) + ".wer";
}

}  // namespace platform_internal

HRESULT WerRegisterRuntimeExceptionModule(PCWSTR module_path, PVOID context) {
  std::string path;
  if (module_path == nullptr || module_path[0] == u'\0' ||
      !platform_internal::Utf16ToUtf8(module_path, /*replace=*/false, &path)) {
    return FromWin32(ERROR_INVALID_PARAMETER);
  }
  std::string folder = WerFolder();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return FromWin32(Win32ErrorFromErrno(errno));
  struct stat status;
  if (lstat(folder.c_str(), &status) != 0) return FromWin32(Win32ErrorFromErrno(errno));
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & 07777) != 0700) {
    return FromWin32(ERROR_ACCESS_DENIED);
  }
  char address[32];
  snprintf(address, sizeof(address), "0x%llx ",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(context)));
  std::string line = address + path + "\n";
  std::string file = platform_internal::WerRegistrationFile(static_cast<DWORD>(getpid()));
  int fd = platform_internal::HandleNumberAtLeast3(
      open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd < 0) return FromWin32(Win32ErrorFromErrno(errno));
  // One write per line: O_APPEND keeps lines of concurrent calls whole.
  ssize_t written = write(fd, line.data(), line.size());
  int error = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    return FromWin32(written < 0 ? Win32ErrorFromErrno(error) : ERROR_DISK_FULL);
  }
  return 0;
}
