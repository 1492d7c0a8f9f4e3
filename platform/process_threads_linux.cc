#include "platform/process_threads_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform_internal {
namespace {

// Whether the thread's state in its stat line (the field after the command
// name, which is in parentheses and may hold either) says it has ended.
bool HasEnded(const std::string& task_folder) {
  int fd = open((task_folder + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char line[512];
  ssize_t count;
  while ((count = read(fd, line, sizeof(line) - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (count <= 0) return true;
  line[count] = '\0';
  const char* name_end = strrchr(line, ')');
  if (name_end == nullptr || name_end[1] != ' ') return true;
  char state = name_end[2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

std::vector<pid_t> LiveThreadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return threads;
  while (dirent* entry = readdir(tasks)) {
    char* end = nullptr;
    long id = strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    if (!HasEnded(folder + "/" + entry->d_name)) threads.push_back(static_cast<pid_t>(id));
  }
  closedir(tasks);
  if (threads.empty()) errno = ESRCH;
  return threads;
}

long OnAnotherLiveThread(pid_t pid, absl::FunctionRef<long(pid_t thread)> attempt) {
  for (pid_t thread : LiveThreadsOf(pid)) {
    if (thread == pid) continue;
    long result = attempt(thread);
    if (result >= 0 || errno != ESRCH) return result;
  }
  errno = ESRCH;
  return -1;
}

}  // namespace platform_internal
