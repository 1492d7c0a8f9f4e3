/*
 * Exercises events and process handles through real waits, across threads and across fork. Short
 * waits show that a handle isn't signalled yet; long ones bound how long a broken signal can hold
 * up the run.
 */
#include "platform/events.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace {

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

}  // namespace
