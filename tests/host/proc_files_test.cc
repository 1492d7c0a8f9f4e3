// Scans of other processes' /proc files hold while processes start and end
// beside them: a process that ends between the open and the read is absent.
#include "tests/support/proc_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "gtest/gtest.h"

namespace {

pid_t StartSleeper() {
  pid_t child = fork();
  if (child == 0) {
    execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void EndAndReap(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(ProcFilesTest, AProcessThatEndsBetweenOpenAndReadIsAbsent) {
  for (const char* file : {"cmdline", "maps", "stat", "status"}) {
    pid_t child = StartSleeper();
    ASSERT_GT(child, 0);
    std::string path = "/proc/" + std::to_string(child) + "/" + file;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EndAndReap(child);
    EXPECT_EQ(test_support::ReadToEnd(fd), std::nullopt) << file;
    close(fd);
    EXPECT_EQ(test_support::ReadProcFile(path), std::nullopt) << file;
  }
}

TEST(ProcFilesTest, TheScanFindsLiveProcessesWithTheirWholeCommandLines) {
  pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  auto listed = [&] {
    auto processes = test_support::ProcessCommandLines();
    return std::any_of(processes.begin(), processes.end(), [&](const auto& process) {
      return process.pid == child && process.command_line == std::string("sleep\0001000\0", 11);
    });
  };
  // exec may not have happened yet: the child shows the test's command line until it has.
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = listed();
    if (!found) usleep(10 * 1000);
  }
  EXPECT_TRUE(found);
  EndAndReap(child);
  EXPECT_FALSE(listed());
}

}  // namespace
