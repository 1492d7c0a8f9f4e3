#include "platform/wer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/kernel_object.h"
#include "platform/private_folder.h"
#include "platform/utf16_linux.h"

namespace {

// PLATFORM_WER_FOLDER, or empty when it is not set.
std::string ConfiguredWerFolder() {
  const char* folder = getenv("PLATFORM_WER_FOLDER");
  return folder != nullptr ? folder : "";
}

// The user's registration folders in the shared temporary folder are named by
// this stem, past a name another user took first too (private_folder.h).
std::string WerFolderStem() { return "platform-wer-" + std::to_string(geteuid()); }

std::string RegistrationFileIn(const std::string& folder, DWORD process_id) {
  return folder + "/" + std::to_string(process_id) + ".wer";
}

// The folder a registration is written to, made and checked; empty with the
// last error set when there is none to be had.
std::string FolderToRecordIn() {
  std::string configured = ConfiguredWerFolder();
  if (configured.empty()) return platform_internal::TemporaryFolderToUse(WerFolderStem());
  return platform_internal::PrivateFolder(configured, /*create=*/true) ? configured : "";
}

HRESULT FromWin32(DWORD error) {
  // Error 5 becomes 0x80070005.
  return static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

}  // namespace

namespace platform_internal {

std::string WerRegistrationFile(DWORD process_id) {
  std::string configured = ConfiguredWerFolder();
  if (!configured.empty()) return RegistrationFileIn(configured, process_id);
  std::string folder =
      FirstOwnTemporaryFolderWhere(WerFolderStem(), [process_id](const std::string& candidate) {
        struct stat status;
        return lstat(RegistrationFileIn(candidate, process_id).c_str(), &status) == 0;
      });
  if (folder.empty()) folder = FirstOwnTemporaryFolder(WerFolderStem());
  return RegistrationFileIn(folder, process_id);
}

}  // namespace platform_internal

HRESULT WerRegisterRuntimeExceptionModule(PCWSTR module_path, PVOID context) {
  std::string path;
  if (module_path == nullptr || module_path[0] == u'\0' ||
      !platform_internal::Utf16ToUtf8(module_path, /*replace=*/false, &path)) {
    return FromWin32(ERROR_INVALID_PARAMETER);
  }
  std::string folder = FolderToRecordIn();
  if (folder.empty()) return FromWin32(GetLastError());
  char address[32];
  snprintf(address, sizeof(address), "0x%llx ",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(context)));
  std::string line = address + path + "\n";
  std::string file = RegistrationFileIn(folder, static_cast<DWORD>(getpid()));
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
