/*
 * Opens files by name without waiting for a FIFO's other end, judges their kind and size from the
 * open descriptor, and reads them through a fixed buffer. The calls that take a path go through
 * OpenNamed to OpenWithoutWaiting and then fstat what was opened; a failed open goes to
 * OpenFailure for its message. Reading by lines is reading by pieces with a LineSplitter fed from
 * each piece, and its Finish must follow the last Feed. OpenFile owns the descriptor meanwhile, so
 * an early return closes it.
 */
#include "platform/named_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/kernel_object.h"

namespace named_files {
namespace {

// Also the size of a stack buffer in both readers, so raising it raises the stack each call needs.
constexpr size_t kPieceBytes = 64 * 1024;

absl::Status SystemError(int error) {
  return absl::Status(absl::ErrnoToStatusCode(error), std::strerror(error));
}

// What a file that is not regular is, for its refusal.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

absl::Status NotRegular(mode_t mode) {
  // A folder gets the system's own text, "Is a directory"; a FIFO, say, gets "Is a FIFO, not a
  // regular file".
  if (S_ISDIR(mode)) return absl::FailedPreconditionError(std::strerror(EISDIR));
  return absl::FailedPreconditionError(absl::StrCat("Is ", KindOf(mode), ", not a regular file"));
}

absl::Status TooLarge(uint64_t size, uint64_t max_bytes) {
  return absl::OutOfRangeError(
      absl::StrCat(std::strerror(EFBIG), ": ", size, " bytes, more than ", max_bytes));
}

// OpenWithoutWaiting for the calls here: close-on-exec, never 0, 1 or 2.
int OpenNamed(const std::string& path, int flags, unsigned mode, FinalLink final_link) {
  flags |= O_CLOEXEC;
  if (final_link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  return platform_internal::HandleNumberAtLeast3(OpenWithoutWaiting(path, flags, mode));
}

// Asks the descriptor, not the path, so the answer holds for the very file that is read
// afterwards, even if the name is replaced meanwhile.
absl::Status CheckRegularDescriptor(int fd, uint64_t max_bytes) {
  struct stat status;
  if (fstat(fd, &status) != 0) return SystemError(errno);
  // Kind comes before size: /dev/zero reports a size of 0 and would pass the bound.
  if (!S_ISREG(status.st_mode)) return NotRegular(status.st_mode);
  uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size > max_bytes) return TooLarge(size, max_bytes);
  return absl::OkStatus();
}

// One read(2), retried when a signal interrupts it; the count or -1.
ssize_t ReadOnce(int fd, char* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Why an open of `path` failed with ENXIO: a socket file gives it, and so
// does a FIFO without a reader that is opened for writing.
absl::Status NoSuchDevice(const std::string& path) {
  // The error number is the same for both cases, so the path is looked at again. This only chooses
  // the wording; when stat fails too, the plain ENXIO text stands.
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISFIFO(status.st_mode))
      return absl::FailedPreconditionError("Is a FIFO without a reader");
    return NotRegular(status.st_mode);
  }
  return SystemError(ENXIO);
}

absl::Status OpenFailure(const std::string& path, int error) {
  return error == ENXIO ? NoSuchDevice(path) : SystemError(error);
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

// Leaves -1 behind, which the destructor and the move assignment take as nothing to close.
int OpenFile::release() { return std::exchange(fd_, -1); }

absl::StatusOr<OpenFile> OpenRegularFile(const std::string& path, uint64_t max_bytes,
                                         FinalLink final_link) {
  // A FIFO without a writer opens here at once; the check below is what refuses it.
  OpenFile file(OpenNamed(path, O_RDONLY, 0, final_link));
  if (file.fd() < 0) return OpenFailure(path, errno);
  absl::Status regular = CheckRegularDescriptor(file.fd(), max_bytes);
  if (!regular.ok()) return regular;
  return file;
}

absl::StatusOr<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes) {
  absl::StatusOr<OpenFile> file = OpenRegularFile(path, max_bytes);
  if (!file.ok()) return file.status();
  std::string text;
  char buffer[kPieceBytes];
  for (;;) {
    ssize_t got = ReadOnce(file->fd(), buffer, sizeof(buffer));
    if (got < 0) return SystemError(errno);
    if (got == 0) return text;
    // The file may have grown since it was looked at.
    if (text.size() + static_cast<size_t>(got) > max_bytes) {
      // Reports the bytes counted so far, not the file's new size: with a bound of 100000, reads
      // of 65536 and then 40000 bytes give 105536.
      return TooLarge(text.size() + static_cast<size_t>(got), max_bytes);
    }
    // Under a tight address-space limit even a bounded file may not fit:
    // that is the file's failure, not the caller's end.
    try {
      text.append(buffer, static_cast<size_t>(got));
    } catch (const std::bad_alloc&) {
      return SystemError(ENOMEM);
    }
  }
}

absl::Status ReadRegularFileInPieces(const std::string& path,
                                     absl::FunctionRef<bool(std::string_view)> piece) {
  // No size bound is needed, since one buffer is all that is held; only the file's kind can be
  // refused.
  absl::StatusOr<OpenFile> file = OpenRegularFile(path, UINT64_MAX);
  if (!file.ok()) return file.status();
  char buffer[kPieceBytes];
  for (;;) {
    ssize_t got = ReadOnce(file->fd(), buffer, sizeof(buffer));
    if (got < 0) return SystemError(errno);
    // The end is tested first, so the callback is not handed an empty piece. The view points into
    // the buffer, which the next read overwrites.
    if (got == 0 || !piece(std::string_view(buffer, static_cast<size_t>(got)))) {
      return absl::OkStatus();
    }
  }
}

void LineSplitter::Hand(std::string_view text, LineCallback line) {
  // Done here, on the joined line, because "\r" and "\n" may arrive in different pieces.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (!line(text)) stopped_ = true;
}

bool LineSplitter::Feed(std::string_view text, LineCallback line) {
  while (!stopped_ && !text.empty()) {
    size_t end = text.find('\n');
    std::string_view part = text.substr(0, end);
    // Checked before anything is appended, so partial_ stays within the bound. A "\r" before the
    // line break counts towards it.
    if (partial_.size() + part.size() > max_line_bytes_) {
      too_long_ = stopped_ = true;
      break;
    }
    if (end == std::string_view::npos) {
      partial_.append(part);
      break;
    }
    // A line that lies whole within one piece is handed on without being copied.
    if (partial_.empty()) {
      Hand(part, line);
    } else {
      partial_.append(part);
      Hand(partial_, line);
      partial_.clear();
    }
    text.remove_prefix(end + 1);
  }
  return !stopped_;
}

absl::Status LineSplitter::Finish(LineCallback line) {
  if (too_long_) {
    return absl::OutOfRangeError(absl::StrCat("A line is longer than ", max_line_bytes_, " bytes"));
  }
  // What is left in partial_ had no line break after it. A callback that already returned false is
  // not called again.
  if (!stopped_ && !partial_.empty()) Hand(partial_, line);
  partial_.clear();
  stopped_ = true;
  return absl::OkStatus();
}

absl::Status ReadRegularFileLines(const std::string& path, size_t max_line_bytes,
                                  absl::FunctionRef<bool(std::string_view)> line) {
  LineSplitter splitter(max_line_bytes);
  absl::Status read = ReadRegularFileInPieces(
      path, [&](std::string_view piece) { return splitter.Feed(piece, line); });
  absl::Status split = splitter.Finish(line);
  // A failed read outranks the split's result. A line that is too long ends the read with OK, so
  // that failure comes from Finish.
  return read.ok() ? split : read;
}

absl::StatusOr<OpenFile> OpenForAppending(const std::string& path, unsigned mode,
                                          FinalLink final_link) {
  // Write-only matters here: together with O_NONBLOCK it makes a FIFO without a reader fail with
  // ENXIO instead of waiting.
  OpenFile file(OpenNamed(path, O_WRONLY | O_APPEND | O_CREAT, mode, final_link));
  if (file.fd() < 0) return OpenFailure(path, errno);
  struct stat status;
  if (fstat(file.fd(), &status) != 0) return SystemError(errno);
  // Folders and sockets already fail in the open; this refuses what does open, such as a block
  // device.
  if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) {
    return NotRegular(status.st_mode);
  }
  return file;
}

int OpenWithoutWaiting(const std::string& path, int flags, unsigned mode) {
  // O_NONBLOCK keeps a FIFO from blocking the open (it means nothing to a
  // link opened with O_PATH), and is cleared once it is open.
  bool path_only = (flags & O_PATH) != 0;
  if (!path_only) flags |= O_NONBLOCK | O_NOCTTY;
  int fd;
  do {
    fd = open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  // An O_PATH descriptor is returned as it is, since F_SETFL on one fails with EBADF.
  if (fd < 0 || path_only) return fd;
  int status_flags = fcntl(fd, F_GETFL);
  // Clears this one flag and writes the others back, so O_APPEND survives.
  if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    // close may overwrite errno, which the caller reads to learn why the call failed.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

absl::Status CheckRegularFile(HANDLE file, uint64_t max_bytes) {
  // The descriptor still belongs to the handle, so nothing is closed here.
  int fd = FdFromHandle(file);
  if (fd < 0) return SystemError(EBADF);
  return CheckRegularDescriptor(fd, max_bytes);
}

}  // namespace named_files
