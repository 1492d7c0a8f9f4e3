// The file layer's single calls on the Windows file API.
#include <algorithm>
#include <limits>

#include "embercase/util/file/file_io.h"

#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/pipes.h"

namespace embercase {
namespace {

// The Windows calls take a 32-bit count, so a larger size_t is cut to this limit before the cast.
// Without the cut, a size of 4294967296 would be truncated to 0.
constexpr size_t kMaxSingleTransfer = std::numeric_limits<DWORD>::max();
// Lock and unlock cover the same range: the whole file.
constexpr DWORD kWholeFileLength = 0xFFFFFFFF;

DWORD DispositionFor(FileWriteMode mode) {
  switch (mode) {
    case FileWriteMode::kOpenExisting: return OPEN_EXISTING;
    case FileWriteMode::kOpenAlways: return OPEN_ALWAYS;
    case FileWriteMode::kCreateAlways: return CREATE_ALWAYS;
    case FileWriteMode::kCreateNew: return CREATE_NEW;
  }
  // Reached only for a value outside the enum. Zero is no valid disposition, so CreateFileW then
  // fails instead of creating or emptying a file.
  return 0;
}

// The files this layer writes are the report database's and its settings,
// which are never links: a final link is not followed, so one planted in
// their place never leads a write elsewhere.
constexpr DWORD kNoFinalLink = FILE_FLAG_OPEN_REPARSE_POINT;

FileHandle OpenFileForOutput(DWORD access, const FilePath& path, FileWriteMode mode,
                             FilePermissions permissions) {
  LPSECURITY_ATTRIBUTES security =
      permissions == FilePermissions::kOwnerOnly ? OwnerOnlySecurityAttributes() : nullptr;
  return CreateFileW(path.value().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, security,
                     DispositionFor(mode), FILE_ATTRIBUTE_NORMAL | kNoFinalLink, nullptr);
}

}  // namespace

// Builds the attributes on the first call and returns the same pointer afterwards. They are never
// freed, so callers may keep the pointer but must not release it. A descriptor that cannot be
// built ends the process, so no file is created with wider access by mistake.
LPSECURITY_ATTRIBUTES OwnerOnlySecurityAttributes() {
  // Protected (nothing inherited from the folder), full access for the owner.
  static SECURITY_ATTRIBUTES* const attributes = [] {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;GA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      PLOG(FATAL) << "ConvertStringSecurityDescriptorToSecurityDescriptor";
    }
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  }();
  return attributes;
}

FileHandle LoggingOpenFileForRead(const FilePath& path) {
  FileHandle file = CreateFileW(path.value().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  if (file == InvalidFileHandle()) PLOG(ERROR) << "CreateFile " << path;
  return file;
}

FileHandle LoggingOpenFileForWrite(const FilePath& path, FileWriteMode mode,
                                   FilePermissions permissions) {
  FileHandle file = OpenFileForOutput(GENERIC_WRITE, path, mode, permissions);
  if (file == InvalidFileHandle()) PLOG(ERROR) << "CreateFile " << path;
  return file;
}

FileHandle LoggingOpenFileForReadAndWrite(const FilePath& path, FileWriteMode mode,
                                          FilePermissions permissions) {
  FileHandle file = OpenFileForOutput(GENERIC_READ | GENERIC_WRITE, path, mode, permissions);
  if (file == InvalidFileHandle()) PLOG(ERROR) << "CreateFile " << path;
  return file;
}

// Leaves the failure to the caller, who can read GetLastError when an invalid handle comes back.
FileHandle OpenReadWriteQuiet(const FilePath& path, FileWriteMode mode,
                              FilePermissions permissions) {
  return OpenFileForOutput(GENERIC_READ | GENERIC_WRITE, path, mode, permissions);
}

FileLockingResult LoggingLockFile(FileHandle file, FileLocking locking,
                                  FileLockingBlocking blocking) {
  DWORD flags = (locking == FileLocking::kExclusiveLock ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                (blocking == FileLockingBlocking::kTryLock ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  // The zeroed structure gives the start of the range, offset 0. The length is passed as low and
  // high halves, both 0xFFFFFFFF, so the lock also covers bytes appended later.
  OVERLAPPED overlapped = {};
  if (LockFileEx(file, flags, 0, kWholeFileLength, kWholeFileLength, &overlapped)) {
    return FileLockingResult::kLocked;
  }
  // A lock held elsewhere is an ordinary answer and is not logged; other errors are logged and
  // reported as kLockFailed.
  if (GetLastError() == ERROR_LOCK_VIOLATION) return FileLockingResult::kLockHeld;
  PLOG(ERROR) << "LockFileEx";
  return FileLockingResult::kLockFailed;
}

// Windows releases a region only when it matches the locked one exactly, so offset and length must
// stay the same as in LoggingLockFile.
bool LoggingUnlockFile(FileHandle file) {
  OVERLAPPED overlapped = {};
  if (!UnlockFileEx(file, 0, kWholeFileLength, kWholeFileLength, &overlapped)) {
    PLOG(ERROR) << "UnlockFileEx";
    return false;
  }
  return true;
}

// Returns the new position counted from the start of the file, whatever whence was. An offset of 0
// with whence 1 therefore reports the current position without moving.
FileOffset LoggingSeekFile(FileHandle file, FileOffset offset, int whence) {
  DWORD method;
  switch (whence) {
    case 0: method = FILE_BEGIN; break;
    case 1: method = FILE_CURRENT; break;
    case 2: method = FILE_END; break;
    default: NOTREACHED(); return -1;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file, distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

bool LoggingTruncateFile(FileHandle file) {
  // SetEndOfFile cuts the file at the current position, so the seek to 0 is what empties it. The
  // handle is left at offset 0.
  if (LoggingSeekFile(file, 0, 0) != 0) return false;
  if (!SetEndOfFile(file)) {
    PLOG(ERROR) << "SetEndOfFile";
    return false;
  }
  return true;
}

bool LoggingCloseFile(FileHandle file) {
  if (!CloseHandle(file)) {
    PLOG(ERROR) << "CloseHandle";
    return false;
  }
  return true;
}

// May write less than asked, since one call is capped at kMaxSingleTransfer; the returned count
// tells a caller how much remains. Nothing is logged here.
FileOperationResult NativeWriteFile(FileHandle file, const void* buffer, size_t size) {
  DWORD bytes_written;
  if (!WriteFile(file, buffer, static_cast<DWORD>(std::min(size, kMaxSingleTransfer)),
                 &bytes_written, nullptr)) {
    return -1;
  }
  CHECK(bytes_written != static_cast<DWORD>(-1));
  return bytes_written;
}

FileOperationResult ReadFile(FileHandle file, void* buffer, size_t size) {
  DWORD request = static_cast<DWORD>(std::min(size, kMaxSingleTransfer));
  bool is_pipe = GetFileType(file) == FILE_TYPE_PIPE;
  while (true) {
    DWORD bytes_read;
    // The leading colons select the Windows function; without them the name would mean this
    // function itself.
    if (!::ReadFile(file, buffer, request, &bytes_read, nullptr)) {
      // A pipe whose writer is gone has simply ended.
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    CHECK(bytes_read != static_cast<DWORD>(-1));
    // An empty message on a pipe is not its end.
    if (bytes_read == 0 && is_pipe && request > 0) continue;
    return bytes_read;
  }
}

}  // namespace embercase
