// Lists the entries of one folder, one name at a time, without "." and "..".
#ifndef EMBERCASE_UTIL_FILE_DIRECTORY_READER_H_
#define EMBERCASE_UTIL_FILE_DIRECTORY_READER_H_

#include "mini_selvane/base/file_path.h"
#include "platform/win_base.h"

namespace embercase {

using mini_selvane::FilePath;

class DirectoryReader {
 public:
  enum class Result : int {
    kEntryRead = 0,
    kNoMoreEntries = 1,
    kReadError = -1,
  };

  DirectoryReader() = default;
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Starts the listing. An empty path logs "Empty directory path"; a folder
  // that cannot be searched logs "FindFirstFile".
  bool Open(const FilePath& path);
  // The next entry's name. kNoMoreEntries after the last; other failures log
  // "FindNextFile" and are kReadError.
  Result NextFile(FilePath* name);

 private:
  HANDLE search_ = INVALID_HANDLE_VALUE;
  bool first_entry_pending_ = false;
  FilePath first_name_;
};

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_DIRECTORY_READER_H_
