#include "platform/error_text.h"

#include <cerrno>
#include <string_view>

namespace {

// Initial-exec, so that the slot lives in the static TLS block even when the
// library is loaded with dlopen: a crashing thread's first look at it then
// needs no allocation (a lazily allocated slot would call malloc).
__attribute__((tls_model("initial-exec"))) thread_local DWORD last_error = ERROR_SUCCESS;

// The ERROR_ constants are signed, but these fields are DWORD. Brace initialisation accepts them
// because they are constants that fit; a negative one would not compile.
struct ErrnoMapping {
  int errno_value;
  DWORD error;
};

constexpr ErrnoMapping kErrnoMappings[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_NO_DATA},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    // What Windows gives for a command line longer than a program may take.
    {E2BIG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ESPIPE, ERROR_INVALID_FUNCTION},
    {EIO, ERROR_IO_DEVICE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
};

// The view points at a string literal, so the table needs no allocation, and its size leaves out
// the literal's NUL.
struct SystemText {
  DWORD error;
  std::u16string_view text;
};

// The English system texts, without their line break.
constexpr SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
    {ERROR_NOT_SAME_DEVICE, u"The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_PROTECT, u"The media is write protected."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the "
     u"file."},
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_NO_PROC_SLOTS, u"The system cannot start another process at this time."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_SEM_TIMEOUT, u"The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_NEGATIVE_SEEK,
     u"An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid."},
    {ERROR_NOT_LOCKED, u"The segment is already unlocked."},
    {ERROR_BUSY, u"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_DIRECTORY, u"The directory name is invalid."},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, u"The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_BAD_PIPE, u"The pipe state is invalid."},
    {ERROR_PIPE_BUSY, u"All pipe instances are busy."},
    {ERROR_NO_DATA, u"The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, u"No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, u"More data is available."},
    {ERROR_PARTIAL_COPY, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_REGISTRY_IO_FAILED,
     u"An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     u"read in, or write out, or flush, one of the files that contain the system's image of the "
     u"registry."},
    {ERROR_PROCESS_ABORTED, u"The process terminated unexpectedly."},
    {ERROR_IO_DEVICE, u"The request could not be performed because of an I/O device error."},
    {ERROR_CANT_RESOLVE_FILENAME, u"The name of the file cannot be resolved by the system."},
};

}  // namespace

// A thread that has not set an error yet reads ERROR_SUCCESS. Reading does not clear the slot.
DWORD GetLastError() { return last_error; }

void SetLastError(DWORD error) { last_error = error; }

// Zero maps to ERROR_SUCCESS. Every number this can return, the fallback included, has an entry in
// kSystemTexts; a new mapping needs one too, or FormatMessageW will not know its number.
DWORD Win32ErrorFromErrno(int errno_value) {
  for (const ErrnoMapping& mapping : kErrnoMappings) {
    if (mapping.errno_value == errno_value) return mapping.error;
  }
  return ERROR_GEN_FAILURE;
}

// The value is a parameter, not read from errno here, so a caller can save errno before clean-up
// calls that may change it.
void SetLastErrorFromErrno(int errno_value) { SetLastError(Win32ErrorFromErrno(errno_value)); }

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list* arguments) {
  // Together these bits are 0x12FF. A flag outside them, such as 0x100, with which Windows
  // allocates the buffer itself, is refused, so the caller must bring the buffer.
  const DWORD supported =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~supported) != 0 ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const SystemText& entry : kSystemTexts) {
    if (entry.error != message_id) continue;
    // Any set bit in the low byte selects the blank, not just the full mask: the width itself is
    // not used and no text is wrapped.
    std::u16string_view line_break =
        (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0 ? std::u16string_view(u" ") : u"\r\n";
    size_t length = entry.text.size() + line_break.size();
    // The extra unit is for the NUL. "Access is denied." has 17 units, so with "\r\n" the length
    // is 19 and the buffer needs 20; with the blank it needs 19. The test comes before any
    // copying, so a buffer that is too small, or of size 0, is left untouched.
    if (length + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    entry.text.copy(buffer, entry.text.size());
    line_break.copy(buffer + entry.text.size(), line_break.size());
    // Neither copy above writes a terminator, so it is added here and not counted in the result.
    // Success leaves the last error as it was.
    buffer[length] = u'\0';
    return static_cast<DWORD>(length);
  }
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}
