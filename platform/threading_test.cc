#include "platform/threading.h"

#include <thread>

#include "gtest/gtest.h"

namespace {

TEST(SemaphoreStandInTest, CountsWaitsAndLimits) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 10), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr)) << "above the maximum";
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), 87u);
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(semaphore, INFINITE), WAIT_OBJECT_0); });
  waiter.join();
  EXPECT_TRUE(CloseHandle(semaphore));
}

TEST(SemaphoreStandInTest, RejectsBadArgumentsAndHandles) {
  const struct {
    LONG initial;
    LONG maximum;
  } kBadCounts[] = {{-1, 1}, {0, 0}, {3, 2}};
  for (const auto& c : kBadCounts) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial;
    EXPECT_EQ(GetLastError(), 87u);
  }
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"named"), nullptr);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(ReleaseSemaphore(nullptr, 1, nullptr));
}

TEST(TlsStandInTest, SlotsHoldOnePointerPerThread) {
  DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  int mine = 0;
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_TRUE(TlsSetValue(index, &mine));
  EXPECT_EQ(TlsGetValue(index), &mine);
  std::thread([&] { EXPECT_EQ(TlsGetValue(index), nullptr); }).join();
  EXPECT_TRUE(TlsFree(index));
  EXPECT_FALSE(TlsSetValue(TLS_OUT_OF_INDEXES, &mine));
  EXPECT_TRUE(SwitchToThread());
}

}  // namespace
