// Windows Error Reporting's registration of runtime exception modules, shaped
// like WerRegisterRuntimeExceptionModule.
//
// Linux has no error-reporting service; a stand-in service (a program of its
// own) finds what a process registered in a per-user folder:
// "$PLATFORM_WER_FOLDER" when set (created with mode 0700; a folder of another
// owner or with other rights is refused), else the user's private folder
// "/tmp/platform-wer-<uid>", or past that name when another user took it
// first, one made beside it (private_folder.h).
// Each call appends one line to the file "<pid>.wer" of the calling process:
//   "0x<registration address, lower-case hexadecimal> <module path, UTF-8>\n"
// The service reads that file for a process that has died, loads the module
// at the path and calls its callback with the address, as Windows does; it
// removes the file when it is done with it.
#ifndef PLATFORM_WER_H_
#define PLATFORM_WER_H_

#include <cstddef>
#include <string>

#include "platform/exceptions.h"
#include "platform/win_base.h"

typedef LONG HRESULT;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;

// What the service hands a module's callbacks about a crashed process, in the
// Windows x64 layout (1424 bytes). `hProcess` is a process handle (a pidfd)
// and `hThread` a thread handle (GetThreadId, process.h) of the crashed
// thread, both owned by the service; `bIsFatal` is TRUE when the process
// cannot go on.
struct WER_RUNTIME_EXCEPTION_INFORMATION {
  DWORD dwSize;
  HANDLE hProcess;
  HANDLE hThread;
  EXCEPTION_RECORD exceptionRecord;
  CONTEXT context;
  PCWSTR pwszReportId;
  BOOL bIsFatal;
  DWORD dwReserved;
};
typedef WER_RUNTIME_EXCEPTION_INFORMATION* PWER_RUNTIME_EXCEPTION_INFORMATION;
static_assert(sizeof(WER_RUNTIME_EXCEPTION_INFORMATION) == 1424);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, dwSize) == 0);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, hProcess) == 8);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, hThread) == 16);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, exceptionRecord) == 24);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, context) == 176);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, pwszReportId) == 1408);
static_assert(offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, bIsFatal) == 1416);

// The callbacks a runtime exception module exports, by these names:
// "OutOfProcessExceptionEventCallback" answers whether the module claims the
// crash (through `ownership_claimed`); the signature and debugger-launch
// callbacks follow a claim.
typedef HRESULT (*PFN_WER_RUNTIME_EXCEPTION_EVENT)(PVOID context,
                                                   const PWER_RUNTIME_EXCEPTION_INFORMATION information,
                                                   BOOL* ownership_claimed, PWSTR event_name,
                                                   LPDWORD size, LPDWORD signature_count);
typedef HRESULT (*PFN_WER_RUNTIME_EXCEPTION_EVENT_SIGNATURE)(
    PVOID context, const PWER_RUNTIME_EXCEPTION_INFORMATION information, DWORD index, PWSTR name,
    LPDWORD name_size, PWSTR value, LPDWORD value_size);
typedef HRESULT (*PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH)(
    PVOID context, const PWER_RUNTIME_EXCEPTION_INFORMATION information, BOOL* is_custom_debugger,
    PWSTR debugger_launch, LPDWORD debugger_launch_size, BOOL* is_debugger_autolaunch);

// Records the registration of `module_path` with `context` (the address of
// the caller's registration block). 0 (S_OK) when recorded; otherwise the
// HRESULT of the Windows error (0x80070000 | error).
HRESULT WerRegisterRuntimeExceptionModule(PCWSTR module_path, PVOID context);

namespace platform_internal {

// The file in which the registrations of process `process_id` are recorded:
// where one was recorded when any of the user's folders holds it, else where
// the first would be.
std::string WerRegistrationFile(DWORD process_id);

}  // namespace platform_internal

#endif  // PLATFORM_WER_H_
