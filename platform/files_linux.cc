/*
 * Carries out Windows-style file, folder, lock and search calls with Linux system calls, and
 * reports failures through the return value and the last error. Calls on a name convert it to
 * UTF-8, and calls on an open file turn the handle back into a descriptor; both steps set the last
 * error themselves, so callers just return. Names are examined with lstat, which sees a link as
 * itself, and with stat where the link's target decides. A search handle is no descriptor but a
 * heap object with a listing taken at the start, which FindNextFileW walks and FindClose frees.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/file_security.h"
#include "platform/kernel_object.h"
#include "platform/named_files.h"
#include "platform/pipes.h"
#include "platform/utf16_linux.h"

namespace {

// Converts a UTF-16 name for Linux; fails (ERROR_INVALID_NAME) on an unpaired
// surrogate and (ERROR_PATH_NOT_FOUND) on an empty name.
bool LinuxPath(LPCWSTR path, std::string* out) {
  if (path == nullptr || path[0] == u'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!platform_internal::Utf16ToUtf8(path, /*replace=*/false, out)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/" and "x" gives ".". The root needs its
// own case because the part before its slash is empty.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Sets the last error for a failed call on `path`: Windows tells a missing
// file from a missing folder on the way to it.
void SetLastErrorForPath(int errno_value, const std::string& path) {
  // ENOENT alone does not say which part of the path is missing, so the parent is looked up. For
  // "/a/b/c" an existing "/a/b" gives ERROR_FILE_NOT_FOUND, and a missing one
  // ERROR_PATH_NOT_FOUND. The error number comes in as an argument because this stat can overwrite
  // errno.
  if (errno_value == ENOENT) {
    struct stat parent;
    bool parent_is_folder = stat(ParentOf(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
    SetLastError(parent_is_folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return;
  }
  SetLastErrorFromErrno(errno_value);
}

// Converts `path` and reads its own status (links are not followed); sets the
// last error on failure.
bool LstatPath(LPCWSTR path, std::string* name, struct stat* status) {
  if (!LinuxPath(path, name)) return false;
  if (lstat(name->c_str(), status) != 0) {
    SetLastErrorForPath(errno, *name);
    return false;
  }
  return true;
}

// Gives the descriptor or -1 with the last error set. INVALID_HANDLE_VALUE is tested by itself, so
// it is refused whatever number it converts to.
int ValidFd(HANDLE handle) {
  int fd = FdFromHandle(handle);
  if (handle == INVALID_HANDLE_VALUE || fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return fd;
}

FILETIME ToFileTime(const timespec& time) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  // Counts units of 100 ns and drops the remainder. Time 0 gives 116444736000000000, and 1 s plus
  // 250 ns adds 10000002 to that. The offset is added before the cast, so times from 1601 up to
  // 1970, which are negative on Linux, come out positive.
  uint64_t units = static_cast<uint64_t>(time.tv_sec + kSecondsFrom1601To1970) * 10000000 +
                   static_cast<uint64_t>(time.tv_nsec / 100);
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

// The times and size that WIN32_FIND_DATAW and WIN32_FILE_ATTRIBUTE_DATA share;
// directories and other non-regular files report size 0, as on Windows.
template <typename Data>
void FillTimesAndSize(const struct stat& status, Data* data) {
  data->ftCreationTime = ToFileTime(status.st_ctim);
  data->ftLastAccessTime = ToFileTime(status.st_atim);
  data->ftLastWriteTime = ToFileTime(status.st_mtim);
  // A size of 5 GiB is 0x140000000 and is split into high 1 and low 0x40000000.
  uint64_t size = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
}

// stat follows the link, so a dangling link gives false. A plain folder gives true as well, which
// is why callers check S_ISLNK first.
bool IsFolderLink(const std::string& path) {
  struct stat target;
  return stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

// Attributes of an entry from its lstat status; `reparse_tag` gets the
// symbolic-link tag for a link.
DWORD AttributesOf(const std::string& path, const struct stat& status, DWORD* reparse_tag) {
  *reparse_tag = 0;
  if (S_ISLNK(status.st_mode)) {
    *reparse_tag = IO_REPARSE_TAG_SYMLINK;
    // A link to a file or to nothing carries the reparse flag alone. The folder flag is what makes
    // DeleteFileW and RemoveDirectoryW agree with the attributes reported here.
    return FILE_ATTRIBUTE_REPARSE_POINT | (IsFolderLink(path) ? FILE_ATTRIBUTE_DIRECTORY : 0);
  }
  if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_NORMAL;
}

bool IsSocket(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// SOCK_SEQPACKET and SOCK_DGRAM keep message boundaries, so a message of 0 bytes can exist on
// them. On a stream socket a 0-byte read means the end.
bool IsMessageSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
         (type == SOCK_SEQPACKET || type == SOCK_DGRAM);
}

// True once the other end of a socket has shut down.
bool PeerGone(int fd) {
  // The zero timeout makes this a check that never waits. POLLRDHUP has to be requested, whereas
  // POLLHUP is reported without asking.
  pollfd entry{fd, POLLRDHUP, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool IsWholeFileRange(DWORD length_low, DWORD length_high, LPOVERLAPPED overlapped) {
  return overlapped != nullptr && overlapped->Offset == 0 && overlapped->OffsetHigh == 0 &&
         length_low == 0xFFFFFFFF && length_high == 0xFFFFFFFF;
}

int FlockRetrying(int fd, int operation) {
  int result;
  // A signal handler can interrupt a waiting flock, which is not a failure of the lock, so the
  // wait starts again.
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

bool IsFifo(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// A snapshot: entries created or deleted after the search began do not change it. next is the
// index of the entry FindNextFileW returns and has no lock, so threads must not share a search
// without their own.
struct Search {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

bool FillFindData(const std::string& folder, const std::string& name, WIN32_FIND_DATAW* data) {
  std::string path = folder + "/" + name;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return false;
  std::u16string wide = platform_internal::Utf8ToUtf16(name);
  // cFileName holds MAX_PATH units with the terminator, so 259 is the longest name that fits. A
  // longer one is refused rather than cut, as a cut name would not open the entry.
  if (wide.size() >= MAX_PATH) return false;
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = AttributesOf(path, status, &data->dwReserved0);
  FillTimesAndSize(status, data);
  // copy writes no terminator; the zeroed structure supplies it.
  wide.copy(data->cFileName, wide.size());
  return true;
}

// Lists the entries of `folder` whose names match `pattern`.
bool ListMatches(const std::string& folder, const std::string& pattern, Search* search) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                     : Win32ErrorFromErrno(errno));
    return false;
  }
  while (dirent* entry = readdir(dir.get())) {
    // With flags 0 a leading period needs no explicit match, so "*" also finds "." and "..".
    // Matching is by bytes and sensitive to case unless the locale says otherwise.
    if (fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
    WIN32_FIND_DATAW data;
    // An entry that disappeared between readdir and lstat, or whose name does not fit, is left out
    // and the listing goes on.
    if (FillFindData(folder, entry->d_name, &data)) search->entries.push_back(data);
  }
  return true;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags_and_attributes,
                   HANDLE template_file) {
  if (template_file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (platform_internal::IsPipeName(path)) {
    return platform_internal::OpenPipeClient(path, access, security, disposition);
  }
  std::string name;
  if (!LinuxPath(path, &name)) return INVALID_HANDLE_VALUE;
  int flags = O_CLOEXEC;
  // Linux passes descriptors on through exec unless they are marked, so close-on-exec is the
  // default and an inheritable handle is one opened without it.
  if (security != nullptr && security->bInheritHandle) flags = 0;
  bool reads = (access & GENERIC_READ) != 0;
  bool writes = (access & GENERIC_WRITE) != 0;
  // With neither right asked for, the file is opened for reading, since Linux has no plain open
  // without access.
  flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  struct stat existing;
  // Looked up before the open, because a successful open with O_CREAT does not tell whether it
  // made the file. lstat is used so that a final link is seen as a link.
  bool existed = lstat(name.c_str(), &existing) == 0;
  const bool no_final_link = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  if (existed && S_ISLNK(existing.st_mode) && no_final_link) {
    if (disposition == CREATE_NEW || writes) {
      // A link's own data cannot be written here, and it is never followed:
      // the open fails as one that meets a link (ELOOP) does.
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_CANT_RESOLVE_FILENAME);
      return INVALID_HANDLE_VALUE;
    }
    // The link itself: only its status can be read through this handle.
    flags = (flags & O_CLOEXEC) | O_PATH | O_NOFOLLOW;
  } else if (existed && (S_ISDIR(existing.st_mode) ||
                         (S_ISLNK(existing.st_mode) && IsFolderLink(name)))) {
    // Creation is refused first: CREATE_NEW on a folder reports that the name exists, even with
    // the backup flag.
    if ((flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 ||
        disposition == CREATE_NEW) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Replaces the flags built so far, which drops write access, creation and truncation. Linux
    // refuses to open a folder for writing, so a request for GENERIC_WRITE still gets a read-only
    // handle.
    flags = (flags & O_CLOEXEC) | O_RDONLY | O_DIRECTORY;
  }
  // A link that takes the name after the check above is not followed either.
  if (no_final_link) flags |= O_NOFOLLOW;
  // As on Windows, the open never waits for a FIFO's other end.
  int fd = platform_internal::HandleNumberAtLeast3(named_files::OpenWithoutWaiting(
      name, flags, platform_internal::CreationMode(security, 0666, 0600)));
  if (fd < 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else if (errno == ENXIO && IsFifo(name)) {
      SetLastError(ERROR_PIPE_NOT_CONNECTED);
    } else {
      SetLastErrorForPath(errno, name);
    }
    return INVALID_HANDLE_VALUE;
  }
  bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  // Success sets the last error too, so a caller of CREATE_ALWAYS or OPEN_ALWAYS can tell a new
  // file from an old one without meeting a leftover value.
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return HandleFromFd(fd);
}

namespace {

// The common start of ReadFile and WriteFile: clears the count, then gives
// the descriptor, or -1 (last error set) for a bad handle or an overlapped
// request, which these stand-ins do not support.
int SynchronousTransferFd(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count) {
  // Cleared before any check, so a failed transfer also leaves the count at 0.
  if (count != nullptr) *count = 0;
  int fd = ValidFd(file);
  if (fd < 0) return -1;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return fd;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
  int fd = SynchronousTransferFd(file, overlapped, bytes_read);
  if (fd < 0) return FALSE;
  ssize_t got;
  do {
    // read gives EINTR only if nothing was transferred, so repeating it loses no data. A signal
    // after some bytes gives a short count instead.
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // A request for 0 bytes says nothing about the end, so it is left out of this test. A disk file
  // at its end succeeds with a count of 0.
  if (got == 0 && size > 0 && GetFileType(file) == FILE_TYPE_PIPE) {
    // A message socket reads 0 both for an empty message and after the peer has shut down, and the
    // state of the peer separates the two. A FIFO that reads 0 has no writer left and takes the
    // failure path.
    bool empty_message = IsSocket(fd) && IsMessageSocket(fd) && !PeerGone(fd);
    if (!empty_message) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
  int fd = SynchronousTransferFd(file, overlapped, bytes_written);
  if (fd < 0) return FALSE;
  bool socket = IsSocket(fd);
  ssize_t put;
  do {
    // For a socket, MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE,
    // whose default action ends the process. The count may be smaller than size, so callers that
    // need all of it must loop.
    put = socket ? send(fd, buffer, size, MSG_NOSIGNAL) : write(fd, buffer, size);
  } while (put < 0 && errno == EINTR);
  if (put < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (bytes_written != nullptr) *bytes_written = static_cast<DWORD>(put);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position,
                      DWORD move_method) {
  int fd = ValidFd(file);
  if (fd < 0) return FALSE;
  int whence = move_method == FILE_BEGIN     ? SEEK_SET
               : move_method == FILE_CURRENT ? SEEK_CUR
               : move_method == FILE_END     ? SEEK_END
                                             : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  off_t position = lseek(fd, static_cast<off_t>(distance.QuadPart), whence);
  if (position < 0) {
    // The method was checked above, so EINVAL is about the resulting offset: at position 10 a move
    // of -20 from FILE_CURRENT would land at -10. The file pointer then stays where it was.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (new_position != nullptr) new_position->QuadPart = position;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  int fd = ValidFd(file);
  if (fd < 0) return FALSE;
  // A move by 0 reads the position without changing it. With the pointer at 40 a file of 100 bytes
  // is cut to 40; with the pointer at 200 it grows, and the added bytes read as zeros.
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(fd, position) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  int fd = ValidFd(file);
  if (fd < 0) return FALSE;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // Unlike the sizes in the attribute calls, this is st_size as it stands, also for something that
  // is not a regular file. size must not be null.
  size->QuadPart = status.st_size;
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  int fd = ValidFd(file);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(status.st_mode)) return FILE_TYPE_CHAR;
  // Everything else ends up here, including block devices and a link opened as itself.
  return FILE_TYPE_DISK;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access,
                 LPFILETIME last_write) {
  int fd = ValidFd(file);
  if (fd < 0) return FALSE;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (creation != nullptr) *creation = ToFileTime(status.st_ctim);
  if (last_access != nullptr) *last_access = ToFileTime(status.st_atim);
  if (last_write != nullptr) *last_write = ToFileTime(status.st_mtim);
  return TRUE;
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                LPOVERLAPPED overlapped) {
  int fd = ValidFd(file);
  if (fd < 0) return FALSE;
  if (!IsWholeFileRange(length_low, length_high, overlapped) || reserved != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // flock keeps one lock per open file. Locking again through the same handle converts the lock
  // between shared and exclusive rather than adding a second, so a single unlock releases it.
  int operation = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? LOCK_EX : LOCK_SH;
  if ((flags & LOCKFILE_FAIL_IMMEDIATELY) != 0) operation |= LOCK_NB;
  if (FlockRetrying(fd, operation) != 0) {
    SetLastError(errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high,
                  LPOVERLAPPED overlapped) {
  int fd = ValidFd(file);
  if (fd < 0) return FALSE;
  if (!IsWholeFileRange(length_low, length_high, overlapped) || reserved != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Unlocking a file that holds no lock succeeds as well.
  if (FlockRetrying(fd, LOCK_UN) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // The last error is the one set by the call made here.
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return INVALID_FILE_ATTRIBUTES;
  return data.dwFileAttributes;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard || information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  struct stat status;
  if (!LstatPath(path, &name, &status)) return FALSE;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  // This structure has no field for the reparse tag, so it is computed and dropped; a search
  // returns it in dwReserved0.
  DWORD tag;
  data->dwFileAttributes = AttributesOf(name, status, &tag);
  FillTimesAndSize(status, data);
  return TRUE;
}

HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS info_level, LPVOID find_data,
                        FINDEX_SEARCH_OPS search_op, LPVOID search_filter, DWORD flags) {
  std::string name;
  if (!LinuxPath(pattern, &name)) return INVALID_HANDLE_VALUE;
  if (find_data == nullptr || search_op != FindExSearchNameMatch || search_filter != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  size_t slash = name.find_last_of('/');
  // Splits at the last slash: "/tmp/a*" gives "/tmp" and "a*", "/x" gives "/" and "x", and "a*"
  // alone searches ".". Only the last part is treated as a pattern; a wildcard in the folder part
  // is an ordinary character. info_level and flags have no effect.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  // Owned here until release, so each failing return below frees it. After that the handle is the
  // owner, and a search that is not given to FindClose leaks.
  auto search = std::make_unique<Search>();
  if (last.find_first_of("*?") != std::string::npos) {
    if (!ListMatches(folder, last, search.get())) return INVALID_HANDLE_VALUE;
  } else {
    WIN32_FIND_DATAW data;
    if (!FillFindData(folder, last, &data)) {
      SetLastErrorForPath(errno == 0 ? ENOENT : errno, name);
      return INVALID_HANDLE_VALUE;
    }
    search->entries.push_back(data);
  }
  if (search->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *static_cast<WIN32_FIND_DATAW*>(find_data) = search->entries[0];
  // Entry 0 has just been handed out, so FindNextFileW continues with entry 1.
  search->next = 1;
  return search.release();
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW find_data) {
  return FindFirstFileExW(pattern, FindExInfoStandard, find_data, FindExSearchNameMatch, nullptr,
                          0);
}

BOOL FindNextFileW(HANDLE search_handle, LPWIN32_FIND_DATAW find_data) {
  if (search_handle == nullptr || search_handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* search = static_cast<Search*>(search_handle);
  // The index stays at the end, so further calls keep failing the same way until FindClose.
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *find_data = search->entries[search->next++];
  return TRUE;
}

BOOL FindClose(HANDLE search_handle) {
  if (search_handle == nullptr || search_handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The handle is cast without a check, so it must come from a FindFirstFile call and must not be
  // used again.
  delete static_cast<Search*>(search_handle);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string name;
  struct stat status;
  if (!LstatPath(path, &name, &status)) return FALSE;
  // A dangling link is not a folder link and is therefore deleted like a file.
  if (S_ISDIR(status.st_mode) || (S_ISLNK(status.st_mode) && IsFolderLink(name))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(name.c_str()) != 0) {
    SetLastErrorForPath(errno, name);
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string name;
  struct stat status;
  if (!LstatPath(path, &name, &status)) return FALSE;
  bool folder_link = S_ISLNK(status.st_mode) && IsFolderLink(name);
  if (!S_ISDIR(status.st_mode) && !folder_link) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // rmdir refuses a symbolic link even when it leads to a folder, so the link is removed with
  // unlink, which does not touch the target.
  int result = folder_link ? unlink(name.c_str()) : rmdir(name.c_str());
  if (result != 0) {
    SetLastErrorForPath(errno, name);
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  std::string name;
  if (!LinuxPath(path, &name)) return FALSE;
  if (mkdir(name.c_str(), platform_internal::CreationMode(security, 0777, 0700)) != 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      // Here the new folder's own name is expected to be missing, so ENOENT can only concern the
      // way to it. SetLastErrorForPath is not needed to tell the cases apart.
      SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    }
    return FALSE;
  }
  return TRUE;
}
