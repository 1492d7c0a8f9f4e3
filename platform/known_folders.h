// The user's folders and directory trees, shaped like SHGetKnownFolderPath,
// GetTempPathW and SHCreateDirectoryExW.
//
// The one known folder is FOLDERID_LocalAppData: the LOCALAPPDATA
// environment variable when it holds an absolute path, else XDG_DATA_HOME
// when it does, else $HOME/.local/share (HOME absolute). Paths are UTF-16
// with "/" separators. The folder need not exist yet: SHCreateDirectoryExW
// makes it with the rest.
#ifndef PLATFORM_KNOWN_FOLDERS_H_
#define PLATFORM_KNOWN_FOLDERS_H_

#include "platform/win_base.h"

typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;
typedef WCHAR* PWSTR;
typedef void* HWND;

// {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

// Stores the folder's path, allocated with CoTaskMemAlloc (the caller frees
// it with CoTaskMemFree), through `path`. Flags and token must be 0 and null.
// On failure stores null and returns E_INVALIDARG for another folder id or
// argument, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when neither variable
// gives a path, E_OUTOFMEMORY.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folder_id, DWORD flags, HANDLE token, PWSTR* path);

// The user's own folder for temporary files, ending in "/", as on Windows,
// where nobody else may use it: XDG_RUNTIME_DIR when it holds an absolute
// path, else "platform-temp-<euid>" in the shared temporary folder (TMPDIR
// when it holds an absolute path, else "/tmp"). The folder is neither made
// nor checked here: another user may have made that name first, so a caller
// makes and checks it (private_folder.h) each time it uses it. Copies it
// with a NUL into `buffer` and returns its length without the NUL; when
// `size` units do not hold it, returns the size needed (NUL included) and
// leaves the buffer alone.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// Creates the folder `path` (absolute) and every missing folder above it.
// Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS when `path` exists already,
// ERROR_BAD_PATHNAME for a relative path, or the error of the folder that
// could not be made (the last error is set to the same). New folders get the
// default permissions under the umask; `window` and `attributes` are ignored.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);

#endif  // PLATFORM_KNOWN_FOLDERS_H_
