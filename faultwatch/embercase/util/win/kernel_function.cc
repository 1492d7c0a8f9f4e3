/*
 * Finds system functions by name at run time, and through that lookup initialises critical
 * sections with debug information on systems newer than version 6.1.
 */
#include "embercase/util/win/kernel_function.h"

#include "mini_selvane/base/logging.h"
#include "platform/threading.h"

namespace embercase {

FARPROC GetKernelFunction(const char16_t* library, const char* function) {
  HMODULE module = LoadLibraryW(library);
  if (module == nullptr) return nullptr;
  // "::Name" is looked up as "Name", while "::" and ":::x" stay whole. The tests stop at the first
  // mismatch, so none reads past the NUL.
  if (function[0] == ':' && function[1] == ':' && function[2] != '\0' && function[2] != ':') {
    function += 2;
  }
  return GetProcAddress(module, function);
}

bool InitDebuggableCriticalSection(CRITICAL_SECTION* section) {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExW(&version);
  if (version.dwMajorVersion < 6 ||
      (version.dwMajorVersion == 6 && version.dwMinorVersion <= 1)) {
    InitializeCriticalSection(section);
    return true;
  }
  using InitializeEx = BOOL(CRITICAL_SECTION*, DWORD, DWORD);
  // A null result is kept too, so later calls fail without another lookup.
  static InitializeEx* const initialize_ex =
      GetKernelFunctionAs<InitializeEx>(u"kernel32.dll", "::InitializeCriticalSectionEx");
  if (initialize_ex == nullptr ||
      !initialize_ex(section, 0, CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO)) {
    PLOG(ERROR) << "InitializeCriticalSectionEx";
    return false;
  }
  return true;
}

}  // namespace embercase
