// Writers over a file handle: WeakFileHandleFileWriter on a handle someone
// else owns, FileWriter on a file it opens and closes.
#ifndef EMBERCASE_UTIL_FILE_FILE_WRITER_H_
#define EMBERCASE_UTIL_FILE_FILE_WRITER_H_

#include <vector>

#include "embercase/util/file/file_io.h"
#include "embercase/util/file/file_seeker.h"

namespace embercase {

struct WritableIoVec {
  const void* iov_base;
  size_t iov_len;
};

class FileWriterInterface : public virtual FileSeekerInterface {
 public:
  virtual ~FileWriterInterface() = default;
  // Writes every byte, logging "WriteFile" on failure.
  virtual bool Write(const void* data, size_t size) = 0;
  // Writes the pieces in order, stopping at the first failure. An empty list
  // logs "WriteIoVec(): no iovecs" and is false.
  virtual bool WriteIoVec(std::vector<WritableIoVec>* iovecs) = 0;
};

class WeakFileHandleFileWriter : public FileWriterInterface {
 public:
  explicit WeakFileHandleFileWriter(FileHandle file) : file_(file) {}
  ~WeakFileHandleFileWriter() override = default;

  bool Write(const void* data, size_t size) override;
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int whence) override;

  void set_file_handle(FileHandle file) { file_ = file; }

 private:
  FileHandle file_;
};

class FileWriter : public FileWriterInterface {
 public:
  FileWriter();
  ~FileWriter() override = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Opens with LoggingOpenFileForWrite. Opening a writer that holds a file
  // already is a fatal check.
  bool Open(const FilePath& path, FileWriteMode mode, FilePermissions permissions);
  // Closes the file; a writer without one is a fatal check.
  void Close();

  bool Write(const void* data, size_t size) override;
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  ScopedFileHandle file_;
  WeakFileHandleFileWriter weak_file_handle_file_writer_;
};

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_FILE_WRITER_H_
