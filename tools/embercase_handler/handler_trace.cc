#include "tools/embercase_handler/handler_trace.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "absl/status/statusor.h"
#include "mini_selvane/base/logging.h"
#include "platform/named_files.h"

namespace embercase_handler {

HandlerTrace::HandlerTrace() {
  const char* path = getenv("EMBERCASE_HANDLER_TRACE");
  if (path != nullptr) path_ = path;
}

void HandlerTrace::Line(const std::string& line) const {
  if (path_.empty() || refused_.load()) return;
  absl::StatusOr<named_files::OpenFile> file = named_files::OpenForAppending(path_, 0600);
  if (!file.ok()) {
    // Told once; the handler goes on without its trace.
    if (refused_.exchange(true)) return;
    LOG(WARNING) << "Cannot write the trace file " << path_ << " (" << file.status().message()
                 << "); nothing more is traced.";
    return;
  }
  std::string text = line + "\n";
  ssize_t ignored = write(file->fd(), text.data(), text.size());
  (void)ignored;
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
