// Named pipes shaped like the Windows calls CreateNamedPipeW, WaitNamedPipeW,
// SetNamedPipeHandleState and TransactNamedPipe, with the client end opened
// by CreateFileW (files.h) on a name "\\.\pipe\<plain name>"; and the
// security-descriptor calls whose result a pipe is created with.
//
// A pipe is a Unix-domain SOCK_SEQPACKET socket, so every write is one
// message and a read never joins two. Its file, named after the pipe (ASCII
// letters in lower case, as Windows pipe names ignore case; a name too long
// for a socket path is replaced by a hash of it), lies in a pipe folder of
// the user's own in the system's temporary folder, whatever TMPDIR says:
// "/tmp/platform-pipes-<euid>", or, when another user holds that name (or
// it is not a private folder of this user), a folder
// "/tmp/platform-pipes-<euid>.XXXXXX" made by mkdtemp, whose name nobody can
// take first. A client looks for the pipe in each of the user's pipe
// folders, so every process of the same user finds it from its name alone,
// whatever its environment.
//
// Access: only processes of the same user reach a pipe. A pipe folder is
// made with mode 0700 and used only while it is a folder (not a link) of
// this user that nobody else may enter; the client refuses a server, and
// AcceptNamedPipeClient a client, whose peer credentials name another user.
// Security descriptors are carried (the calls below accept and build them)
// but not enforced; the same-user rule stands in for them.
//
// Errors a client sees when it opens a pipe: a name that is not
// "\\.\pipe\" followed by a plain name (no "/" or "\", no "..") and a pipe
// nobody serves (no socket file, or nobody listening) are
// ERROR_FILE_NOT_FOUND (also when no pipe folder of the user holds it); a
// pipe whose queue of waiting clients is full is ERROR_PIPE_BUSY.
//
// Differences from Windows that callers can see:
// - The server side is one listening socket for every instance: only the
//   first instance is created (FILE_FLAG_FIRST_PIPE_INSTANCE), and a server
//   takes each client on a handle of its own with AcceptNamedPipeClient.
// - The socket file stays until RemoveNamedPipeFile(ByName): Linux cannot tell when
//   the last process holding the listening handle (inherited ones included)
//   has closed it. Beside it lies a lock file ("LOCK." and the socket file's
//   name) that the server holds locked with the listening handle
//   (handle_companions.h): a child given the handle holds it too. Files of
//   servers that were killed first are removed by the next CreateNamedPipeW
//   of the same user, which finds their lock free without waiting and
//   without connecting, whatever namespace their server ran in.
// - TransactNamedPipe waits at most kPipeReplyTimeoutMs for the reply.
#ifndef PLATFORM_PIPES_H_
#define PLATFORM_PIPES_H_

#include <string>

#include "platform/win_base.h"

// Open modes and flags of CreateNamedPipeW.
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
// Pipe modes.
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
// Time-outs of WaitNamedPipeW.
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
// Flags of CreateFileW that a pipe client passes (accepted, not modelled).
constexpr DWORD SECURITY_IDENTIFICATION = 0x00010000;
constexpr DWORD SECURITY_SQOS_PRESENT = 0x00100000;

// How long TransactNamedPipe waits for a reply before it fails with
// ERROR_SEM_TIMEOUT: a server that takes a message and never answers must not
// hold its client for good.
constexpr DWORD kPipeReplyTimeoutMs = 10000;

// Creates the first (and only) instance of a message pipe: `open_mode` must
// be PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE and `pipe_mode` hold
// PIPE_TYPE_MESSAGE (ERROR_NOT_SUPPORTED otherwise). At most `max_instances`
// clients wait to be taken at once; more are told ERROR_PIPE_BUSY. Buffer
// sizes and the default time-out are ignored; `security` gives only whether
// the handle (and its lock file's descriptor) is inherited. The socket file
// is 0600 by the time clients can connect; the process's umask is left alone.
// Fails with ERROR_ACCESS_DENIED when a server already serves the name (a
// socket file whose lock is free is replaced), ERROR_FILE_NOT_FOUND for a
// name that is not a pipe name, or the error of the pipe folder that could
// not be made. Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES security);

// Waits up to `timeout` ms (NMPWAIT_WAIT_FOREVER: no limit) for the pipe to
// exist, then gives a busy pipe a moment to free a place and returns TRUE; the
// caller opens the pipe again (which may still find it busy). FALSE with
// ERROR_FILE_NOT_FOUND for a pipe that does not exist when the time is up (at
// once for NMPWAIT_USE_DEFAULT_WAIT).
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout);

// Accepts PIPE_READMODE_MESSAGE (the only mode there is) and null for the
// collection arguments; ERROR_INVALID_PARAMETER otherwise.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                             LPDWORD collect_data_timeout);

// Writes one message and reads one reply of at most `out_size` bytes into
// `out`; `bytes_read` gets its length. A longer reply fails with
// ERROR_MORE_DATA (its first `out_size` bytes are read). A server that closed
// the connection fails with ERROR_BROKEN_PIPE, one that does not answer in
// kPipeReplyTimeoutMs with ERROR_SEM_TIMEOUT. `overlapped` must be null.
BOOL TransactNamedPipe(HANDLE pipe, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                       LPDWORD bytes_read, LPOVERLAPPED overlapped);

// The process id of the server at the other end of a pipe client's handle
// (as the kernel tells it for the connected socket). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a connected pipe client.
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* server_process_id);

// Server side, in place of ConnectNamedPipe and the further instances:
// waits for the next client of the listening `pipe` and returns a handle of
// its own for it (close-on-exec), read and written with ReadFile and
// WriteFile; `client_process_id` gets the client's process id. A client of
// another user is disconnected and the call fails with ERROR_ACCESS_DENIED.
// INVALID_HANDLE_VALUE on failure.
HANDLE AcceptNamedPipeClient(HANDLE pipe, DWORD* client_process_id);

// Server side, in place of DuplicateHandle into the client's process: gives
// the client at the other end of `connection` (a handle of
// AcceptNamedPipeClient) its own handle of the same object, and
// `client_value` the handle's value in the client. The client must be inside
// TransactNamedPipe, waiting for its reply: the handle travels ahead of the
// reply (SCM_RIGHTS), and TransactNamedPipe takes it in (close-on-exec) and
// says its value before it reads on. Fails with ERROR_BROKEN_PIPE when the
// client is gone, ERROR_SEM_TIMEOUT when it does not answer in
// kPipeReplyTimeoutMs. The value is that of a HANDLE in the client, as a
// 32-bit number.
BOOL DuplicateHandleToPipeClient(HANDLE connection, HANDLE handle, DWORD* client_value);

// Removes the socket file (and its lock file) of the listening `pipe`, so
// that no client finds it any more; the server that stops serving a pipe
// calls it. Clients already connected keep their connection.
BOOL RemoveNamedPipeFile(HANDLE pipe);
// The same for the pipe `name`, for a server that no longer holds its
// listening handle (or never served it). ERROR_FILE_NOT_FOUND when there is
// no such file.
BOOL RemoveNamedPipeFileByName(LPCWSTR name);

// Security descriptors: an opaque self-relative block. Texts are carried, not
// interpreted beyond their outline: each part starts with "O:", "G:", "D:" or
// "S:".
typedef void* PSECURITY_DESCRIPTOR;
typedef void* HLOCAL;
typedef ULONG* PULONG;
constexpr DWORD SDDL_REVISION_1 = 1;

// Converts a descriptor text into a descriptor allocated with the local heap
// (free it with LocalFree); `size` (may be null) gets its size.
// ERROR_INVALID_PARAMETER for a text that is not a descriptor or another
// revision.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size);

constexpr DWORD GENERIC_ALL = 0x10000000;
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
constexpr DWORD NO_INHERITANCE = 0x0;
struct TRUSTEE_W {
  void* pMultipleTrustee;
  int MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  int TrusteeType;
  LPWSTR ptstrName;
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
typedef EXPLICIT_ACCESS_W* PEXPLICIT_ACCESS_W;
typedef TRUSTEE_W* PTRUSTEE_W;

// Builds a new descriptor from `old_descriptor` with the access entries added
// (named trustees only); the result is allocated with the local heap. Owner,
// group and audit entries must be absent. Returns ERROR_SUCCESS or a Windows
// error number.
DWORD BuildSecurityDescriptorW(PTRUSTEE_W owner, PTRUSTEE_W group, ULONG access_count,
                               PEXPLICIT_ACCESS_W access_entries, ULONG audit_count,
                               PEXPLICIT_ACCESS_W audit_entries,
                               PSECURITY_DESCRIPTOR old_descriptor, PULONG new_size,
                               PSECURITY_DESCRIPTOR* new_descriptor);

// Frees a block of the local heap; returns null on success (null is accepted).
HLOCAL LocalFree(HLOCAL memory);

namespace platform_internal {

// True for "\\.\pipe\..." names (CreateFileW hands them to OpenPipeClient).
bool IsPipeName(LPCWSTR name);
// The client end of a pipe, as CreateFileW opens it: `disposition` must be
// OPEN_EXISTING; the errors are those listed above.
HANDLE OpenPipeClient(LPCWSTR name, DWORD access, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition);
// The socket path that stands for a pipe of the calling user: where one of
// the user's pipe folders holds its socket file, else where it would lie in
// the first of them (the fixed one when there is none). Empty with the last
// error ERROR_FILE_NOT_FOUND for a name that is not a pipe name.
std::string PipeSocketPath(LPCWSTR name);

}  // namespace platform_internal

#endif  // PLATFORM_PIPES_H_
