/*
 * Writes and seeks through a handle that is either borrowed or opened from a path. FileWriter owns
 * the handle in file_ and forwards its calls to an inner weak writer, which shares that handle
 * between Open and Close.
 */
#include "embercase/util/file/file_writer.h"

#include "mini_selvane/base/logging.h"

namespace embercase {

bool WeakFileHandleFileWriter::Write(const void* data, size_t size) {
  return LoggingWriteFile(file_, data, size);
}

bool WeakFileHandleFileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  if (iovecs->empty()) {
    LOG(ERROR) << "WriteIoVec(): no iovecs";
    return false;
  }
  // Pieces written before a failure stay in the file, so false does not mean that nothing was
  // written.
  for (const WritableIoVec& iovec : *iovecs) {
    if (!Write(iovec.iov_base, iovec.iov_len)) return false;
  }
  return true;
}

FileOffset WeakFileHandleFileWriter::Seek(FileOffset offset, int whence) {
  return LoggingSeekFile(file_, offset, whence);
}

FileWriter::FileWriter() : weak_file_handle_file_writer_(InvalidFileHandle()) {}

bool FileWriter::Open(const FilePath& path, FileWriteMode mode, FilePermissions permissions) {
  CHECK(!file_.is_valid());
  file_.reset(LoggingOpenFileForWrite(path, mode, permissions));
  // After a failed open both members still hold no valid handle, so Open may be tried again.
  if (!file_.is_valid()) return false;
  weak_file_handle_file_writer_.set_file_handle(file_.get());
  return true;
}

void FileWriter::Close() {
  CHECK(file_.is_valid());
  weak_file_handle_file_writer_.set_file_handle(InvalidFileHandle());
  file_.reset();
}

bool FileWriter::Write(const void* data, size_t size) {
  return weak_file_handle_file_writer_.Write(data, size);
}

bool FileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  return weak_file_handle_file_writer_.WriteIoVec(iovecs);
}

FileOffset FileWriter::Seek(FileOffset offset, int whence) {
  return weak_file_handle_file_writer_.Seek(offset, whence);
}

}  // namespace embercase
