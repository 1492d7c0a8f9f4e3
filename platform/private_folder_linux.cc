/*
 * Decides whether a path is a folder that the effective user alone can enter, and finds or makes
 * such folders under /tmp. PrivateFolderProblem holds the checks and reports through its return
 * value and `error`; PrivateFolder turns that into a bool and the thread's last error. The lookups
 * below it pass candidates through PrivateFolder, so a search that succeeds can still leave an
 * error set by a folder it rejected. Nothing is cached between calls.
 */
#include "platform/private_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
  // EEXIST is no failure here: whatever already stands at the path, a link included, is judged by
  // the checks below.
  if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved at once, since the calls that build the message may change errno.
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
  // The mask drops the set-id and sticky bits, so 02700 passes. Owner bits must match too: 0500 is
  // refused without the "others may enter" note, 0750 with it.
  if ((status.st_mode & 0777) != 0700) {
    bool open_to_others = (status.st_mode & 0077) != 0;
    return Failed(ERROR_ACCESS_DENIED,
                  "its mode is " + ModeText(status.st_mode) + ", not 0700" +
                      (open_to_others ? ": others may enter it" : ""),
                  error);
  }
  return std::string();
}

bool PrivateFolder(const std::string& folder, bool create) {
  unsigned error = ERROR_SUCCESS;
  if (PrivateFolderProblem(folder, create, &error).empty()) return true;
  SetLastError(error);
  return false;
}

namespace {

constexpr char kTemporaryFolder[] = "/tmp";

// The private folders made past the fixed name of `stem`, in name order.
std::vector<std::string> FoldersPastTheFixedName(const std::string& stem) {
  std::vector<std::string> folders;
  DIR* entries = opendir(kTemporaryFolder);
  // A /tmp that cannot be listed counts as holding no such folders.
  if (entries == nullptr) return folders;
  const std::string prefix = stem + ".";
  constexpr size_t kUniqueSuffix = 6;  // mkdtemp's XXXXXX
  while (dirent* entry = readdir(entries)) {
    std::string_view name(entry->d_name);
    // The exact length keeps out longer names that share the prefix: stem "abc" gives "abc." (4
    // characters), so only 10-character names pass.
    if (name.size() != prefix.size() + kUniqueSuffix || name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    std::string folder = std::string(kTemporaryFolder) + "/" + entry->d_name;
    if (PrivateFolder(folder, /*create=*/false)) folders.push_back(folder);
  }
  closedir(entries);
  // readdir gives no set order; sorting makes separate processes settle on the same first folder.
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace

std::string TemporaryFolderPath(const std::string& stem) {
  return std::string(kTemporaryFolder) + "/" + stem;
}

std::string FirstOwnTemporaryFolderWhere(const std::string& stem,
                                         absl::FunctionRef<bool(const std::string&)> holds) {
  std::string fixed = TemporaryFolderPath(stem);
  // `holds` runs only after the privacy check, so it never sees a folder another user controls.
  if (PrivateFolder(fixed, /*create=*/false) && holds(fixed)) return fixed;
  for (std::string& folder : FoldersPastTheFixedName(stem)) {
    if (holds(folder)) return folder;
  }
  return std::string();
}

std::string FirstOwnTemporaryFolder(const std::string& stem) {
  std::string first = FirstOwnTemporaryFolderWhere(stem, [](const std::string&) { return true; });
  // The fallback path has failed the check or is missing, so callers must still check it before
  // use.
  return first.empty() ? TemporaryFolderPath(stem) : first;
}

std::string TemporaryFolderToUse(const std::string& stem) {
  std::string fixed = TemporaryFolderPath(stem);
  if (PrivateFolder(fixed, /*create=*/true)) return fixed;
  std::vector<std::string> past = FoldersPastTheFixedName(stem);
  if (!past.empty()) return past.front();
  std::string made = fixed + ".XXXXXX";
  // mkdtemp overwrites the X's in place, so `made` then holds the real name.
  if (mkdtemp(made.data()) == nullptr) {
    SetLastErrorFromErrno(errno);
    return std::string();
  }
  return PrivateFolder(made, /*create=*/false) ? made : std::string();
}

}  // namespace platform_internal
