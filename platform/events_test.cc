#include "platform/events.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/threading.h"
#include "tests/support/hidden_proc.h"

namespace {

using test_support::HideProc;

TEST(EventsStandInTest, AutoResetReleasesOneWaiter) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_GE(FdFromHandle(event), 3);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // Two signals before a wait release one wait.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
  // Of three waiting threads, each signal releases exactly one.
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++released;
    });
  }
  // The next signal waits until the previous thread has counted itself. Two signals in quick
  // succession could merge in the event and leave a thread waiting until its 5000 ms run out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(SetEvent(event));
    while (released.load() < i + 1) std::this_thread::yield();
    EXPECT_EQ(released.load(), i + 1);
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(EventsStandInTest, SignalsCrossIntoAnotherProcess) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  pid_t child = fork();
  // The descriptor is inherited across fork, so the child's SetEvent adds to the same kernel
  // counter the parent waits on.
  if (child == 0) _exit(SetEvent(event) ? 0 : 1);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  waitpid(child, nullptr, 0);
  CloseHandle(event);
}

TEST(EventsStandInTest, AProcessIsSignalledWhenItEnds) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char word;
    _exit(read(go[0], &word, 1) == 1 ? 0 : 1);
  }
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  // The child is still blocked reading the pipe, so its process handle must time out; the byte
  // written next lets it exit.
  EXPECT_EQ(WaitForSingleObject(process, 20), WAIT_TIMEOUT);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  waitpid(child, nullptr, 0);
  CloseHandle(process);
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

// An event is told from other handles by its descriptor alone: nothing is
// ever written into a handle that is not one.
TEST(EventsStandInTest, OnlyEventsAreSignalled) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  char file_name[] = "/tmp/events_test.XXXXXX";
  int file = mkstemp(file_name);
  ASSERT_GE(file, 0);
  unlink(file_name);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  const struct {
    const char* name;
    HANDLE handle;
  } kNotEvents[] = {{"pipe", HandleFromFd(pipe_ends[1])}, {"file", HandleFromFd(file)},
                    {"semaphore", semaphore}, {"process", process}};
  for (const auto& c : kNotEvents) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SetEvent(c.handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(c.handle));
  }
  int queued = -1;
  EXPECT_EQ(ioctl(pipe_ends[0], FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
  CloseHandle(semaphore);
  CloseHandle(process);
  close(file);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

// A child signals, waits on and resets events where /proc cannot help: in a
// sandbox without it, and from a worker after the main thread has ended (its
// /proc/self names an ended thread). Exit codes: 0 done, 1 failed, 2 the
// setting cannot be made here.
TEST(EventsStandInTest, EventsWorkWithoutProcAndAfterTheMainThreadEnded) {
  const struct {
    const char* name;
    bool hide_proc;
  } kCases[] = {{"without /proc", true}, {"after the main thread ended", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HANDLE to_child = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE from_child = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    static HANDLE in;
    static HANDLE out;
    in = to_child;
    out = from_child;
    pid_t child = fork();
    if (child == 0) {
      static auto use_events = [] {
        bool ok = SetEvent(out) && WaitForSingleObject(in, 5000) == WAIT_OBJECT_0 &&
                  SetEvent(in) && ResetEvent(in) && WaitForSingleObject(in, 0) == WAIT_TIMEOUT &&
                  SetEvent(out);
        _exit(ok ? 0 : 1);
      };
      if (c.hide_proc) {
        if (!HideProc()) {
          SetEvent(out);
          _exit(2);
        }
        use_events();
      }
      std::thread([] {
        // Until the main thread is gone, /proc/self/exe still names a file.
        while (access("/proc/self/exe", F_OK) == 0) usleep(1000);
        use_events();
      }).detach();
      syscall(SYS_exit, 0);  // the main thread alone, without unwinding
    }
    EXPECT_EQ(WaitForSingleObject(from_child, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(SetEvent(to_child));
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
      printf("skipped %s: no mount namespace of its own here\n", c.name);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(WaitForSingleObject(from_child, 5000), WAIT_OBJECT_0);
    }
    CloseHandle(to_child);
    CloseHandle(from_child);
  }
}

}  // namespace
