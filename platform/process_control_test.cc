/*
 * Checks the process calls on real children made with fork, comparing the results with what
 * waitpid reports. Order matters for an ended process: the child is reaped before its handle is
 * tried again. Sleep and AllowProcessMemoryAccess run in the test process itself.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace {

TEST(TerminateProcessTest, EndsTheCallerWithoutExitHandlers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    static int handler_fd = fds[1];
    // atexit takes a plain function pointer, so the lambda captures nothing and finds the
    // descriptor through a static.
    std::atexit([] { (void)!write(handler_fd, "x", 1); });
    TerminateProcess(GetCurrentProcess(), 0xFFFF7001);
    _exit(99);
  }
  // With a write end still open here, the read below would block instead of returning 0.
  close(fds[1]);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0) << "an exit handler ran";
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0x01);  // the low byte of 0xFFFF7001
}

TEST(TerminateProcessTest, KillsAnotherProcessByItsHandle) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  DWORD exit_code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &exit_code));
  EXPECT_EQ(exit_code, STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(process, 3));
  int status = 0;
  // Until it is reaped, the killed child is a zombie that still accepts signals, and the second
  // TerminateProcess would succeed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(GetExitCodeProcess(process, &exit_code));
  // An ended process reads as 0, whatever code TerminateProcess was given (3 here).
  EXPECT_EQ(exit_code, 0u);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // An ended process is refused as Windows refuses it, never as a device
  // failure.
  EXPECT_FALSE(TerminateProcess(process, 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(process));

  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  EXPECT_FALSE(TerminateProcess(semaphore, 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetExitCodeProcess(semaphore, &exit_code));
  EXPECT_FALSE(TerminateProcess(nullptr, 3));
  CloseHandle(semaphore);
}

TEST(SleepTest, SleepsAtLeastAsLongAsAsked) {
  auto start = std::chrono::steady_clock::now();
  Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(AllowProcessMemoryAccessTest, NamesAReaderOrNeedsNone) {
  // Without Yama, prctl fails with EINVAL, which counts as success.
  EXPECT_TRUE(AllowProcessMemoryAccess(static_cast<DWORD>(getppid())));
}

}  // namespace
