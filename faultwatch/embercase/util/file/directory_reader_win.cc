/*
 * Lists a folder through the system's find calls. Opening a search already yields an entry, so
 * Open keeps that name and the first NextFile hands it out before asking for more. Both places
 * drop "." and "..". NextFile relies on an earlier successful Open.
 */
#include "embercase/util/file/directory_reader.h"

#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/files.h"

namespace embercase {
namespace {

bool IsDotEntry(const WCHAR* name) {
  std::u16string_view view(name);
  return view == u"." || view == u"..";
}

}  // namespace

DirectoryReader::~DirectoryReader() {
  if (search_ != INVALID_HANDLE_VALUE) FindClose(search_);
}

bool DirectoryReader::Open(const FilePath& path) {
  if (path.empty()) {
    LOG(ERROR) << "Empty directory path";
    return false;
  }
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW(path.Append(u"*").value().c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    PLOG(ERROR) << "FindFirstFile";
    return false;
  }
  // The old search is closed only once the new one has succeeded, so a failed Open leaves the
  // previous listing usable.
  if (search_ != INVALID_HANDLE_VALUE) FindClose(search_);
  search_ = search;
  first_entry_pending_ = !IsDotEntry(data.cFileName);
  first_name_ = FilePath(data.cFileName);
  return true;
}

DirectoryReader::Result DirectoryReader::NextFile(FilePath* name) {
  if (first_entry_pending_) {
    first_entry_pending_ = false;
    *name = first_name_;
    return Result::kEntryRead;
  }
  WIN32_FIND_DATAW data;
  do {
    if (!FindNextFileW(search_, &data)) {
      // Running out of entries is reported as a failure by the system, so the error code separates
      // it from a real one.
      if (GetLastError() == ERROR_NO_MORE_FILES) return Result::kNoMoreEntries;
      PLOG(ERROR) << "FindNextFile";
      return Result::kReadError;
    }
  } while (IsDotEntry(data.cFileName));
  *name = FilePath(data.cFileName);
  return Result::kEntryRead;
}

}  // namespace embercase
