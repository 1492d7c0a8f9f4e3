// Runs code in a fresh child process, the way a host process of the platform
// would run it, and hands back what the child printed. Each library keeps
// process-wide state, so every scenario gets a process of its own.
#ifndef TESTS_HOST_HOST_PROCESS_H_
#define TESTS_HOST_HOST_PROCESS_H_

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct ChildResult {
  bool exited = false;     // true: ended by exit() with exit_code
  int exit_code = -1;
  int term_signal = 0;     // the signal that ended it, when !exited
  bool timed_out = false;  // killed after ChildOptions::timeout_seconds
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  long peak_resident_kib = 0;  // the child's largest resident size
};

// The TALLYHUB_LOG_ENDPOINT of every child unless its options name another: not
// a URL, so the library refuses it and its recorders print their batches.
inline constexpr char kPrintingEndpoint[] = "none";

// A child while it runs, as ChildOptions::while_running sees it.
struct RunningChild {
  pid_t pid;
  std::string out_path;  // where its standard output goes
  // Whether its standard output holds `text` within `timeout_seconds`.
  bool WaitForOutput(const std::string& text, int timeout_seconds) const;
};

struct ChildOptions {
  // Set in the child before the body runs; an empty value unsets the variable.
  std::vector<std::pair<std::string, std::string>> env;
  int timeout_seconds = 120;
  // The child's standard input; -1: /dev/null.
  int stdin_fd = -1;
  // The child's address-space limit (RLIMIT_AS) in bytes; 0: none.
  uint64_t address_space_limit = 0;
  // The child leads a process group of its own (its id is the group's), all
  // of which is killed at the time-out.
  bool own_process_group = false;
  // Called in the parent once the child runs, before it is waited for.
  std::function<void(const RunningChild&)> while_running;
};

// Forks, runs `body` in the child with standard output and error sent to files,
// and ends the child with exit(body()) so that the library's unload runs as in a
// real process. The parent never loads the library.
ChildResult RunInChild(const std::function<int()>& body, const ChildOptions& options = {});

// Starts `argv[0]` with the given arguments and environment additions and waits
// for it, capturing its output the same way.
ChildResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A library loaded with dlopen; ends the child with a message if it cannot be
// loaded or a symbol is missing, so a scenario can call functions directly.
class Library {
 public:
  explicit Library(const char* path);
  ~Library() = default;  // the handle stays open, as a host's usually does
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  template <typename Fn>
  Fn* Get(const char* name) const {
    return reinterpret_cast<Fn*>(Symbol(name));
  }

 private:
  void* Symbol(const char* name) const;
  void* handle_;
};

// The exported function `name` of `library`, typed by its declaration in the
// public header the caller includes, so that a test cannot call it with a
// signature of its own.
#define HOST_FUNCTION(library, name) (library).Get<decltype(::name)>(#name)

// RunInChild with the library at `path` loaded in the child and handed to
// `body`.
ChildResult RunWithLibrary(const char* path, const std::function<int(const Library&)>& body,
                           const ChildOptions& options = {});

// Waits for the child `pid`, killing it when it is still running after
// `timeout_seconds`; its wait status, or nothing when the bound killed it.
std::optional<int> WaitAtMost(pid_t pid, int timeout_seconds);

// Whether this process may make pid and mount namespaces (as root); tests
// that need them skip where it may not.
bool PidNamespacesAllowed();

// From inside a child of RunInChild: runs `body` as process 1 of a new pid
// namespace with a /proc of its own, as a container's first process is (a
// grandchild of the caller, made by a child that leaves the caller's pid
// namespace), with the caller's standard output and error; ends it with
// _exit(body()), which must be below 125, and waits for it at most
// `timeout_seconds`. Returns its wait status, or nothing when it could not be
// made or the bound killed it.
std::optional<int> RunAsFirstProcessOfNewPidNamespace(const std::function<int()>& body,
                                                      int timeout_seconds);

// Everything the file at `path` holds; empty when it cannot be read.
std::string FileText(const std::string& path);

// Counts the non-overlapping occurrences of `needle` in `haystack`.
int CountOccurrences(const std::string& haystack, const std::string& needle);

}  // namespace host

#endif  // TESTS_HOST_HOST_PROCESS_H_
