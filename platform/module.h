// The module (shared library or program) that holds an address, and its file
// name, shaped like GetModuleHandleExW and GetModuleFileNameW.
//
// An HMODULE here is the address at which the module is mapped; the null
// module is the program itself. Module handles are never counted, so
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is the only mode there is.
#ifndef PLATFORM_MODULE_H_
#define PLATFORM_MODULE_H_

#include "platform/win_base.h"

typedef void* HMODULE;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `module_name` is an address in
// the module wanted (a function or object of it); loading by name is not
// supported (ERROR_NOT_SUPPORTED). Fails with ERROR_MOD_NOT_FOUND when no
// loaded module holds the address.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module);

// Copies the module's full path (UTF-16, "/" separators, NUL-terminated)
// into `file_name`, room for `size` units, and returns its length. A path
// that does not fit is cut to size - 1 units and terminated, the result is
// `size` and the last error ERROR_INSUFFICIENT_BUFFER, as on Windows. 0 on
// failure (ERROR_MOD_NOT_FOUND for an address that is no module).
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

#endif  // PLATFORM_MODULE_H_
