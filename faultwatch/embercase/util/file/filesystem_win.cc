/*
 * Answers questions about paths and removes files and folders through the Windows attribute,
 * search and delete calls. Most decisions rest on two attribute bits, folder and reparse point: a
 * link to a folder has both, so the code tests the link bit wherever a link must not pass for its
 * target. GetDirectorySize builds on the other queries and walks the tree through DirectoryReader.
 */
#include "embercase/util/file/filesystem.h"

#include "embercase/util/file/directory_reader.h"
#include "embercase/util/file/file_io.h"
#include "mini_selvane/base/logging.h"
#include "platform/files.h"

namespace embercase {
namespace {

// File times count in steps of 100 nanoseconds.
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// The attributes of `path`, or INVALID_FILE_ATTRIBUTES after logging.
DWORD LoggingGetAttributes(const FilePath& path) {
  DWORD attributes = GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) PLOG(ERROR) << "GetFileAttributes " << path;
  return attributes;
}

}  // namespace

bool FileModificationTime(const FilePath& path, timespec* mtime) {
  // Opens a link itself instead of its target, so the time returned is the link's own.
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  // Windows opens a folder only with this flag, and a link to a folder needs it too, hence
  // allow_symlinks.
  if (IsDirectory(path, /*allow_symlinks=*/true)) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  ScopedFileHandle file(CreateFileW(path.value().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << path;
    return false;
  }
  FILETIME last_write;
  if (!GetFileTime(file.get(), nullptr, nullptr, &last_write)) {
    PLOG(ERROR) << "GetFileTime " << path;
    return false;
  }
  uint64_t units = (static_cast<uint64_t>(last_write.dwHighDateTime) << 32) |
                   last_write.dwLowDateTime;
  // For 116444736010000005 units, the division gives 11644473601 seconds, so tv_sec is 1; the
  // remaining 5 units make tv_nsec 500.
  mtime->tv_sec = static_cast<time_t>(units / kFileTimeUnitsPerSecond) - kSecondsFrom1601To1970;
  mtime->tv_nsec = static_cast<long>((units % kFileTimeUnitsPerSecond) * 100);
  return true;
}

bool IsDirectory(const FilePath& path, bool allow_symlinks) {
  DWORD attributes = LoggingGetAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!allow_symlinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const FilePath& path) {
  DWORD attributes = LoggingGetAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool IsSymbolicLink(const FilePath& path) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW(path.value().c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    PLOG(ERROR) << "FindFirstFileEx " << path;
    return false;
  }
  FindClose(search);
  // dwReserved0 holds the reparse tag only when the reparse attribute is set, so that bit is
  // tested first. The tag separates symbolic links from other reparse points.
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

bool LoggingRemoveFile(const FilePath& path) {
  DWORD attributes = GetFileAttributesW(path.value().c_str());
  constexpr DWORD kFolderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  // INVALID_FILE_ATTRIBUTES has every bit set and would pass the mask test as a folder link, so it
  // is excluded first. A path without readable attributes goes to DeleteFileW, whose error is then
  // logged.
  bool removed = attributes != INVALID_FILE_ATTRIBUTES && (attributes & kFolderLink) == kFolderLink
                     ? RemoveDirectoryW(path.value().c_str())
                     : DeleteFileW(path.value().c_str());
  if (!removed) {
    PLOG(ERROR) << "DeleteFile " << path;
    return false;
  }
  return true;
}

bool LoggingRemoveDirectory(const FilePath& path) {
  // RemoveDirectoryW would remove a link to a folder, so links are turned away before it is
  // called.
  if (IsSymbolicLink(path)) {
    LOG(ERROR) << "Not a directory " << path;
    return false;
  }
  if (!RemoveDirectoryW(path.value().c_str())) {
    PLOG(ERROR) << "RemoveDirectory " << path;
    return false;
  }
  return true;
}

uint64_t GetFileSize(const FilePath& path) {
  if (!IsRegularFile(path)) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data)) {
    PLOG(ERROR) << "stat " << path;
    return 0;
  }
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

uint64_t GetDirectorySize(const FilePath& path) {
  if (!IsDirectory(path, /*allow_symlinks=*/false)) return 0;
  DirectoryReader reader;
  if (!reader.Open(path)) return 0;
  uint64_t size = 0;
  FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kEntryRead) {
    FilePath entry = path.Append(name);
    // A link fails both tests and adds 0, which also keeps the recursion from following a link
    // back into its own tree. Entries that cannot be read add 0 as well.
    size += IsDirectory(entry, /*allow_symlinks=*/false) ? GetDirectorySize(entry)
                                                         : GetFileSize(entry);
  }
  return size;
}

}  // namespace embercase
