#include "tests/host/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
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
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  return text.str();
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

ChildResult WaitForChild(pid_t pid, const ChildOptions& options, const std::string& out_path,
                         const std::string& err_path) {
  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int status = 0;
  rusage usage{};
  while (true) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(options.own_process_group ? -pid : pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
    std::ifstream in(out_path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    if (out.str().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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

int CountOccurrences(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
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
