// The thread's last error and the system's error texts, shaped like the
// Windows calls GetLastError, SetLastError and FormatMessageW.
//
// Stand-ins that fail set the last error to the Windows error number that
// matches the Linux errno (Win32ErrorFromErrno); FormatMessageW knows the
// English system texts of those numbers.
#ifndef PLATFORM_ERROR_TEXT_H_
#define PLATFORM_ERROR_TEXT_H_

#include <cstdarg>

#include "platform/win_base.h"

// Windows error numbers the stand-ins report. Signed, like the Windows
// constants, so they compare cleanly with both DWORD and LSTATUS results.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_INVALID_FUNCTION = 1;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_NOT_SAME_DEVICE = 17;
constexpr LONG ERROR_NO_MORE_FILES = 18;
constexpr LONG ERROR_WRITE_PROTECT = 19;
constexpr LONG ERROR_GEN_FAILURE = 31;
constexpr LONG ERROR_SHARING_VIOLATION = 32;
constexpr LONG ERROR_LOCK_VIOLATION = 33;
constexpr LONG ERROR_HANDLE_EOF = 38;
constexpr LONG ERROR_NOT_SUPPORTED = 50;
constexpr LONG ERROR_FILE_EXISTS = 80;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_NO_PROC_SLOTS = 89;
constexpr LONG ERROR_BROKEN_PIPE = 109;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_SEM_TIMEOUT = 121;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_INVALID_NAME = 123;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_NEGATIVE_SEEK = 131;
constexpr LONG ERROR_DIR_NOT_EMPTY = 145;
constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_NOT_LOCKED = 158;
constexpr LONG ERROR_BUSY = 170;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_DIRECTORY = 267;
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_FILE_TOO_LARGE = 223;
constexpr LONG ERROR_BAD_PIPE = 230;
constexpr LONG ERROR_PIPE_BUSY = 231;
constexpr LONG ERROR_NO_DATA = 232;
constexpr LONG ERROR_PIPE_NOT_CONNECTED = 233;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_PARTIAL_COPY = 299;
constexpr LONG ERROR_MR_MID_NOT_FOUND = 317;
constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
constexpr LONG ERROR_PROCESS_ABORTED = 1067;
constexpr LONG ERROR_IO_DEVICE = 1117;
constexpr LONG ERROR_CANT_RESOLVE_FILENAME = 1921;

DWORD GetLastError();
void SetLastError(DWORD error);

// The Windows error number that stands for a Linux errno value;
// ERROR_GEN_FAILURE for one without a closer match.
DWORD Win32ErrorFromErrno(int errno_value);
// SetLastError(Win32ErrorFromErrno(errno_value)).
void SetLastErrorFromErrno(int errno_value);

// FormatMessageW flags.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// Line breaks of the text become blanks.
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Copies the system's text for `message_id` into `buffer` (room for `size`
// UTF-16 units) with a terminating NUL and returns the number of units before
// the NUL. Only FORMAT_MESSAGE_FROM_SYSTEM is supported (no inserts are
// expanded; source, language and arguments are ignored). Texts end in "\r\n"
// as on Windows, or in a blank with FORMAT_MESSAGE_MAX_WIDTH_MASK. Returns 0
// and sets the last error to ERROR_MR_MID_NOT_FOUND for an unknown number,
// ERROR_INSUFFICIENT_BUFFER when the text does not fit, ERROR_INVALID_PARAMETER
// for other flags.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list* arguments);

#endif  // PLATFORM_ERROR_TEXT_H_
