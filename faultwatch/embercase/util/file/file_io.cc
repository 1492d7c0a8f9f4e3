// The parts of the file layer that are the same on every system: loops over
// the single calls of file_io_win.cc, and handle ownership.
#include "embercase/util/file/file_io.h"

#include "mini_selvane/base/logging.h"

namespace embercase {
namespace {

// A single read may return less than asked, so this repeats until the buffer is full. With size 10
// and reads of 4, 3 and 0 it returns 7; had the third read failed, it would return -1 and the 7
// bytes would go uncounted.
FileOperationResult ReadUntilFullOrEnd(FileHandle file, bool can_log, void* buffer,
                                       size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t total = 0;
  while (total < size) {
    FileOperationResult got = FileIORead(file, can_log, bytes + total, size - total);
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<FileOperationResult>(total);
}

FileOperationResult ReadExactlyCount(FileHandle file, bool can_log, void* buffer, size_t size) {
  FileOperationResult got = ReadUntilFullOrEnd(file, can_log, buffer, size);
  // A failure is left out here because FileIORead has already logged it; only a short count gets
  // this message.
  if (got >= 0 && static_cast<size_t>(got) != size) {
    LOG_IF(ERROR, can_log) << "ReadExactly: expected " << size << ", observed " << got;
  }
  return got;
}

}  // namespace

ScopedFileHandle& ScopedFileHandle::operator=(ScopedFileHandle&& other) noexcept {
  // Releasing first makes a move onto itself harmless: the handle is already taken out when reset
  // looks, so nothing is closed and it is stored back.
  reset(other.release());
  return *this;
}

void ScopedFileHandle::reset(FileHandle handle) {
  if (is_valid()) CheckedCloseFile(handle_);
  handle_ = handle;
}

FileHandle ScopedFileHandle::release() {
  FileHandle handle = handle_;
  handle_ = InvalidFileHandle();
  return handle;
}

void CheckedCloseFile(FileHandle file) { CHECK(LoggingCloseFile(file)); }

bool LoggingWriteFile(FileHandle file, const void* buffer, size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    // One call writes at most 4294967295 bytes, so a buffer of 5000000000 needs at least a second
    // pass for the remaining 705032705.
    FileOperationResult written = NativeWriteFile(file, bytes, size);
    if (written < 0) {
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

FileOperationResult FileIORead(FileHandle file, bool can_log, void* buffer, size_t size) {
  // The three-argument wrapper from file_io.h, not the system function of the same name.
  FileOperationResult got = ReadFile(file, buffer, size);
  if (got < 0 && can_log) PLOG(ERROR) << "ReadFile";
  return got;
}

FileOperationResult ReadSome(FileHandle file, void* buffer, size_t size) {
  return ReadUntilFullOrEnd(file, /*can_log=*/false, buffer, size);
}

FileOperationResult ReadSomeOrLog(FileHandle file, void* buffer, size_t size) {
  return ReadUntilFullOrEnd(file, /*can_log=*/true, buffer, size);
}

bool ReadExactly(FileHandle file, bool can_log, void* buffer, size_t size) {
  // Neither -1 nor a short count can equal the size. A size of 0 succeeds without any read.
  return ReadExactlyCount(file, can_log, buffer, size) == static_cast<FileOperationResult>(size);
}

FileOperationResult ReadFullOrLogCount(FileHandle file, void* buffer, size_t size) {
  return ReadExactlyCount(file, /*can_log=*/true, buffer, size);
}

bool ReadFullOrLog(FileHandle file, void* buffer, size_t size) {
  return ReadExactly(file, /*can_log=*/true, buffer, size);
}

}  // namespace embercase
