/*
 * Drives the semaphore and thread-local slot calls through their public functions, checking
 * results together with the last error. The semaphore test follows one count through waits and
 * releases, so its steps depend on their order; threads are started where behaviour across threads
 * matters.
 */
#include "platform/threading.h"

#include <thread>

#include "gtest/gtest.h"

namespace {

TEST(SemaphoreStandInTest, CountsAndWaits) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  // The single initial unit is gone, so a zero time-out polls and returns at once.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 10), WAIT_TIMEOUT);
  LONG previous = -1;
  // Takes the count from 0 straight to the maximum of 2, which the refused release and the two
  // waits below rely on.
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  // The maximum holds: a release past it adds nothing.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A sleeping waiter is woken by a release from another thread.
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(semaphore, INFINITE), WAIT_OBJECT_0); });
  // The release may run before the waiter sleeps; the unit is then kept in the count and the wait
  // succeeds either way.
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  waiter.join();
  EXPECT_TRUE(CloseHandle(semaphore));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SemaphoreStandInTest, RejectsBadArguments) {
  // The pairs break one rule each: a negative initial count, a maximum of zero, and an initial
  // count above the maximum.
  const struct {
    LONG initial;
    LONG maximum;
  } kBadCounts[] = {{-1, 1}, {0, 0}, {3, 2}};
  for (const auto& c : kBadCounts) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"named"), nullptr);
  EXPECT_FALSE(ReleaseSemaphore(INVALID_HANDLE_VALUE, 1, nullptr));
}

TEST(TlsStandInTest, SlotsHoldOnePointerPerThread) {
  DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  int mine = 0;
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_TRUE(TlsSetValue(index, &mine));
  EXPECT_EQ(TlsGetValue(index), &mine);
  // A new thread starts with null in the slot although this one has stored a pointer. Joining at
  // once keeps the captured index alive while the thread reads it.
  std::thread([&] { EXPECT_EQ(TlsGetValue(index), nullptr); }).join();
  EXPECT_TRUE(TlsFree(index));
  EXPECT_FALSE(TlsSetValue(TLS_OUT_OF_INDEXES, &mine));
  EXPECT_TRUE(SwitchToThread());
}

}  // namespace
