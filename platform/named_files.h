// Files opened by a name that comes from outside the program: a setting
// (TALLYHUB_EXTRA_CA_FILE, PLATFORM_PCI_IDS, ...) or a folder that another
// program fills (the report database, the DRM tree). Such a name may be a
// FIFO, a device or a file without end; every call here opens it without
// waiting, looks at what was opened, and reads within a bound, so that it
// never blocks its caller or fills its memory.
//
// - Reading: only a regular file is read, whole up to a cap the caller gives
//   (far above any real file of its kind), or in pieces or lines, holding one
//   piece or one line at a time.
// - Appending: a regular file, a character device (/dev/stderr, /dev/null) or
//   a FIFO that has a reader (a pipe to a log collector). A FIFO without a
//   reader is refused at once instead of waiting for one.
//
// Opened descriptors are close-on-exec, never 0, 1 or 2, and block as usual
// once opened. A failure's message says why, in words that read well in
// parentheses after the file's name in a log line: the system's text
// ("No such file or directory", "Is a directory"), or one of "Is a FIFO, not
// a regular file", "Is a character device, not a regular file" (also block
// device and socket), "Is a FIFO without a reader", "File too large: N bytes,
// more than M", "A line is longer than M bytes". Codes: NOT_FOUND,
// PERMISSION_DENIED and the like for the system's failures (as
// absl::ErrnoToStatusCode maps them), FAILED_PRECONDITION for a file of the
// wrong kind, OUT_OF_RANGE for one over its bound.
//
// Every call may run on any thread at once; none takes a lock or keeps state.
#ifndef PLATFORM_NAMED_FILES_H_
#define PLATFORM_NAMED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/win_base.h"

namespace named_files {

// Whether the last part of a name may be a symbolic link (followed) or must
// not be one (refused with the system's "Too many levels of symbolic links").
enum class FinalLink { kFollow, kRefuse };

// A descriptor opened by the calls below; the object closes it.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  // Gives up the descriptor, which the caller then closes.
  int release();

 private:
  int fd_ = -1;
};

// Opens `path` for reading; it must be a regular file of at most `max_bytes`.
absl::StatusOr<OpenFile> OpenRegularFile(const std::string& path, uint64_t max_bytes,
                                         FinalLink final_link = FinalLink::kFollow);

// The whole of the regular file `path`, of at most `max_bytes` (also when it
// grows while it is read). Memory that runs out is the system's "Cannot
// allocate memory", not an exception.
absl::StatusOr<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes);

// Hands the bytes of the regular file `path` to `piece` in order, a piece of
// at most 64 KiB at a time, until the end or until `piece` returns false.
absl::Status ReadRegularFileInPieces(const std::string& path,
                                     absl::FunctionRef<bool(std::string_view)> piece);

// Splits text handed in pieces into lines, each without its "\n" or "\r\n",
// holding at most one line, and hands each line to the callback of the call
// that completes it. A line longer than `max_line_bytes` fails the split, and
// nothing more is handed on.
class LineSplitter {
 public:
  using LineCallback = absl::FunctionRef<bool(std::string_view)>;

  explicit LineSplitter(size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Feeds the next piece of text; false once the split has ended (`line`
  // returned false, or a line was too long).
  bool Feed(std::string_view text, LineCallback line);
  // Hands on the last line when the text did not end with a line break, and
  // says how the split ended.
  absl::Status Finish(LineCallback line);

 private:
  void Hand(std::string_view text, LineCallback line);

  const size_t max_line_bytes_;
  std::string partial_;
  bool stopped_ = false;
  bool too_long_ = false;
};

// Hands each line of the regular file `path` to `line` (LineSplitter),
// whatever the file's size, until `line` returns false.
absl::Status ReadRegularFileLines(const std::string& path, size_t max_line_bytes,
                                  absl::FunctionRef<bool(std::string_view)> line);

// Opens `path` for writing at its end, creating a missing one as a regular
// file with `mode` (under the umask): a regular file, a character device or a
// FIFO with a reader; anything else is refused.
absl::StatusOr<OpenFile> OpenForAppending(const std::string& path, unsigned mode,
                                          FinalLink final_link = FinalLink::kFollow);

// For a handle of CreateFileW (which opens without waiting): OK when it is a
// regular file of at most `max_bytes`, else the reason it is not.
absl::Status CheckRegularFile(HANDLE file, uint64_t max_bytes);

// open(2) with `flags` and `mode` as the calls above and CreateFileW open:
// never waiting for a FIFO's other end (one opened for writing without a
// reader fails with ENXIO), never taking a terminal as the controlling one,
// retried when a signal interrupts it; the descriptor then blocks as usual.
// Returns it, or -1 with errno set. For the platform's own file calls.
int OpenWithoutWaiting(const std::string& path, int flags, unsigned mode);

}  // namespace named_files

#endif  // PLATFORM_NAMED_FILES_H_
