// Queries and removals of files and folders. Each logs its failures as an
// ERROR line with the system error, naming the path in UTF-8.
#ifndef EMBERCASE_UTIL_FILE_FILESYSTEM_H_
#define EMBERCASE_UTIL_FILE_FILESYSTEM_H_

#include <cstdint>
#include <ctime>

#include "mini_selvane/base/file_path.h"

namespace embercase {

using mini_selvane::FilePath;

// The last-write time of a file, folder or link (the link itself). Logs
// "CreateFile <path>" or "GetFileTime <path>" on failure.
bool FileModificationTime(const FilePath& path, timespec* mtime);

// A folder; a link to one counts only with `allow_symlinks`. Logs
// "GetFileAttributes <path>" when the path cannot be read.
bool IsDirectory(const FilePath& path, bool allow_symlinks);
// Neither a folder nor a link. Logs "GetFileAttributes <path>".
bool IsRegularFile(const FilePath& path);
// A symbolic link. Logs "FindFirstFileEx <path>" when the path cannot be
// searched, and then counts as no link.
bool IsSymbolicLink(const FilePath& path);

// Removes a file or a link; a link to a folder is removed as a folder (its
// target stays). Logs "DeleteFile <path>".
bool LoggingRemoveFile(const FilePath& path);
// Removes an empty folder. Refuses a link ("Not a directory <path>"); logs
// "RemoveDirectory <path>" on failure.
bool LoggingRemoveDirectory(const FilePath& path);

// The size of a regular file; 0 for anything else. Logs "stat <path>" when
// the size cannot be read.
uint64_t GetFileSize(const FilePath& path);
// The sizes of all regular files below a folder (links are not followed); 0
// when the path is no folder.
uint64_t GetDirectorySize(const FilePath& path);

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_FILESYSTEM_H_
