#include "tests/host/host_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

namespace host {
namespace {

std::string MakeTempFile(const char* tag) {
  std::string path = std::string("/tmp/host_") + tag + "_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    perror("mkstemp");
    std::abort();
  }
  close(fd);
  return path;
}

std::string ReadAndRemove(const std::string& path) {
  std::string text = FileText(path);
  unlink(path.c_str());
  return text;
}

void RedirectInChild(const std::string& out_path, const std::string& err_path,
                     const ChildOptions& options) {
  fflush(nullptr);
  int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
  int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
  if (out < 0 || err < 0) _exit(121);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close(out);
  close(err);
  if (options.stdin_fd >= 0) {
    dup2(options.stdin_fd, STDIN_FILENO);
    return;
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    close(devnull);
  }
}

void LimitInChild(const ChildOptions& options) {
  if (options.address_space_limit == 0) return;
  rlimit limit{options.address_space_limit, options.address_space_limit};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
}

void ApplyEnv(const ChildOptions& options) {
  // The built-in logging endpoint is off this machine: a child reaches a
  // logging service only where its options name one.
  setenv("TALLYHUB_LOG_ENDPOINT", kPrintingEndpoint, 1);
  for (const auto& [name, value] : options.env) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // A forked child keeps the time zone its parent's C library read once; a
  // host reads TZ as it starts.
  tzset();
}

// Waits for the child `pid` at most `timeout_seconds`, then kills
// `kill_target` (the child, or its process group) and reaps the child. Its
// wait status and resource use; whether the bound killed it in `timed_out`.
int WaitWithin(pid_t pid, int timeout_seconds, pid_t kill_target, rusage* usage, bool* timed_out) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  *timed_out = false;
  while (wait4(pid, &status, WNOHANG, usage) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(kill_target, SIGKILL);
      wait4(pid, &status, 0, usage);
      *timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

ChildResult WaitForChild(pid_t pid, const ChildOptions& options, const std::string& out_path,
                         const std::string& err_path) {
  ChildResult result;
  rusage usage{};
  int status = WaitWithin(pid, options.timeout_seconds, options.own_process_group ? -pid : pid,
                          &usage, &result.timed_out);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  result.peak_resident_kib = usage.ru_maxrss;
  result.out = ReadAndRemove(out_path);
  result.err = ReadAndRemove(err_path);
  return result;
}

// Forks; the child redirects its output, applies the environment and runs
// `child` (which never returns); the parent waits for it.
ChildResult ForkAndWait(const ChildOptions& options, const std::function<void()>& child) {
  std::string out_path = MakeTempFile("out");
  std::string err_path = MakeTempFile("err");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    std::abort();
  }
  if (pid == 0) {
    if (options.own_process_group) setpgid(0, 0);
    RedirectInChild(out_path, err_path, options);
    ApplyEnv(options);
    LimitInChild(options);
    child();
    _exit(125);
  }
  if (options.own_process_group) setpgid(pid, pid);  // whichever of the two runs first
  if (options.while_running) options.while_running(RunningChild{pid, out_path});
  return WaitForChild(pid, options, out_path, err_path);
}

}  // namespace

ChildResult RunInChild(const std::function<int()>& body, const ChildOptions& options) {
  return ForkAndWait(options, [&body] {
    int code = body();
    fflush(nullptr);
    std::exit(code);
  });
}

// The path is used as given, with no search of PATH, and argv must hold at least the program.
// execv returns only on failure, which the caller sees as exit code 127 with the reason in err.
ChildResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
  return ForkAndWait(options, [&argv] {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    perror("execv");
    _exit(127);
  });
}

bool RunningChild::WaitForOutput(const std::string& text, int timeout_seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    if (FileText(out_path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// RTLD_NOW resolves the library's functions at load, so an undefined one ends the child here with
// code 122 and not in the middle of a scenario.
Library::Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    fflush(stderr);
    _exit(122);
  }
}

void* Library::Symbol(const char* name) const {
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    fprintf(stderr, "missing symbol %s\n", name);
    fflush(stderr);
    _exit(123);
  }
  return symbol;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int CountOccurrences(const std::string& haystack, const std::string& needle) {
  // An empty needle matches at every position without moving the search forward, so the loop below
  // would not end.
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::optional<int> WaitAtMost(pid_t pid, int timeout_seconds) {
  bool timed_out = false;
  int status = WaitWithin(pid, timeout_seconds, pid, nullptr, &timed_out);
  if (timed_out) return std::nullopt;
  return status;
}

bool PidNamespacesAllowed() {
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::optional<int> RunAsFirstProcessOfNewPidNamespace(const std::function<int()>& body,
                                                      int timeout_seconds) {
  // The namespaces are made by a middle process, not the caller: a process
  // whose namespace for children has lost its process 1 can make no process
  // there any more (not even the leak checker's, at its exit).
  constexpr int kNotMade = 125;
  fflush(nullptr);
  pid_t middle = fork();
  if (middle < 0) return std::nullopt;
  if (middle == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kNotMade);
    pid_t first = fork();
    if (first == 0) {
      // A /proc of the namespace's own, seen by this process and its
      // children only.
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        perror("mount /proc");
        _exit(kNotMade);
      }
      int code = body();
      fflush(nullptr);
      _exit(code);
    }
    std::optional<int> status = first < 0 ? std::nullopt : WaitAtMost(first, timeout_seconds);
    if (!status) _exit(kNotMade);
    _exit(WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status));
  }
  std::optional<int> status = WaitAtMost(middle, timeout_seconds + 10);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) == kNotMade) return std::nullopt;
  int code = WEXITSTATUS(*status);
  return code > 128 ? W_EXITCODE(0, code - 128) : W_EXITCODE(code, 0);
}

ChildResult RunWithLibrary(const char* path, const std::function<int(const Library&)>& body,
                           const ChildOptions& options) {
  return RunInChild(
      [&] {
        Library library(path);
        return body(library);
      },
      options);
}

}  // namespace host
