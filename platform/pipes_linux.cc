// Named pipes over Unix-domain SOCK_SEQPACKET sockets in a per-user folder.
#include "platform/pipes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/handle_companions.h"
#include "platform/kernel_object.h"
#include "platform/private_folder.h"
#include "platform/utf16_linux.h"

namespace platform_internal {
namespace {

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// sun_path holds 108 bytes with the terminating NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// A user's pipe folders lie in the system's temporary folder whatever TMPDIR
// says, so that every process of the user finds them (private_folder.h).
std::string PipeFolderStem() { return "platform-pipes-" + std::to_string(geteuid()); }

// The folder a new server makes its socket in; empty with the last error set.
std::string ServerPipeFolder() { return TemporaryFolderToUse(PipeFolderStem()); }

// Folds only A to Z, so the locale plays no part; other characters must match exactly.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

// Whether `name` is a pipe name whose plain name (after the prefix, in lower
// case: `plain`) cannot leave the folder.
bool IsSafePipeName(LPCWSTR name, std::string* plain) {
  if (name == nullptr) return false;
  std::u16string_view full(name);
  if (full.size() <= kPipePrefix.size() ||
      !EqualsIgnoringAsciiCase(full.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return false;
  }
  std::u16string_view rest = full.substr(kPipePrefix.size());
  if (rest.find_first_of(u"/\\") != std::u16string_view::npos ||
      rest.find(u"..") != std::u16string_view::npos || rest == u".") {
    return false;
  }
  if (!Utf16ToUtf8(rest, /*replace=*/false, plain)) return false;
  for (char& c : *plain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return true;
}

// The plain name after the prefix, or false with the last error
// ERROR_FILE_NOT_FOUND, as a client finds it, for a name that could leave
// the folder or is not a pipe name at all.
bool PlainPipeName(LPCWSTR name, std::string* plain) {
  if (IsSafePipeName(name, plain)) return true;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// FNV-1a, for names too long to be a socket path.
std::string HashedName(const std::string& plain) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : plain) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[24];
  // The text is "~" and 16 hex digits, 17 characters plus the NUL. Client and server each compute
  // it, so a change to the hash or the format would keep them from meeting on long names.
  snprintf(text, sizeof(text), "~%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The socket file of the pipe with plain name `plain` in `folder`.
std::string SocketPathIn(const std::string& folder, const std::string& plain) {
  std::string path = folder + "/" + plain;
  if (path.size() > kMaxSocketPath) path = folder + "/" + HashedName(plain);
  return path;
}

// The lock file beside a socket file, which its server holds locked for as
// long as it serves. Plain names are lower case, so no pipe's socket file can
// have this name.
constexpr char kLockPrefix[] = "LOCK.";

std::string LockPathFor(const std::string& socket_path) {
  size_t slash = socket_path.rfind('/');
  return socket_path.substr(0, slash + 1) + kLockPrefix + socket_path.substr(slash + 1);
}

bool IsLockFileName(std::string_view name) {
  return name.substr(0, sizeof(kLockPrefix) - 1) == kLockPrefix;
}

// Where the pipe with plain name `plain` is served: its socket file in one of
// the user's pipe folders; empty with ERROR_FILE_NOT_FOUND when none holds it.
std::string FindServedSocket(const std::string& plain) {
  std::string folder =
      FirstOwnTemporaryFolderWhere(PipeFolderStem(), [&plain](const std::string& candidate) {
        struct stat status;
        return lstat(SocketPathIn(candidate, plain).c_str(), &status) == 0 &&
               S_ISSOCK(status.st_mode);
      });
  if (folder.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::string();
  }
  return SocketPathIn(folder, plain);
}

// Clearing the whole structure first supplies the NUL after the copied path. CreateNamedPipeW can
// ignore the result because PipeSocketPath has already shortened a path that would not fit.
bool SocketAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPath) return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The kernel records these credentials when the connection is set up, so they do not depend on
// anything the peer sends. The caller also gets the peer's process id from them.
bool PeerIsThisUser(int fd, ucred* credentials) {
  socklen_t length = sizeof(*credentials);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &length) == 0 &&
         credentials->uid == geteuid();
}

// Connects a new socket to `path`: the descriptor, or -1 with the last error
// set as a pipe client sees it.
int ConnectSocket(const std::string& path, bool inheritable) {
  sockaddr_un address;
  if (!SocketAddress(path, &address)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  // Non-blocking for the sake of connect: a full queue then gives EAGAIN, reported as
  // ERROR_PIPE_BUSY, where a blocking connect would wait for a place.
  int fd = HandleNumberAtLeast3(socket(
      AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | (inheritable ? 0 : SOCK_CLOEXEC), 0));
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first, because close may change errno.
    int error = errno;
    close(fd);
    switch (error) {
      case ENOENT:
      case ECONNREFUSED:
        SetLastError(ERROR_FILE_NOT_FOUND);
        break;
      case EAGAIN:
        SetLastError(ERROR_PIPE_BUSY);
        break;
      default:
        SetLastErrorFromErrno(error);
    }
    return -1;
  }
  ucred credentials;
  // Checked before the descriptor is handed out, so no message reaches a server of another user.
  if (!PeerIsThisUser(fd, &credentials)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  // Reads and writes block from here on, as on a pipe opened without
  // FILE_FLAG_OVERLAPPED.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Takes the lock file at `lock_path` when nobody holds it, without waiting:
// the descriptor holding it, or -1 with errno set (EWOULDBLOCK: a server
// holds it; ENOENT: there is none and `create` is false).
int TryLock(const std::string& lock_path, bool create, bool inheritable) {
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | (inheritable ? 0 : O_CLOEXEC) |
              (create ? O_CREAT : 0);
  int fd = HandleNumberAtLeast3(open(lock_path.c_str(), flags, 0600));
  if (fd < 0) return -1;
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Socket files whose server is gone (killed before it could remove its
// name): their lock is free. Every server holds the lock beside its socket
// file from before it binds until it ends, in whatever namespace it runs, so
// a free lock proves the file abandoned; a socket file without a lock file
// is left alone, and so is a lock file without a socket file (its server may
// be between taking the lock and binding). The lock is taken without waiting
// and nothing connects, so no server ever sees a client that is not one.
void RemoveAbandonedSocketFiles(const std::string& folder) {
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return;
  while (dirent* entry = readdir(entries)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || IsLockFileName(name)) continue;
    std::string path = folder + "/" + entry->d_name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    int lock = TryLock(LockPathFor(path), /*create=*/false, /*inheritable=*/false);
    if (lock < 0) continue;
    // Socket first: a server that finds the lock file gone makes a new one.
    unlink(path.c_str());
    unlink(LockPathFor(path).c_str());
    close(lock);
  }
  closedir(entries);
}

// Takes the lock of a new server's socket file `socket_path`: the descriptor
// holding it, or -1 with the last error ERROR_ACCESS_DENIED when another
// server holds it. A cleaner holds an abandoned name's lock for a moment
// before it removes the files, so a held lock is tried again a few times
// before it counts as a server's. A lock file removed between the open and
// the lock is made again, so that the lock held is the one on disk.
int LockForServer(const std::string& socket_path, bool inheritable) {
  constexpr int kAttemptsWhileHeld = 10;
  std::string lock_path = LockPathFor(socket_path);
  for (int held = 0;;) {
    int lock = TryLock(lock_path, /*create=*/true, inheritable);
    if (lock < 0) {
      if (errno == EWOULDBLOCK && ++held < kAttemptsWhileHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      SetLastError(errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
      return -1;
    }
    struct stat taken;
    struct stat on_disk;
    if (fstat(lock, &taken) == 0 && lstat(lock_path.c_str(), &on_disk) == 0 &&
        taken.st_dev == on_disk.st_dev && taken.st_ino == on_disk.st_ino) {
      return lock;
    }
    close(lock);
  }
}

// Removes the socket file at `path` and its lock file.
bool RemoveSocketAndLock(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  unlink(LockPathFor(path).c_str());
  return true;
}

// getsockopt fails for a number that is closed or is not a socket, so the handle checks built on
// this refuse those as well.
bool IsListeningSocket(int fd) {
  int listening = 0;
  socklen_t length = sizeof(listening);
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// Works by exclusion: a SOCK_SEQPACKET socket that does not listen counts as connected. A peer
// that has hung up does not change the answer; that shows in the send or receive that follows.
bool IsConnectedSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET &&
         !IsListeningSocket(fd);
}

// The payload of the frame that carries a handle ahead of a reply; a reply of
// the protocol above never carries one.
constexpr char kHandleFrame[] = "platform:handle";

// Waits until `fd` is readable or the reply time is up; false with the last
// error set.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, short* revents) {
  for (;;) {
    // Worked out again in each round, so an interrupted poll does not start the wait afresh.
    // Rounding up matters at the end: 0.4 ms left becomes 1, where cutting it to 0 would time out
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry = {fd, POLLIN, 0};
    // Past the deadline the wait is 0, which still finds data that has already arrived. A negative
    // number must not get through, as poll takes it to mean no limit.
    int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // poll reports POLLHUP and POLLERR without being asked, so true means that a receive will not
    // block, not that a message is there. Callers get the bits to tell the cases apart.
    if (ready > 0) {
      *revents = entry.revents;
      return true;
    }
    if (ready == 0) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return false;
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
}

// A SOCK_SEQPACKET send passes the message whole or fails, so there is no loop for a partial
// write. MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that would end the
// process.
bool SendFrame(int fd, const void* data, size_t size) {
  ssize_t sent;
  do {
    sent = send(fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : Win32ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// Receives one frame into `out`; `handle` gets the descriptor it carried, or
// -1. Returns the frame's full length, or -1 with the last error set.
ssize_t ReceiveFrame(int fd, void* out, size_t out_size, int* handle) {
  *handle = -1;
  // Aligned because the CMSG macros read these bytes through cmsghdr pointers.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec vector = {out, out_size};
  msghdr message = {};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t length;
  do {
    // MSG_TRUNC returns the message's real length even when the buffer is smaller: 100 bytes
    // received into 64 return 100, which is how TransactNamedPipe notices a reply that is too
    // long. MSG_CMSG_CLOEXEC marks a received descriptor at once, leaving no moment in which
    // another thread's fork and exec could inherit it.
    length = recvmsg(fd, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
    return -1;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      // From here the descriptor belongs to the caller, who must keep it or close it.
      memcpy(handle, CMSG_DATA(header), sizeof(int));
    }
  }
  return length;
}

}  // namespace

// Looks at the prefix alone. The prefix with nothing after it still counts as a pipe name here and
// is refused later by PlainPipeName, which gives the caller a pipe error.
bool IsPipeName(LPCWSTR name) {
  if (name == nullptr) return false;
  std::u16string_view full(name);
  return full.size() >= kPipePrefix.size() &&
         EqualsIgnoringAsciiCase(full.substr(0, kPipePrefix.size()), kPipePrefix);
}

std::string PipeSocketPath(LPCWSTR name) {
  std::string plain;
  if (!PlainPipeName(name, &plain)) return std::string();
  std::string served = FindServedSocket(plain);
  if (!served.empty()) return served;
  return SocketPathIn(FirstOwnTemporaryFolder(PipeFolderStem()), plain);
}

HANDLE OpenPipeClient(LPCWSTR name, DWORD access, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition) {
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string plain;
  if (!PlainPipeName(name, &plain)) return INVALID_HANDLE_VALUE;
  std::string path = FindServedSocket(plain);
  if (path.empty()) return INVALID_HANDLE_VALUE;
  int fd = ConnectSocket(path, security != nullptr && security->bInheritHandle);
  return fd < 0 ? INVALID_HANDLE_VALUE : HandleFromFd(fd);
}

}  // namespace platform_internal

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES security) {
  if (open_mode != (PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE) ||
      (pipe_mode & PIPE_TYPE_MESSAGE) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (max_instances < 1 || max_instances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string plain;
  if (!platform_internal::PlainPipeName(name, &plain)) return INVALID_HANDLE_VALUE;
  std::string folder = platform_internal::ServerPipeFolder();
  if (folder.empty()) return INVALID_HANDLE_VALUE;
  std::string path = platform_internal::SocketPathIn(folder, plain);
  bool inheritable = security != nullptr && security->bInheritHandle;
  // The lock comes before the socket file and outlives it: while it is held,
  // nobody takes the name or removes the file.
  int lock = platform_internal::LockForServer(path, inheritable);
  if (lock < 0) return INVALID_HANDLE_VALUE;
  platform_internal::RemoveAbandonedSocketFiles(folder);
  sockaddr_un address;
  platform_internal::SocketAddress(path, &address);
  int fd = platform_internal::HandleNumberAtLeast3(
      socket(AF_UNIX, SOCK_SEQPACKET | (inheritable ? 0 : SOCK_CLOEXEC), 0));
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    close(lock);
    return INVALID_HANDLE_VALUE;
  }
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (bound != 0 && errno == EADDRINUSE) {
    // Left by a server that is gone (it would hold the lock): take the name
    // over.
    unlink(path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  int bind_error = errno;
  // The socket file is made under the process's umask, which stays the host's
  // own: changing it would give a file another thread creates meanwhile the
  // wrong mode. The file becomes 0600 before anyone can connect (before
  // listen); until then only this user can reach it at all, since the folder
  // is this user's, 0700, as checked above. 0600 keeps others out even if the
  // folder's rights were ever widened.
  if (bound == 0 && chmod(path.c_str(), 0600) != 0) {
    bind_error = errno;
    bound = -1;
    unlink(path.c_str());
  }
  int backlog = max_instances == PIPE_UNLIMITED_INSTANCES ? SOMAXCONN : static_cast<int>(max_instances);
  if (bound != 0 || listen(fd, backlog) != 0) {
    int error = bound != 0 ? bind_error : errno;
    if (bound == 0) unlink(path.c_str());
    unlink(platform_internal::LockPathFor(path).c_str());
    close(fd);
    close(lock);
    SetLastErrorFromErrno(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE server = HandleFromFd(fd);
  // Without a free slot the lock stays open here for good: it must never be
  // released while the socket is served.
  platform_internal::AttachCompanion(server, lock);
  return server;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  std::string plain;
  if (!platform_internal::PlainPipeName(name, &plain)) return FALSE;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (!platform_internal::FindServedSocket(plain).empty()) {
      // A listening socket has no call that waits for a free place; a short
      // pause lets the server take a waiting client.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return TRUE;
    }
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT ||
        (timeout != NMPWAIT_WAIT_FOREVER && std::chrono::steady_clock::now() >= deadline)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Checks its arguments and changes nothing, since the socket keeps message boundaries by itself. A
// null `mode` is accepted.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                             LPDWORD collect_data_timeout) {
  int fd = FdFromHandle(pipe);
  if (pipe == INVALID_HANDLE_VALUE || !platform_internal::IsConnectedSocket(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((mode != nullptr && *mode != PIPE_READMODE_MESSAGE) || max_collection_count != nullptr ||
      collect_data_timeout != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// Sends the request, then reads frames until one carries no descriptor; that one is the reply. A
// frame with a descriptor comes from DuplicateHandleToPipeClient, which waits for the number sent
// back here, so the server can go on to its reply only after that answer.
BOOL TransactNamedPipe(HANDLE pipe, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                       LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  // Cleared first, so a failure leaves 0 here, except for a reply that is too long, which sets the
  // number of bytes kept.
  if (bytes_read != nullptr) *bytes_read = 0;
  int fd = FdFromHandle(pipe);
  if (pipe == INVALID_HANDLE_VALUE || !platform_internal::IsConnectedSocket(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!platform_internal::SendFrame(fd, in, in_size)) return FALSE;
  // One deadline covers the whole exchange; handles taken in on the way do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeReplyTimeoutMs);
  for (;;) {
    short revents = 0;
    if (!platform_internal::WaitReadable(fd, deadline, &revents)) return FALSE;
    int handle = -1;
    // The bytes of a handle frame land in `out` as well, so its content counts only when the call
    // returns TRUE or fails with ERROR_MORE_DATA.
    ssize_t length = platform_internal::ReceiveFrame(fd, out, out_size, &handle);
    if (length < 0) return FALSE;
    if (handle >= 0) {
      // A handle ahead of the reply (its frame's bytes are not the reply):
      // take it in and say its value.
      int received = platform_internal::HandleNumberAtLeast3(handle);
      // The handle's value as a 32-bit number, as handle values cross.
      int32_t value = static_cast<int32_t>(reinterpret_cast<intptr_t>(HandleFromFd(received)));
      // Once its value is sent, the descriptor stays open and belongs to this process. The caller
      // is not told of it here and can learn the value only from the server's reply. If the send
      // fails, no reply can name it, so it is closed.
      if (received < 0 || !platform_internal::SendFrame(fd, &value, sizeof(value))) {
        if (received >= 0) close(received);
        return FALSE;
      }
      continue;
    }
    // A length of 0 is either an empty message or the end of the connection. With POLLHUP it is
    // taken as the end; without it, as an empty reply, which succeeds with 0 bytes.
    if (length == 0 && (revents & POLLHUP) != 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    // A 40-byte reply for a 16-byte buffer sets `bytes_read` to 16. The other 24 bytes are gone,
    // because receiving a message consumes all of it.
    if (static_cast<size_t>(length) > out_size) {
      if (bytes_read != nullptr) *bytes_read = out_size;
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    if (bytes_read != nullptr) *bytes_read = static_cast<DWORD>(length);
    return TRUE;
  }
}

// Must come before the reply is written: a client that has its reply has left TransactNamedPipe
// and no longer answers. The caller's own handle stays open, and both refer to the same open file,
// so they share its position.
BOOL DuplicateHandleToPipeClient(HANDLE connection, HANDLE handle, DWORD* client_value) {
  int fd = FdFromHandle(connection);
  int passed = FdFromHandle(handle);
  if (connection == INVALID_HANDLE_VALUE || !platform_internal::IsConnectedSocket(fd) ||
      handle == nullptr || handle == INVALID_HANDLE_VALUE || fcntl(passed, F_GETFD) < 0 ||
      client_value == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The client recognises this frame by the descriptor it carries and does not compare the text.
  iovec vector = {const_cast<char*>(platform_internal::kHandleFrame),
                  sizeof(platform_internal::kHandleFrame)};
  msghdr message = {};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer size.
  // ReceiveFrame takes the descriptor only when the length is exactly this.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &passed, sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                       : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeReplyTimeoutMs);
  short revents = 0;
  if (!platform_internal::WaitReadable(fd, deadline, &revents)) return FALSE;
  int32_t value = -1;
  int stray = -1;
  ssize_t length = platform_internal::ReceiveFrame(fd, &value, sizeof(value), &stray);
  // The answer should be a bare number; a descriptor that comes with it would otherwise stay open
  // in the server.
  if (stray >= 0) close(stray);
  // The answer must be exactly four bytes holding a positive number. A 12-byte message, or four
  // bytes holding 0, gives ERROR_BAD_PIPE; an empty or failed receive gives ERROR_BROKEN_PIPE.
  if (length != static_cast<ssize_t>(sizeof(value)) || value <= 0) {
    SetLastError(length == 0 || length < 0 ? ERROR_BROKEN_PIPE : ERROR_BAD_PIPE);
    return FALSE;
  }
  *client_value = static_cast<DWORD>(value);
  return TRUE;
}

HANDLE AcceptNamedPipeClient(HANDLE pipe, DWORD* client_process_id) {
  int fd = FdFromHandle(pipe);
  if (pipe == INVALID_HANDLE_VALUE || !platform_internal::IsListeningSocket(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  int client;
  do {
    // Blocks until a client comes, as the listening socket was created without SOCK_NONBLOCK.
    // ECONNABORTED means that a client left while it was queued, so the wait goes on for the next
    // one.
    client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && (errno == EINTR || errno == ECONNABORTED));
  // The test below relies on a failed accept's -1 coming through this call with errno intact.
  client = platform_internal::HandleNumberAtLeast3(client);
  if (client < 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  ucred credentials;
  // A refused client ends the call, not just that connection, so a serving loop should treat
  // ERROR_ACCESS_DENIED as a reason to call again and not as the end of the pipe.
  if (!platform_internal::PeerIsThisUser(client, &credentials)) {
    close(client);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (client_process_id != nullptr) *client_process_id = static_cast<DWORD>(credentials.pid);
  return HandleFromFd(client);
}

BOOL RemoveNamedPipeFile(HANDLE pipe) {
  int fd = FdFromHandle(pipe);
  sockaddr_un address;
  socklen_t length = sizeof(address);
  if (pipe == INVALID_HANDLE_VALUE || !platform_internal::IsListeningSocket(fd) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || address.sun_path[0] == '\0') {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return platform_internal::RemoveSocketAndLock(address.sun_path) ? TRUE : FALSE;
}

BOOL RemoveNamedPipeFileByName(LPCWSTR name) {
  std::string plain;
  if (!platform_internal::PlainPipeName(name, &plain)) return FALSE;
  std::string path = platform_internal::FindServedSocket(plain);
  if (path.empty()) return FALSE;
  return platform_internal::RemoveSocketAndLock(path) ? TRUE : FALSE;
}

// On the client end, the kernel gives the credentials recorded when the server called listen, so
// this is the process that created the pipe even if another one accepted the connection.
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* server_process_id) {
  ucred credentials;
  // The kernel gives process id 0 for a peer that is not visible in this process's pid namespace;
  // there is no usable number then.
  if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE ||
      !platform_internal::PeerIsThisUser(FdFromHandle(pipe), &credentials) || credentials.pid <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *server_process_id = static_cast<ULONG>(credentials.pid);
  return TRUE;
}
