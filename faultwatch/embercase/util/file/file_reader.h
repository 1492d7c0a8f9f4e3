// Readers over a file handle: WeakFileHandleFileReader on a handle someone
// else owns, FileReader on a file it opens and closes.
#ifndef EMBERCASE_UTIL_FILE_FILE_READER_H_
#define EMBERCASE_UTIL_FILE_FILE_READER_H_

#include "embercase/util/file/file_io.h"
#include "embercase/util/file/file_seeker.h"

namespace embercase {

class FileReaderInterface : public virtual FileSeekerInterface {
 public:
  virtual ~FileReaderInterface() = default;
  // Reads up to `size` bytes: the count, 0 at the end, -1 on failure.
  virtual FileOperationResult Read(void* data, size_t size) = 0;
};

class WeakFileHandleFileReader : public FileReaderInterface {
 public:
  explicit WeakFileHandleFileReader(FileHandle file) : file_(file) {}
  ~WeakFileHandleFileReader() override = default;

  // Logs "ReadFile" on failure. A size above the largest signed 64-bit value
  // is a fatal check.
  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

  void set_file_handle(FileHandle file) { file_ = file; }

 private:
  FileHandle file_;
};

class FileReader : public FileReaderInterface {
 public:
  FileReader();
  ~FileReader() override = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens an existing file (LoggingOpenFileForRead). Opening a reader that
  // holds a file already is a fatal check.
  bool Open(const FilePath& path);
  void Close();

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  ScopedFileHandle file_;
  WeakFileHandleFileReader weak_file_handle_file_reader_;
};

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_FILE_READER_H_
