// Windows Error Reporting's registration of runtime exception modules, shaped
// like WerRegisterRuntimeExceptionModule.
//
// Linux has no error-reporting service; a stand-in service (a program of its
// own) finds what a process registered in a per-user folder:
// "$PLATFORM_WER_FOLDER" when set, else "/tmp/platform-wer-<uid>" (created
// with mode 0700; a folder of another owner or with other rights is refused).
// Each call appends one line to the file "<pid>.wer" of the calling process:
//   "0x<registration address, lower-case hexadecimal> <module path, UTF-8>\n"
// The service reads that file for a process that has died, loads the module
// at the path and calls its callback with the address, as Windows does; it
// removes the file when it is done with it.
#ifndef PLATFORM_WER_H_
#define PLATFORM_WER_H_

#include <string>

#include "platform/win_base.h"

typedef LONG HRESULT;
typedef const WCHAR* PCWSTR;

// Records the registration of `module_path` with `context` (the address of
// the caller's registration block). 0 (S_OK) when recorded; otherwise the
// HRESULT of the Windows error (0x80070000 | error).
HRESULT WerRegisterRuntimeExceptionModule(PCWSTR module_path, PVOID context);

namespace platform_internal {

// The file in which the registrations of process `process_id` are recorded.
std::string WerRegistrationFile(DWORD process_id);

}  // namespace platform_internal

#endif  // PLATFORM_WER_H_
