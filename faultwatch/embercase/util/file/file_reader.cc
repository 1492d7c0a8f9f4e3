/*
 * Reads and seeks through a handle that is either borrowed or opened from a path. FileReader owns
 * the handle in file_ and lends it to an inner weak reader that does the work, so Open and Close
 * must keep the two in step.
 */
#include "embercase/util/file/file_reader.h"

#include <cstdint>
#include <limits>

#include "mini_selvane/base/logging.h"

namespace embercase {

FileOperationResult WeakFileHandleFileReader::Read(void* data, size_t size) {
  CHECK_LE(size, static_cast<size_t>(std::numeric_limits<int64_t>::max()));
  FileOperationResult got = ReadFile(file_, data, size);
  if (got < 0) {
    PLOG(ERROR) << "ReadFile";
    return -1;
  }
  return got;
}

FileOffset WeakFileHandleFileReader::Seek(FileOffset offset, int whence) {
  return LoggingSeekFile(file_, offset, whence);
}

FileReader::FileReader() : weak_file_handle_file_reader_(InvalidFileHandle()) {}

bool FileReader::Open(const FilePath& path) {
  CHECK(!file_.is_valid());
  file_.reset(LoggingOpenFileForRead(path));
  if (!file_.is_valid()) return false;
  weak_file_handle_file_reader_.set_file_handle(file_.get());
  return true;
}

void FileReader::Close() {
  CHECK(file_.is_valid());
  // The inner reader lets go first, so it never holds a handle that has been closed. The reader
  // can then be opened again.
  weak_file_handle_file_reader_.set_file_handle(InvalidFileHandle());
  file_.reset();
}

FileOperationResult FileReader::Read(void* data, size_t size) {
  return weak_file_handle_file_reader_.Read(data, size);
}

FileOffset FileReader::Seek(FileOffset offset, int whence) {
  return weak_file_handle_file_reader_.Seek(offset, whence);
}

}  // namespace embercase
