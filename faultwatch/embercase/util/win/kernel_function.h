// Kernel functions looked up at run time, for those an older Windows lacks.
#ifndef EMBERCASE_UTIL_WIN_KERNEL_FUNCTION_H_
#define EMBERCASE_UTIL_WIN_KERNEL_FUNCTION_H_

#include "platform/process.h"
#include "platform/threading.h"

namespace embercase {

// The address of `function` in `library` (loaded with LoadLibraryW and never
// unloaded), or null. A leading "::" is skipped when the next character is
// neither NUL nor ':'. Callers keep the result in a function-local static, so
// that each lookup runs once per process.
FARPROC GetKernelFunction(const char16_t* library, const char* function);

// GetKernelFunction cast to the function's type.
template <typename Function>
Function* GetKernelFunctionAs(const char16_t* library, const char* function) {
  return reinterpret_cast<Function*>(GetKernelFunction(library, function));
}

// Initialises `section` with debug information where the system can (after
// Windows 7), plainly before. False after an ERROR line
// "InitializeCriticalSectionEx" when that fails.
bool InitDebuggableCriticalSection(CRITICAL_SECTION* section);

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_KERNEL_FUNCTION_H_
