// Processes: double-forked children with exactly the handles they are given,
// pidfds as process handles, and the kernel32 table of GetProcAddress.
#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/handle_companions.h"
#include "platform/kernel_object.h"
#include "platform/threading.h"
#include "platform/utf16_linux.h"

extern char** environ;

// Borrows the caller's handle array instead of copying it, so the array has to stay valid until
// CreateProcessW has read it. A capacity of 0, as after deletion, makes UpdateProcThreadAttribute
// refuse the list.
struct PROC_THREAD_ATTRIBUTE_LIST {
  DWORD capacity;
  const HANDLE* handles;  // the caller's array, null until set
  SIZE_T handle_count;
};

namespace {

constexpr DWORD kErrorModNotFound = 126;

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
constexpr DWORD kErrorProcNotFound = 127;

// Takes the lowest free number from 3 up, so a copy never lands on a standard stream. Returns -1
// with errno set on failure.
int DuplicateAtLeast3(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool IsOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

// The program to run for `name`: itself when it holds a "/", else the first
// executable of that name on PATH.
bool ResolveProgram(const std::string& name, std::string* program) {
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (name.find('/') != std::string::npos) {
    *program = name;
    // Nothing is checked here: a path that is missing or not executable shows up later as the
    // errno of execve, sent back by RunChild.
    return true;
  }
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry counts too. For "a:" the second pass starts
  // at 2, equal to the size, and yields an empty folder, which is searched as ".".
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      *program = candidate;
      return true;
    }
    start = end + 1;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// What the new process gets, all prepared before the fork: the child only
// makes system calls that are safe after a fork in a threaded process.
struct ChildPlan {
  std::string program;
  std::vector<std::string> arguments;
  // Points into the strings of `arguments` and ends with a null, so `arguments` must not change
  // once this is filled.
  std::vector<char*> argv;
  int standard[3] = {-1, -1, -1};  // sources of descriptors 0, 1, 2; -1: keep
  bool limit_handles = false;       // close every descriptor but `keep`
  std::vector<int> keep;            // sorted
};

// Returns false both on an error and when the stream ends early. StartDetached relies on the
// latter: an end of file on the status pipe means that the exec went through.
bool ReadFully(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Writes to a socket of the start's channels: a reader that is gone fails the
// send, it never raises SIGPIPE.
bool SendAll(int fd, const void* buffer, size_t size) {
  ssize_t sent;
  while ((sent = send(fd, buffer, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(size);
}

// What the children of a start tell the parent on the status channel, in
// this order: the middle child the new process's pid, or its fork's error;
// then the new process, once let go, the error of the step that failed, or
// kExecNext right before its exec and then, only if the exec fails, the
// exec's error. The channel closes with the exec (close-on-exec) or with the
// process, so a channel closed before kExecNext is a process that ended
// before its exec.
struct StartReport {
  enum Kind : int32_t { kStarted, kForkFailed, kFailed, kExecNext };
  Kind kind;
  int32_t value;  // the pid of kStarted, the errno of the failures
};

void Report(int status, StartReport::Kind kind, int value) {
  StartReport report = {kind, value};
  SendAll(status, &report, sizeof(report));
}

[[noreturn]] void Fail(int status, int error) {
  Report(status, StartReport::kFailed, error);
  _exit(127);
}

// Sets every signal that can be set (all but SIGKILL and SIGSTOP; the C
// library refuses its own few) to `disposition`.
void SetEveryDisposition(sighandler_t disposition) {
  struct sigaction action = {};
  action.sa_handler = disposition;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) sigaction(number, &action, nullptr);
  }
}

bool IsSurvivor(int fd, const std::vector<int>& survivors) {
  return std::find(survivors.begin(), survivors.end(), fd) != survivors.end();
}

// Closes the descriptors from 3 on between the survivors with close_range;
// false when the kernel lacks it or a filter refuses it.
bool CloseRangesBetween(const std::vector<int>& survivors) {
  unsigned int from = 3;
  for (int fd : survivors) {
    if (static_cast<unsigned int>(fd) > from && close_range(from, fd - 1, 0) != 0) return false;
    from = static_cast<unsigned int>(fd) + 1;
  }
  return close_range(from, ~0U, 0) == 0;
}

// The descriptor a /proc/self/fd entry names; -1 for "." and "..".
int DescriptorNamed(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Closes what /proc/self/fd lists, read with the bare system call into a
// buffer on the stack; false when the folder cannot be read. The kernel lists
// that folder in descriptor order, so closing while reading skips nothing.
bool CloseListedDescriptors(const std::vector<int>& survivors) {
  int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    ssize_t count = getdents64(folder, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      close(folder);
      return false;
    }
    if (count == 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      int fd = DescriptorNamed(entry->d_name);
      if (fd >= 3 && fd != folder && !IsSurvivor(fd, survivors)) close(fd);
      at += entry->d_reclen;
    }
  }
  close(folder);
  return true;
}

// Closes every descriptor from 3 on but `survivors`. Where close_range is
// missing (kernels before 5.9) or refused (a sandbox's filter), the open
// descriptors are read from /proc, and without /proc every number below the
// descriptor limit is closed. Only system calls: safe after a fork in a
// threaded process.
void CloseOtherDescriptors(const std::vector<int>& survivors) {
  if (CloseRangesBetween(survivors) || CloseListedDescriptors(survivors)) return;
  rlimit limit = {};
  rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1 << 20;
  if (top > static_cast<rlim_t>(INT_MAX)) top = INT_MAX;
  for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) {
    if (!IsSurvivor(fd, survivors)) close(fd);
  }
}

// Runs in the new process: leaves the host's process group and signal set-up,
// waits for the parent's word, puts the descriptors in place and runs the
// program; reports on `status` how far it got. `survivors` (sorted) are the
// descriptors from 3 on that stay open when the handles are limited: the kept
// ones and `status` (close-on-exec, so it goes with a successful exec).
//
// Every signal stays blocked, as the parent blocked them around the fork,
// until just before the exec: none of the host's handlers runs here, and no
// signal ends this process halfway. Ignoring every signal first drops those
// that reached the host's group since the fork, and a session of its own
// keeps the group's later ones (a terminal's Ctrl-C or resize, a signal the
// host sends its group) away from the program. The program then starts with
// the default dispositions, SIGPIPE ignored, and an empty mask, whatever the
// host blocked or ignored.
[[noreturn]] void RunChild(const ChildPlan& plan, const std::vector<int>& survivors, int go,
                           int status) {
  SetEveryDisposition(SIG_IGN);
  if (setsid() < 0) Fail(status, errno);
  char word;
  if (!ReadFully(go, &word, 1)) _exit(127);  // the parent gave up on this start
  close(go);
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = plan.standard[i] >= 0 ? fcntl(plan.standard[i], F_DUPFD_CLOEXEC, 3) : -1;
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0 && dup2(moved[i], i) < 0) Fail(status, errno);
  }
  for (int fd : plan.keep) fcntl(fd, F_SETFD, 0);
  if (plan.limit_handles) CloseOtherDescriptors(survivors);
  SetEveryDisposition(SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  Report(status, StartReport::kExecNext, 0);
  execve(plan.program.c_str(), plan.argv.data(), environ);
  Fail(status, errno);
}

// The middle child: starts the new process and tells the parent its pid.
[[noreturn]] void RunMiddle(const ChildPlan& plan, const std::vector<int>& survivors, int go,
                            int status) {
  pid_t grandchild = _Fork();
  if (grandchild == 0) RunChild(plan, survivors, go, status);
  if (grandchild < 0) {
    Report(status, StartReport::kForkFailed, errno);
  } else {
    Report(status, StartReport::kStarted, grandchild);
  }
  _exit(0);
}

// A fork's errno as the start reports it: a process limit that was reached
// (RLIMIT_NPROC, a cgroup's pids.max, a filter) says that no process can be
// started now.
DWORD ForkError(int error) {
  return error == EAGAIN ? static_cast<DWORD>(ERROR_NO_PROC_SLOTS) : Win32ErrorFromErrno(error);
}

// How the new process's start ended, from the rest of the status channel:
// true once it has run its exec, else false with the last error set.
bool ReadExecOutcome(int status) {
  StartReport report;
  if (!ReadFully(status, &report, sizeof(report))) {
    SetLastError(ERROR_PROCESS_ABORTED);
    return false;
  }
  if (report.kind == StartReport::kExecNext) {
    if (!ReadFully(status, &report, sizeof(report))) return true;
  }
  SetLastErrorFromErrno(report.value);
  return false;
}

// A pair of connected sockets for a start's channel, numbered 3 or higher
// (0, 1 and 2 are the child's standard handles); false with the last error.
bool MakeChannel(int ends[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  for (int i = 0; i < 2; ++i) ends[i] = platform_internal::HandleNumberAtLeast3(ends[i]);
  return true;
}

// Forks twice so that the new process is nobody's child here; returns its pid
// or -1 (last error set). A signal the host takes meanwhile neither fails the
// start nor runs a host handler in a child; no write of the start can raise
// SIGPIPE here.
pid_t StartDetached(const ChildPlan& plan, int* pidfd) {
  int status_channel[2];
  int go_channel[2];
  if (!MakeChannel(status_channel)) return -1;
  if (!MakeChannel(go_channel)) {
    close(status_channel[0]);
    close(status_channel[1]);
    return -1;
  }
  std::vector<int> survivors = plan.keep;
  survivors.push_back(status_channel[1]);
  std::sort(survivors.begin(), survivors.end());
  sigset_t every;
  sigset_t previous;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &previous);
  pid_t middle = _Fork();
  if (middle == 0) {
    close(status_channel[0]);
    close(go_channel[1]);
    RunMiddle(plan, survivors, go_channel[0], status_channel[1]);
  }
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(status_channel[1]);
  close(go_channel[0]);
  pid_t child = -1;
  StartReport report = {};
  if (middle < 0) {
    SetLastError(ForkError(fork_error));
  } else if (!ReadFully(status_channel[0], &report, sizeof(report))) {
    SetLastError(ERROR_PROCESS_ABORTED);
  } else if (report.kind != StartReport::kStarted) {
    SetLastError(ForkError(report.value));
  } else {
    child = report.value;
  }
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (child > 0) {
    // The child waits for the go word, so it is alive (and its pid its own)
    // while the pidfd is opened.
    *pidfd = platform_internal::HandleNumberAtLeast3(PidfdOpen(child));
    if (*pidfd < 0) {
      SetLastErrorFromErrno(errno);
      kill(child, SIGKILL);
      child = -1;
    } else {
      // A child that is gone already fails this send; the outcome says why.
      char word = 'g';
      SendAll(go_channel[1], &word, 1);
    }
  }
  close(go_channel[1]);
  if (child > 0 && !ReadExecOutcome(status_channel[0])) {
    close(*pidfd);
    child = -1;
  }
  close(status_channel[0]);
  return child;
}

// Without STARTF_USESTDHANDLES the child keeps descriptors 0 to 2 as they are. A handle that is
// null, invalid or closed is replaced by /dev/null, opened at most once and shared by the streams
// that need it. The caller closes `dev_null`, also when this fails.
bool PlanStandardHandles(const STARTUPINFOW* info, ChildPlan* plan, int* dev_null) {
  if ((info->dwFlags & STARTF_USESTDHANDLES) == 0) return true;
  const HANDLE handles[3] = {info->hStdInput, info->hStdOutput, info->hStdError};
  for (int i = 0; i < 3; ++i) {
    int fd = FdFromHandle(handles[i]);
    if (handles[i] != nullptr && handles[i] != INVALID_HANDLE_VALUE && IsOpenDescriptor(fd)) {
      plan->standard[i] = fd;
      continue;
    }
    if (*dev_null < 0) {
      *dev_null = platform_internal::HandleNumberAtLeast3(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (*dev_null < 0) {
        SetLastErrorFromErrno(errno);
        return false;
      }
    }
    plan->standard[i] = *dev_null;
  }
  return true;
}

bool PlanHandleList(const PROC_THREAD_ATTRIBUTE_LIST* list, ChildPlan* plan) {
  if (list == nullptr || list->handles == nullptr) return true;
  plan->limit_handles = true;
  for (SIZE_T i = 0; i < list->handle_count; ++i) {
    int fd = FdFromHandle(list->handles[i]);
    if (list->handles[i] == INVALID_HANDLE_VALUE || fd < 3 || !IsOpenDescriptor(fd)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    plan->keep.push_back(fd);
    // What goes with the handle goes into the child with it.
    platform_internal::AppendCompanions(fd, &plan->keep);
  }
  std::sort(plan->keep.begin(), plan->keep.end());
  plan->keep.erase(std::unique(plan->keep.begin(), plan->keep.end()), plan->keep.end());
  return true;
}

// Folds only A to Z, by adding 32; other characters have to match exactly.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The module handle of this stand-in's kernel32 table.
char kernel32_table;

struct KernelFunction {
  const char* name;
  FARPROC address;
};

// The names that GetProcAddress finds in the kernel32 module. The cast drops the signature, so a
// caller must cast back to the function's real type before calling it.
const KernelFunction kKernel32Functions[] = {
    {"InitializeProcThreadAttributeList",
     reinterpret_cast<FARPROC>(&InitializeProcThreadAttributeList)},
    {"UpdateProcThreadAttribute", reinterpret_cast<FARPROC>(&UpdateProcThreadAttribute)},
    {"DeleteProcThreadAttributeList", reinterpret_cast<FARPROC>(&DeleteProcThreadAttributeList)},
    {"InitializeCriticalSectionEx", reinterpret_cast<FARPROC>(&InitializeCriticalSectionEx)},
};

}  // namespace

// Each stream is duplicated once, on the first request, and the result is kept for the life of the
// process. Later calls return the same handle even if descriptor 0, 1 or 2 has been redirected
// since, and a failed duplication stays null. Closing the returned handle would leave a stale
// number in the cache.
HANDLE GetStdHandle(DWORD which) {
  static std::once_flag once[3];
  static HANDLE handles[3];
  int index = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1
              : which == STD_ERROR_HANDLE ? 2 : -1;
  if (index < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::call_once(once[index], [index] {
    int fd = DuplicateAtLeast3(index);
    handles[index] = fd < 0 ? nullptr : HandleFromFd(fd);
  });
  return handles[index];
}

BOOL GetHandleInformation(HANDLE handle, LPDWORD flags) {
  int fd = FdFromHandle(handle);
  int fd_flags = handle == nullptr || handle == INVALID_HANDLE_VALUE || fd < 0 ? -1
                                                                               : fcntl(fd, F_GETFD);
  if (fd_flags < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Inheritable is the reverse of close-on-exec. A caller that passes no `flags` just learns
  // whether the handle is open.
  if (flags != nullptr) *flags = (fd_flags & FD_CLOEXEC) != 0 ? 0 : HANDLE_FLAG_INHERIT;
  return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id) {
  int fd = platform_internal::HandleNumberAtLeast3(PidfdOpen(static_cast<pid_t>(process_id)));
  if (fd < 0) {
    // An id that names no process gives ERROR_INVALID_PARAMETER; other failures are translated
    // from errno.
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  // Clearing close-on-exec is what makes the handle inheritable, and GetHandleInformation reads
  // the same flag.
  if (inherit) fcntl(fd, F_SETFD, 0);
  return HandleFromFd(fd);
}

// Meant to be called twice: first with a null list, which fails with ERROR_INSUFFICIENT_BUFFER and
// stores the size needed, then with a buffer of that size. At most one attribute is accepted.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count,
                                       DWORD flags, PSIZE_T size) {
  if (size == nullptr || flags != 0 || attribute_count > 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (list == nullptr || *size < sizeof(PROC_THREAD_ATTRIBUTE_LIST)) {
    *size = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *list = PROC_THREAD_ATTRIBUTE_LIST{attribute_count, nullptr, 0};
  return TRUE;
}

// Accepts just the handle list and keeps the pointer, not a copy. `size` is in bytes: with 8-byte
// handles, 16 bytes give a count of 2. An empty list is refused, and a second call replaces the
// first.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                               DWORD_PTR attribute, PVOID value, SIZE_T size,
                               PVOID previous_value, PSIZE_T return_size) {
  if (attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (list == nullptr || list->capacity == 0 || flags != 0 || value == nullptr || size == 0 ||
      size % sizeof(HANDLE) != 0 || previous_value != nullptr || return_size != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  list->handles = static_cast<const HANDLE*>(value);
  list->handle_count = size / sizeof(HANDLE);
  return TRUE;
}

// Releases no memory, as the buffer is the caller's. The list only goes back to empty.
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  if (list != nullptr) *list = PROC_THREAD_ATTRIBUTE_LIST{0, nullptr, 0};
}

// The result has at least one element, the program name, which is empty for an empty line;
// CreateProcessW depends on that when it reads the first one. The arguments after it follow the
// backslash and quote rules below.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  size_t at = 0;
  // The program name: no backslash rules.
  std::u16string first;
  if (at < line.size() && line[at] == u'"') {
    // An unclosed quote takes the rest of the line as the name. Text directly after the closing
    // quote starts the next argument, with no blank needed.
    size_t end = line.find(u'"', at + 1);
    if (end == std::u16string_view::npos) end = line.size();
    first = line.substr(at + 1, end - at - 1);
    at = end < line.size() ? end + 1 : end;
  } else {
    while (at < line.size() && line[at] != u' ' && line[at] != u'\t') first += line[at++];
  }
  arguments.push_back(first);
  for (;;) {
    while (at < line.size() && (line[at] == u' ' || line[at] == u'\t')) ++at;
    if (at >= line.size()) break;
    std::u16string argument;
    bool quoted = false;
    while (at < line.size()) {
      char16_t c = line[at];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        // Backslashes are special only in front of a quote. There each pair gives one backslash,
        // and an odd one left over makes the quote literal: three and a quote give one backslash
        // and a quote. After an even run the quote stays unread, and the next pass treats it as a
        // delimiter.
        size_t run = 0;
        while (at < line.size() && line[at] == u'\\') {
          ++run;
          ++at;
        }
        if (at < line.size() && line[at] == u'"') {
          argument.append(run / 2, u'\\');
          if (run % 2 == 1) {
            argument += u'"';
            ++at;
          }
        } else {
          argument.append(run, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // Inside quotes a doubled quote is one literal quote and the quoted part goes on, so
        // "a""b" gives a"b.
        if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
          argument += u'"';
          at += 2;
          continue;
        }
        quoted = !quoted;
        ++at;
        continue;
      }
      argument += c;
      ++at;
    }
    // Added even when empty, which is how a bare pair of quotes becomes an empty argument.
    // Trailing blanks never get here, since the check at the top of the loop ends it first.
    arguments.push_back(argument);
  }
  return arguments;
}

// Translates the command line, finds the program and plans the descriptors before StartDetached
// forks. Parameters it has no support for, such as an environment, a folder or other creation
// flags, are refused rather than ignored.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information) {
  if (startup_info == nullptr || process_information == nullptr || environment != nullptr ||
      current_directory != nullptr || (creation_flags & ~EXTENDED_STARTUPINFO_PRESENT) != 0 ||
      (application_name == nullptr && command_line == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ChildPlan plan;
  std::vector<std::u16string> arguments =
      SplitCommandLine(command_line != nullptr ? std::u16string_view(command_line)
                                               : std::u16string_view(application_name));
  for (const std::u16string& argument : arguments) {
    std::string utf8;
    if (!platform_internal::Utf16ToUtf8(argument, /*replace=*/false, &utf8)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    plan.arguments.push_back(std::move(utf8));
  }
  std::string name;
  if (application_name != nullptr) {
    if (!platform_internal::Utf16ToUtf8(application_name, false, &name)) {
      SetLastError(ERROR_INVALID_NAME);
      return FALSE;
    }
  } else {
    name = plan.arguments[0];
  }
  if (!ResolveProgram(name, &plan.program)) return FALSE;
  // Pointers are taken only once `arguments` is complete. Another push_back could move the strings
  // and leave these dangling.
  for (std::string& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);

  int dev_null = -1;
  bool planned = PlanStandardHandles(startup_info, &plan, &dev_null);
  if (planned && (creation_flags & EXTENDED_STARTUPINFO_PRESENT) != 0) {
    // `cb` has to cover the extended structure before the cast below may read the attribute list
    // behind the plain one.
    if (startup_info->cb < sizeof(STARTUPINFOEXW)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      planned = false;
    } else {
      planned = PlanHandleList(reinterpret_cast<STARTUPINFOEXW*>(startup_info)->lpAttributeList,
                               &plan);
    }
  }
  // Overrides a handle list that was given. The standard handles still reach the child, because
  // RunChild closes descriptors only from 3 on.
  if (planned && !inherit_handles) {
    plan.limit_handles = true;
    plan.keep.clear();
  }
  int pidfd = -1;
  pid_t child = planned ? StartDetached(plan, &pidfd) : -1;
  if (dev_null >= 0) {
    // Carries the error of a failed start across the close.
    DWORD error = GetLastError();
    close(dev_null);
    SetLastError(error);
  }
  if (child < 0) return FALSE;
  // The caller closes hProcess and hThread separately, so each needs a descriptor of its own. Both
  // refer to the same process.
  int second = DuplicateAtLeast3(pidfd);
  if (second < 0) {
    SetLastErrorFromErrno(errno);
    close(pidfd);
    return FALSE;
  }
  process_information->hProcess = HandleFromFd(pidfd);
  process_information->hThread = HandleFromFd(second);
  process_information->dwProcessId = static_cast<DWORD>(child);
  // On Linux the first thread's id equals the process id.
  process_information->dwThreadId = static_cast<DWORD>(child);
  return TRUE;
}

HMODULE LoadLibraryW(LPCWSTR name) {
  std::string utf8;
  if (name == nullptr || !platform_internal::Utf16ToUtf8(name, false, &utf8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The address serves purely as a token that GetProcAddress recognises; it is no dlopen handle
  // and must not reach dlsym.
  if (EqualsIgnoringAsciiCase(name, u"kernel32.dll")) return &kernel32_table;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_NODELETE
  // keeps the library mapped, so addresses taken from it stay valid.
  void* library = dlopen(utf8.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (library == nullptr) SetLastError(kErrorModNotFound);
  return library;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (module == &kernel32_table) {
    for (const KernelFunction& function : kKernel32Functions) {
      if (strcmp(function.name, name) == 0) return function.address;
    }
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  void* address = dlsym(module, name);
  if (address == nullptr) SetLastError(kErrorProcNotFound);
  return reinterpret_cast<FARPROC>(address);
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  // The caller must fill in the exact structure size first; a larger one is refused as well.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // A fixed answer, 10.0.19045, that does not depend on the running system.
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  info->szCSDVersion[0] = u'\0';
  return TRUE;
}

DWORD LoaderLockOwnerThreadId() { return 0; }
