// Registry access shaped like the Windows calls RegOpenKeyExW, RegQueryValueExW
// and RegCloseKey, read-only.
//
// The registry is a registry-export text file named by the environment variable
// TALLYHUB_REGISTRY_FILE, read when a key is opened:
//
//   Windows Registry Editor Version 5.00
//   ; a comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vantora\Nimbra Games]
//   "LogSource"=dword:000005ee
//   "Blob"=hex(3):01,02,03,04        (hex: is REG_BINARY, hex(N): type N)
//   "Name"="text"                    (REG_SZ; \\ and \" are escapes)
//   @="default value"
//
// The file is UTF-8 (a byte-order mark is dropped), or UTF-16LE after the
// byte-order mark FF FE, as the Windows registry editor exports it; lines end
// in LF or CR LF. It is read line by line and only the key being opened is
// kept, so a file of any size costs little memory; a line longer than 1 MiB
// makes the file unusable.
//
// Key paths and value names match case-insensitively, as on Windows. An unset
// variable, a missing file or a missing key all mean the key does not exist.
// A file that cannot be used (missing, not a regular file, unreadable, a line
// too long), or that lists no key at all, is logged as a WARNING naming it and
// why, through platform/diagnostics.h, each time a key is opened.
// Strings are UTF-8 in the file and UTF-16 with a terminating NUL as data.
// Every call may run on any thread at once.
#ifndef PLATFORM_REGISTRY_H_
#define PLATFORM_REGISTRY_H_

#include <cstdint>

#include "platform/error_text.h"
#include "platform/win_base.h"

typedef BYTE* LPBYTE;
typedef LONG LSTATUS;
typedef DWORD REGSAM;

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;

// The predefined root keys.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005)))

// Access rights. There is one registry view, so KEY_WOW64_64KEY and
// KEY_WOW64_32KEY change nothing.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Opens `sub_key` (a path of names separated by '\'; null or empty opens
// `key` itself again) below the open or predefined key `key` and stores a new
// handle in `result`, to be closed with RegCloseKey. Returns ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND when the key does not exist, ERROR_REGISTRY_IO_FAILED
// when the file exists but cannot be used, ERROR_INVALID_HANDLE for an
// unknown `key`, or ERROR_INVALID_PARAMETER when `result` is null. A
// predefined key itself always opens. The handle keeps the values as they
// were when it was opened.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result);

// Reads the value `value_name` (null or empty: the default value "@") of the
// open key `key`. `reserved` must be null. When `type` is not null it receives
// the value's type. `data_size` holds the size of `data` in bytes and receives
// the size of the value's data. With `data` null only the type and size are
// reported. Returns ERROR_SUCCESS; ERROR_MORE_DATA (nothing copied) when the
// data is longer than `*data_size`; ERROR_FILE_NOT_FOUND when the value does
// not exist; ERROR_INVALID_HANDLE for a handle that is not open;
// ERROR_INVALID_PARAMETER when `data` is given without `data_size`.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD data_size);

// Closes a handle of RegOpenKeyExW. Returns ERROR_SUCCESS, or
// ERROR_INVALID_HANDLE for a handle that is not open (predefined keys
// included).
LSTATUS RegCloseKey(HKEY key);

#endif  // PLATFORM_REGISTRY_H_
