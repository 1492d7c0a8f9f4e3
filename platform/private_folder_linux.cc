#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error_text.h"

namespace platform_internal {
namespace {

std::string Failed(unsigned code, std::string problem, unsigned* error) {
  if (error != nullptr) *error = code;
  return problem;
}

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string PrivateFolderProblem(const std::string& path, bool create, unsigned* error) {
  if (error != nullptr) *error = ERROR_SUCCESS;
  // A trailing "/" would have lstat follow a link.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    int made = errno;
    return Failed(Win32ErrorFromErrno(made), std::string("it cannot be made: ") + strerror(made),
                  error);
  }
  struct stat status;
  if (lstat(folder.c_str(), &status) != 0) {
    int looked = errno;
    if (looked == ENOENT) return Failed(ERROR_FILE_NOT_FOUND, "it does not exist", error);
    return Failed(Win32ErrorFromErrno(looked), strerror(looked), error);
  }
  if (S_ISLNK(status.st_mode)) return Failed(ERROR_ACCESS_DENIED, "it is a symbolic link", error);
  if (!S_ISDIR(status.st_mode)) return Failed(ERROR_ACCESS_DENIED, "it is not a folder", error);
  if (status.st_uid != geteuid()) {
    return Failed(ERROR_ACCESS_DENIED,
                  "it belongs to user " + std::to_string(status.st_uid) + ", not to user " +
                      std::to_string(geteuid()),
                  error);
  }
  if ((status.st_mode & 0777) != 0700) {
    bool open_to_others = (status.st_mode & 0077) != 0;
    return Failed(ERROR_ACCESS_DENIED,
                  "its mode is " + ModeText(status.st_mode) + ", not 0700" +
                      (open_to_others ? ": others may enter it" : ""),
                  error);
  }
  return std::string();
}

}  // namespace platform_internal
