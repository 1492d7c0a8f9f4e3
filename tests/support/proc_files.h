// Reading other processes' /proc files in tests. A process may end at any
// moment while other work runs beside a test: then its files cannot be opened,
// or a read of a file opened just before fails with ESRCH (which a C++ stream
// throws for). Either way the process counts as absent, never as an error.
// Any thread may call these.
#ifndef TESTS_SUPPORT_PROC_FILES_H_
#define TESTS_SUPPORT_PROC_FILES_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// The rest of the open file `fd`, read to its end; nullopt when a read fails
// (the process behind it has ended). Does not close `fd`.
inline std::optional<std::string> ReadToEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count == 0) return bytes;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(count));
  }
}

// The whole file at `path` (e.g. "/proc/<pid>/maps"); nullopt when it cannot
// be opened or read whole.
inline std::optional<std::string> ReadProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes = ReadToEnd(fd);
  close(fd);
  return bytes;
}

// Whether process `pid` has ended: gone, or a zombie nobody has reaped yet.
inline bool ProcessEnded(pid_t pid) {
  std::optional<std::string> stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The state follows the command name, which is in parentheses and may hold
  // spaces or parentheses itself.
  size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) return false;
  char state = (*stat)[name_end + 2];
  return state == 'Z' || state == 'X';
}

struct ProcessCommandLine {
  pid_t pid;
  std::string command_line;  // the arguments, each ended by a NUL
};

// Every process that could be read, with its command line. Processes that
// end during the scan are left out.
inline std::vector<ProcessCommandLine> ProcessCommandLines() {
  std::vector<ProcessCommandLine> processes;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return processes;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::optional<std::string> command_line =
        ReadProcFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    if (command_line) processes.push_back({static_cast<pid_t>(pid), std::move(*command_line)});
  }
  closedir(proc);
  return processes;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_PROC_FILES_H_
