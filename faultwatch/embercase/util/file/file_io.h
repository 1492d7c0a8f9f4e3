// File handles and the logging wrappers around every call on them: opening,
// reading, writing, seeking, truncating, locking and closing.
//
// A wrapper that fails logs an ERROR line with the system's error text and
// number (unless it says it is quiet) and returns its failure value.
#ifndef EMBERCASE_UTIL_FILE_FILE_IO_H_
#define EMBERCASE_UTIL_FILE_FILE_IO_H_

#include <cstddef>
#include <cstdint>

#include "mini_selvane/base/file_path.h"
#include "platform/win_base.h"

namespace embercase {

using mini_selvane::FilePath;

using FileHandle = HANDLE;
inline FileHandle InvalidFileHandle() { return INVALID_HANDLE_VALUE; }

// A byte count, -1 for failure.
using FileOperationResult = int64_t;
using FileOffset = int64_t;

// How an open treats an existing file; any other value makes the open fail.
enum class FileWriteMode : int {
  kOpenExisting = 0,
  kOpenAlways = 1,
  kCreateAlways = 2,
  kCreateNew = 3,
};

// Who may open a new file: its owner alone (the report database's dumps,
// copies of process memory, and its index), or everyone who can read the
// folder.
enum class FilePermissions : int {
  kOwnerOnly = 0,
  kWorldReadable = 1,
};

enum class FileLocking : int { kSharedLock = 0, kExclusiveLock = 1 };
enum class FileLockingBlocking : int { kWaitForLock = 0, kTryLock = 1 };
enum class FileLockingResult : int { kLocked = 0, kLockHeld = 1, kLockFailed = 2 };

// Owns a file handle and closes it (CheckedCloseFile) when it goes.
class ScopedFileHandle {
 public:
  ScopedFileHandle() = default;
  explicit ScopedFileHandle(FileHandle handle) : handle_(handle) {}
  ScopedFileHandle(ScopedFileHandle&& other) noexcept : handle_(other.release()) {}
  ScopedFileHandle& operator=(ScopedFileHandle&& other) noexcept;
  ~ScopedFileHandle() { reset(); }

  FileHandle get() const { return handle_; }
  bool is_valid() const { return handle_ != InvalidFileHandle(); }
  void reset(FileHandle handle = InvalidFileHandle());
  FileHandle release();

 private:
  FileHandle handle_ = InvalidFileHandle();
};

// Security attributes that give a new file or folder to its owner alone;
// one process-wide object, never freed.
LPSECURITY_ATTRIBUTES OwnerOnlySecurityAttributes();

// Opens an existing file to read; logs "CreateFile <path>" on failure.
FileHandle LoggingOpenFileForRead(const FilePath& path);
// Opens to write, with the disposition of `mode`; logs "CreateFile <path>".
FileHandle LoggingOpenFileForWrite(const FilePath& path, FileWriteMode mode,
                                   FilePermissions permissions);
// Opens to read and write; logs "CreateFile <path>".
FileHandle LoggingOpenFileForReadAndWrite(const FilePath& path, FileWriteMode mode,
                                          FilePermissions permissions);
// As LoggingOpenFileForReadAndWrite, logging nothing.
FileHandle OpenReadWriteQuiet(const FilePath& path, FileWriteMode mode,
                              FilePermissions permissions);

// Locks the whole file. A lock held elsewhere under kTryLock is kLockHeld and
// logs nothing; other failures log "LockFileEx" and are kLockFailed.
FileLockingResult LoggingLockFile(FileHandle file, FileLocking locking,
                                  FileLockingBlocking blocking);
// Logs "UnlockFileEx" on failure.
bool LoggingUnlockFile(FileHandle file);

// Moves to `offset` from the start (whence 0), the current position (1) or
// the end (2) and returns the new position; logs "SetFilePointerEx" and
// returns -1 on failure. Any other whence is a fatal "NOTREACHED hit. ".
FileOffset LoggingSeekFile(FileHandle file, FileOffset offset, int whence);
// Cuts the file to zero length (seeking to 0 first); logs "SetEndOfFile".
bool LoggingTruncateFile(FileHandle file);
// Logs "CloseHandle" on failure.
bool LoggingCloseFile(FileHandle file);
// A failed close is a fatal check.
void CheckedCloseFile(FileHandle file);

// One write of at most 4294967295 bytes; the count written, or -1.
FileOperationResult NativeWriteFile(FileHandle file, const void* buffer, size_t size);
// Writes every byte; logs "WriteFile" on failure.
bool LoggingWriteFile(FileHandle file, const void* buffer, size_t size);

// One read of at most 4294967295 bytes: the count read, 0 at the end of the
// file (also when a pipe's writer is gone), -1 on failure. An empty message
// on a pipe is not an end: the read is repeated.
FileOperationResult ReadFile(FileHandle file, void* buffer, size_t size);
// ReadFile, logging "ReadFile" on failure when `can_log`.
FileOperationResult FileIORead(FileHandle file, bool can_log, void* buffer, size_t size);
// Reads until `size` bytes, the end of the file or an error; the count read,
// or -1 on an error (the partial count is dropped). ReadSomeOrLog logs the
// error.
FileOperationResult ReadSome(FileHandle file, void* buffer, size_t size);
FileOperationResult ReadSomeOrLog(FileHandle file, void* buffer, size_t size);
// True only when exactly `size` bytes arrived; a short count logs
// "ReadExactly: expected <size>, observed <count>" when `can_log`.
bool ReadExactly(FileHandle file, bool can_log, void* buffer, size_t size);
bool ReadFullOrLog(FileHandle file, void* buffer, size_t size);
// As ReadFullOrLog, but tells a short read from a failed one: returns `size`,
// a shorter count (logged as ReadExactly does) or -1 (logged as "ReadFile").
FileOperationResult ReadFullOrLogCount(FileHandle file, void* buffer, size_t size);

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_FILE_IO_H_
