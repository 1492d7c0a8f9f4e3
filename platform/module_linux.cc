#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/error_text.h"
#include "platform/utf16_linux.h"

namespace {

// The path of the module mapped at `module`, absolute; empty when none is.
std::string ModulePath(HMODULE module) {
  if (module == nullptr) {
    // Through the calling thread: /proc/self/exe names nothing once the
    // process's main thread has ended.
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/thread-self/exe", buffer, sizeof(buffer));
    return length <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
  }
  Dl_info info;
  if (dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return std::string();
  }
  if (info.dli_fname[0] == '/') return info.dli_fname;
  // A library loaded by a relative name: resolve it as the loader did.
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) == nullptr ? std::string() : std::string(resolved);
}

}  // namespace

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Dl_info info;
  if (dladdr(module_name, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = info.dli_fbase;
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (file_name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::u16string wide = platform_internal::Utf8ToUtf16(path);
  // The NUL needs a unit too: with size 4, a path of 3 units fits, while one of 4 is cut to 3 and
  // returns 4.
  if (wide.size() >= size) {
    wide.copy(file_name, size - 1);
    file_name[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wide.copy(file_name, wide.size());
  file_name[wide.size()] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}
