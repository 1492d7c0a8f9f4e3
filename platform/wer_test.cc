#include "platform/wer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/private_folder.h"
#include "tests/support/other_users.h"

namespace {

namespace fs = std::filesystem;

// The exit code of `body` run in a forked child, or -1 when it did not exit.
int ExitCodeInChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Everything a test made in the shared temporary folder under `stem`.
void RemoveFoldersOf(const std::string& stem) {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", ignored)) {
    if (entry.path().filename().string().rfind(stem, 0) == 0) fs::remove_all(entry.path(), ignored);
  }
}

TEST(WerStandInTest, ARegistrationFolderNameAnotherUserTookFirstStopsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const uid_t user = test_support::SpareUserId(0);
  const uid_t other = test_support::SpareUserId(1);
  const std::string stem = "platform-wer-" + std::to_string(user);
  RemoveFoldersOf(stem);
  // The other user makes the folder of the fixed name first, as its own.
  ASSERT_EQ(ExitCodeInChild([&] {
              return test_support::BecomeUser(other) &&
                             mkdir(("/tmp/" + stem).c_str(), 0700) == 0
                         ? 0
                         : 1;
            }),
            0);
  unsetenv("PLATFORM_WER_FOLDER");
  int outcome = ExitCodeInChild([&] {
    if (!test_support::BecomeUser(user)) return 10;
    int marker = 0;
    if (WerRegisterRuntimeExceptionModule(u"/opt/module.so", &marker) != 0) return 1;
    std::string file = platform_internal::WerRegistrationFile(static_cast<DWORD>(getpid()));
    std::string folder = fs::path(file).parent_path().string();
    if (folder == "/tmp/" + stem || !platform_internal::PrivateFolder(folder, false)) return 2;
    char expected[64];
    snprintf(expected, sizeof(expected), "0x%llx /opt/module.so\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&marker)));
    return ReadAll(file) == expected ? 0 : 3;
  });
  RemoveFoldersOf(stem);
  // 1: the registration was refused; 2: it went to the other user's folder;
  // 3: the service would not find what was recorded.
  EXPECT_EQ(outcome, 0);
}

}  // namespace
