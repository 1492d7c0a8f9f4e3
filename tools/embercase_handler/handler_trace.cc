/*
 * Appends text lines to the file named by the environment, or does nothing when the name is unset
 * or empty. The file is opened and closed for each line, so no descriptor is held between lines,
 * and failures are silently ignored so that tracing can't stop the handler.
 */
#include "tools/embercase_handler/handler_trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace embercase_handler {

HandlerTrace::HandlerTrace() {
  const char* path = getenv("EMBERCASE_HANDLER_TRACE");
  if (path != nullptr) path_ = path;
}

void HandlerTrace::Line(const std::string& line) const {
  if (path_.empty()) return;
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void HandlerTrace::Startup(const std::vector<std::string>& argv) const {
  if (path_.empty()) return;
  for (size_t i = 0; i < argv.size(); ++i) Line("argv " + std::to_string(i) + " " + argv[i]);
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  // Listing the folder opens a descriptor that appears in the listing itself, so it is left out.
  int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == own) continue;
    char target[256];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no NUL, hence the spare byte. A failed read gives an empty target.
    ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    target[length > 0 ? length : 0] = '\0';
    Line("fd " + std::to_string(fd) + " " + target);
  }
  closedir(folder);
}

}  // namespace embercase_handler
