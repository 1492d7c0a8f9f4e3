// Other users for tests that need one: made-up user ids that no account
// uses, different in every test process so that runs beside each other
// never share a user.
#ifndef TESTS_SUPPORT_OTHER_USERS_H_
#define TESTS_SUPPORT_OTHER_USERS_H_

#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// The `index`-th (0 to 3) spare user id of this test process.
inline uid_t SpareUserId(int index) {
  return static_cast<uid_t>(3000000 + (getpid() % 1000000) * 4 + index);
}

// Makes the calling process user `uid` (and group `uid`) with no other
// groups, for good, and keeps it dumpable as a process started by that user
// is, so that its own helpers may read it. False when that cannot be done
// (only root can).
inline bool BecomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Whether user `uid` may run (or read) the file `path`: a build tree in a
// folder of root's own (a fresh clone in a 0700 temporary folder) is closed
// to other users. Asked in a child that becomes the user.
inline bool UserCanReach(uid_t uid, const std::string& path) {
  pid_t child = fork();
  if (child == 0) _exit(BecomeUser(uid) && access(path.c_str(), R_OK) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// For a host that runs as another user wherever the build tree lies: the
// files of `library`'s folder (the crash library's handler program among
// them, which it starts from its own folder) linked, or else copied, into
// `folder`, which is made for the purpose and which every user may enter, as
// may its parents. Returns the library's path there; empty on failure.
inline std::string LibraryOtherUsersCanLoad(const std::string& library,
                                            const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(folder, error);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
                  error);
  if (error) return "";
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(library).parent_path())) {
    if (!entry.is_regular_file()) continue;
    const fs::path placed = folder / entry.path().filename();
    fs::create_hard_link(entry.path(), placed, error);
    if (error && !fs::copy_file(entry.path(), placed, error)) return "";
  }
  return (folder / fs::path(library).filename()).string();
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_OTHER_USERS_H_
