// Files, folders and whole-file locks, shaped like the Windows calls
// CreateFileW, ReadFile, WriteFile, SetFilePointerEx, SetEndOfFile,
// LockFileEx/UnlockFileEx, GetFileType, GetFileTime, GetFileAttributes(Ex)W,
// FindFirstFileExW/FindNextFileW/FindClose, DeleteFileW, RemoveDirectoryW and
// CreateDirectoryW.
//
// Names are UTF-16 and passed to Linux as UTF-8; a name with an unpaired
// surrogate fails with ERROR_INVALID_NAME. Every failing call returns its
// failure value and sets the last error (platform/error_text.h) to the
// Windows number that matches the Linux error; a missing file is
// ERROR_FILE_NOT_FOUND and a missing parent folder ERROR_PATH_NOT_FOUND.
//
// Differences from Windows that callers can see:
// - Share modes are accepted and not enforced: Linux lets every opener read,
//   write and delete.
// - A symbolic link is a reparse point with the tag IO_REPARSE_TAG_SYMLINK;
//   a link to a folder also has FILE_ATTRIBUTE_DIRECTORY. As on Windows,
//   DeleteFileW refuses a link to a folder and RemoveDirectoryW removes it.
// - Locks cover the whole file only, and are flock locks: they belong to the
//   open handle, so two handles of one process exclude each other exactly as
//   two processes do.
#ifndef PLATFORM_FILES_H_
#define PLATFORM_FILES_H_

#include "platform/win_base.h"

constexpr DWORD MAX_PATH = 260;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;

// Share modes (accepted, not enforced).
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;

// Opens or creates a file. A name "\\.\pipe\..." opens the client end of a
// named pipe instead (platform/pipes.h). GENERIC_READ and/or GENERIC_WRITE
// give the access.
// A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (read-only then), else
// the call fails with ERROR_ACCESS_DENIED. FILE_FLAG_OPEN_REPARSE_POINT never
// follows a final symbolic link: it opens a link itself, for its times and
// attributes only; asked for write access to a link it fails with
// ERROR_CANT_RESOLVE_FILENAME (ERROR_FILE_EXISTS for CREATE_NEW), as it does
// when a link takes the name while the file is opened. CREATE_NEW fails
// with ERROR_FILE_EXISTS when the file exists; CREATE_ALWAYS and OPEN_ALWAYS
// succeed and set the last error to ERROR_ALREADY_EXISTS when it existed, else
// to 0. Any other disposition fails with ERROR_INVALID_PARAMETER. `template_file`
// must be null. A new file is created 0666 under the umask, or 0600 when
// `security` carries a descriptor that grants its owner alone access
// (file_security.h). The handle is never descriptor 0, 1 or 2. Returns
// INVALID_HANDLE_VALUE on failure.
// As on Windows, opening never waits for another process: a FIFO opens at
// once for reading (a read then waits only while a writer holds it open), and
// one without a reader fails for writing with ERROR_PIPE_NOT_CONNECTED. What
// was opened may still be a FIFO or a device: a caller that needs a regular
// file checks the handle (named_files::CheckRegularFile).
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags_and_attributes,
                   HANDLE template_file);

// Reads up to `size` bytes. A successful read of 0 bytes from a file is its
// end. On a pipe (a FIFO or a socket) the end is reported as a failure with
// ERROR_BROKEN_PIPE, as when the writer of a Windows pipe is gone; a 0-byte
// read that succeeds on a message socket is an empty message. `overlapped`
// must be null.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
// Writes up to `size` bytes and reports how many were written. Writing to a
// pipe whose reader is gone fails with ERROR_NO_DATA (no signal is raised).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);

// Move methods of SetFilePointerEx.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// Moves the file pointer; `new_position` (may be null) receives it. A move
// before the start fails with ERROR_NEGATIVE_SEEK, another method with
// ERROR_INVALID_PARAMETER.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position,
                      DWORD move_method);
// Cuts or extends the file at the current file pointer.
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
// FILE_TYPE_PIPE for FIFOs and sockets, FILE_TYPE_DISK for files and folders.
DWORD GetFileType(HANDLE file);

// Any of the three may be null. Linux keeps no creation time: the status
// change time stands in for it.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access,
                 LPFILETIME last_write);

// Flags of LockFileEx.
constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// Locks the whole file: `overlapped` gives offset 0 and the length must be all
// ones in both halves (anything else fails with ERROR_INVALID_PARAMETER).
// Shared unless LOCKFILE_EXCLUSIVE_LOCK; waits unless LOCKFILE_FAIL_IMMEDIATELY,
// with which a lock held through another handle fails at once with
// ERROR_LOCK_VIOLATION. The lock ends with UnlockFileEx or when the handle
// (and every duplicate of it) is closed.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high,
                  LPOVERLAPPED overlapped);

// The attributes of `path` itself (a symbolic link is not followed), or
// INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesW(LPCWSTR path);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
// The attributes, times and size of `path` itself.
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0 };
constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;

// Starts a search: `pattern` is a folder, "/", and a last part that may hold
// the wildcards * and ?; a last part without wildcards finds that one entry.
// A folder listing includes "." and "..", as on Windows. The first entry goes
// to `find_data` (a WIN32_FIND_DATAW). Fails with ERROR_PATH_NOT_FOUND when the
// folder cannot be read and ERROR_FILE_NOT_FOUND when nothing matches; the
// handle is closed with FindClose.
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS info_level, LPVOID find_data,
                        FINDEX_SEARCH_OPS search_op, LPVOID search_filter, DWORD flags);
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW find_data);
// The next entry; FALSE with ERROR_NO_MORE_FILES after the last one.
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW find_data);
BOOL FindClose(HANDLE search);

// Removes a file or a link to a file. A folder, or a link to one, fails with
// ERROR_ACCESS_DENIED.
BOOL DeleteFileW(LPCWSTR path);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise) or a link to a
// folder (the target stays); anything else fails with ERROR_DIRECTORY.
BOOL RemoveDirectoryW(LPCWSTR path);
// Creates one folder; its parent must exist (ERROR_PATH_NOT_FOUND), and an
// existing entry fails with ERROR_ALREADY_EXISTS. The folder is 0777 under the
// umask, or 0700 with an owner-only descriptor in `security` (as CreateFileW).
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);

#endif  // PLATFORM_FILES_H_
