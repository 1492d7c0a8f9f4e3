/*
 * Reads folder paths from environment variables as byte strings, converts them to UTF-16 for the
 * caller, and makes directory trees with mkdir. An empty string from a helper means that no
 * variable gave a usable path: the known folder lookup reports that as an error, while the
 * temporary folder falls back to a default. Only SHCreateDirectoryExW touches the file system.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com_memory.h"
#include "platform/error_text.h"
#include "platform/utf16_linux.h"

namespace {

// The variable's value when it is an absolute path, else empty.
std::string AbsoluteFromEnvironment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string LocalAppDataFolder() {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    std::string folder = AbsoluteFromEnvironment(name);
    if (!folder.empty()) return folder;
  }
  std::string home = AbsoluteFromEnvironment("HOME");
  return home.empty() ? std::string() : home + "/.local/share";
}

// The user's own folder for temporary files: the runtime folder the session
// gives the user, else one named after the user in the shared temporary
// folder.
std::string TemporaryFolder() {
  std::string runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime;
  std::string shared = AbsoluteFromEnvironment("TMPDIR");
  if (shared.empty()) shared = "/tmp";
  // Added only when missing, so that for user id 1000 both "/scratch/t" and "/scratch/t/" give
  // "/scratch/t/platform-temp-1000".
  if (shared.back() != '/') shared += '/';
  return shared + "platform-temp-" + std::to_string(geteuid());
}

// mkdir of one folder; true when it exists as a folder afterwards.
bool MakeFolder(const std::string& path, int* error) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  int made_errno = errno;
  struct stat status;
  // EEXIST also comes for a file or a dangling link, so stat decides. It follows links, so a link
  // to a folder passes; anything else in the way becomes ENOTDIR.
  if (made_errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return true;
  }
  *error = made_errno == EEXIST ? ENOTDIR : made_errno;
  return false;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folder_id, DWORD flags, HANDLE token, PWSTR* path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  if (!(folder_id == FOLDERID_LocalAppData) || flags != 0 || token != nullptr) return E_INVALIDARG;
  std::string folder = LocalAppDataFolder();
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::u16string wide = platform_internal::Utf8ToUtf16(folder);
  auto* copy = static_cast<PWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  wide.copy(copy, wide.size());
  copy[wide.size()] = u'\0';
  *path = copy;
  return S_OK;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  std::string folder = TemporaryFolder();
  if (folder.back() != '/') folder += '/';
  std::u16string wide = platform_internal::Utf8ToUtf16(folder);
  // Sizes count UTF-16 units, not bytes: "/run/user/7/" has 12, so a size of 12 returns 13 and
  // writes nothing, while 13 returns 12.
  if (buffer == nullptr || wide.size() + 1 > size) return static_cast<DWORD>(wide.size() + 1);
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = u'\0';
  return static_cast<DWORD>(wide.size());
}

int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes) {
  std::string name;
  if (path == nullptr || !platform_internal::Utf16ToUtf8(path, /*replace=*/false, &name) ||
      name.empty() || name[0] != '/') {
    SetLastError(ERROR_BAD_PATHNAME);
    return ERROR_BAD_PATHNAME;
  }
  struct stat status;
  // Has to come before the loop, which takes existing folders as made and would report success. A
  // regular file at `path` counts as existing too.
  if (stat(name.c_str(), &status) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return ERROR_ALREADY_EXISTS;
  }
  // Each prefix that ends before a separator is a folder to make, then the
  // whole path.
  for (size_t end = name.find('/', 1);; end = name.find('/', end + 1)) {
    // For "/a//b/c/" the prefixes are "/a", "/a/" (skipped as a separator run), "/a//b" and
    // "/a//b/c"; the last separator then ends the loop. The search starts at 1, so the root is
    // never made.
    std::string prefix = end == std::string::npos ? name : name.substr(0, end);
    bool is_separator_run = end != std::string::npos && (prefix.empty() || prefix.back() == '/');
    int error = 0;
    // The first failure ends the call; folders made before it stay.
    if (!is_separator_run && !MakeFolder(prefix, &error)) {
      DWORD windows_error = Win32ErrorFromErrno(error);
      SetLastError(windows_error);
      return static_cast<int>(windows_error);
    }
    if (end == std::string::npos || end + 1 == name.size()) break;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}
