/*
 * Exercises memory copies, handle duplication and thread naming between processes, against forked
 * children. A fork gives the child the same addresses and descriptor numbers as its parent, so a
 * pointer or event handle made before the fork is valid on both sides; each test therefore
 * prepares its data first and forks afterwards. The calls then go through the child's process
 * handle. Written memory is private to the child, while an event is shared, and the checks rely on
 * that difference.
 */
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace {

// A paused copy of this process, ended at the end.
class ForkedProcess {
 public:
  ForkedProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      // The child stays in this loop until it is killed, so it never goes on to run the rest of
      // the test. pause() returns after a handled signal, hence the loop.
      for (;;) pause();
    }
    handle_ = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid_));
  }
  ~ForkedProcess() {
    CloseHandle(handle_);
    // The kill has to come before waitpid, which would otherwise block on a child that never ends
    // by itself.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  HANDLE handle() const { return handle_; }

 private:
  pid_t pid_;
  HANDLE handle_;
};

TEST(ProcessMemoryTest, CopiesWholeOrFailsWithPartialCopy) {
  // Two pages, of which the second is gone: a copy across the end stops short.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  munmap(pages + page, page);
  // With a 4096-byte page, tail is offset 4092: an 8-byte copy from it finds 4 mapped bytes and
  // then 4 unmapped ones. The hole is made before the fork, so the child has it too.
  char* const tail = pages + page - 4;
  memcpy(tail, "abcd", 4);
  ForkedProcess child;

  char buffer[8] = {};
  // No copy here can yield 99, so reading 4 afterwards shows that the call stored the count.
  SIZE_T count = 99;
  EXPECT_TRUE(WriteProcessMemory(child.handle(), pages, "wxyz", 4, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(ReadProcessMemory(child.handle(), pages, buffer, 4, &count));
  EXPECT_EQ(std::string(buffer, 4), "wxyz");
  EXPECT_EQ(std::string(pages, 4), std::string(4, '\0')) << "only the child's copy changed";

  // A short copy returns FALSE but still reports the 4 bytes that did arrive.
  EXPECT_FALSE(ReadProcessMemory(child.handle(), tail, buffer, 8, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(WriteProcessMemory(child.handle(), tail, "12345678", 8, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  // Address 16 is not mapped, so nothing is copied and the system call fails with EFAULT, which
  // maps to the same error as a short copy. The null count pointer is allowed.
  EXPECT_FALSE(
      ReadProcessMemory(child.handle(), reinterpret_cast<LPCVOID>(16), buffer, 4, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  EXPECT_FALSE(ReadProcessMemory(nullptr, pages, buffer, 4, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  munmap(pages, page);
}

TEST(ProcessMemoryTest, DuplicatesAnotherProcessesHandleAndNamesItsThread) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ForkedProcess child;
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(child.handle(), event, GetCurrentProcess(), &duplicate,
                              SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0));
  EXPECT_NE(duplicate, event);
  // The same event: signalled through one handle, seen through the other.
  EXPECT_TRUE(SetEvent(duplicate));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // Starts at 1 so that a 0 can only come from the call.
  DWORD flags = 1;
  EXPECT_TRUE(GetHandleInformation(duplicate, &flags));
  EXPECT_EQ(flags, 0u) << "not inheritable";
  CloseHandle(duplicate);
  // INVALID_HANDLE_VALUE is refused before any system call, while 0x7FFF0000 gets as far as
  // pidfd_getfd and fails there with EBADF. Callers see one error for both.
  for (HANDLE missing :
       {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), HandleFromFd(0x7FFF0000)}) {
    EXPECT_FALSE(
        DuplicateHandle(child.handle(), missing, GetCurrentProcess(), &duplicate, 0, FALSE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  CloseHandle(event);

  // On Linux the main thread's id equals the process id, so the child's pid also names a thread.
  HANDLE thread = OpenThread(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(GetThreadId(thread), static_cast<DWORD>(child.pid()));
  CloseHandle(thread);
  EXPECT_EQ(GetThreadId(nullptr), 0u);
}

// A child whose main thread has ended while a worker runs on: its memory and
// its handles are still reached through its process handle.
TEST(ProcessMemoryTest, ReachesAProcessWhoseMainThreadHasEnded) {
  // Static storage lets the worker's lambda use the pipe without a capture.
  static int ready[2];
  static char word[8];
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The word fills all 8 bytes and leaves no terminating null, so it is compared by explicit
  // length below.
  memcpy(word, "original", sizeof(word));
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // The temporary std::thread is destroyed at the end of this statement, and destroying a
    // joinable one would end the process; hence detach().
    std::thread([] {
      // Until the main thread is gone, /proc/self/exe still names a file.
      while (access("/proc/self/exe", F_OK) == 0) usleep(1000);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) pause();
    }).detach();
    syscall(SYS_exit, 0);  // the main thread alone, without unwinding
  }
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  char signal = 0;
  // Blocks until the worker has seen the main thread go. Without this wait the copies below could
  // still succeed through the main thread and never try another one.
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(child));
  char buffer[sizeof(word)] = {};
  EXPECT_TRUE(WriteProcessMemory(process, word, "changed!", sizeof(word), nullptr))
      << GetLastError();
  EXPECT_TRUE(ReadProcessMemory(process, word, buffer, sizeof(buffer), nullptr)) << GetLastError();
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), "changed!");
  HANDLE duplicate = nullptr;
  EXPECT_TRUE(
      DuplicateHandle(process, event, GetCurrentProcess(), &duplicate, SYNCHRONIZE, FALSE, 0))
      << GetLastError();
  if (duplicate != nullptr) {
    EXPECT_TRUE(SetEvent(duplicate));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the child's own event";
    CloseHandle(duplicate);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  CloseHandle(process);
  CloseHandle(event);
}

}  // namespace
