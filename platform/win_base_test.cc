/*
 * Checks the handle rules of CloseHandle against the process's real descriptor table, which
 * DescriptorOpen reads, and not by return values alone. One test passes null and
 * INVALID_HANDLE_VALUE and expects ERROR_INVALID_HANDLE with descriptor 0 untouched. The other
 * frees descriptor 0, creates and closes a semaphore and then a file, and puts standard input back
 * from its saved copy.
 */
#include "platform/win_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/threading.h"

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails on a number
// that is not open.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(HandleTest, NullHandleNamesNoDescriptor) {
  ASSERT_TRUE(DescriptorOpen(0)) << "the test needs standard input open";
  // Cleared first, so the error checked below must have been set by CloseHandle.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(DescriptorOpen(0)) << "CloseHandle(NULL) closed standard input";
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// With descriptor 0 free, a new object may land on it; its handle must still
// be a real one, distinct from the failure value, and close like any other.
TEST(HandleTest, ObjectOnDescriptorZeroGetsAUsableHandle) {
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(close(0), 0);

  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  EXPECT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(semaphore));
  EXPECT_FALSE(DescriptorOpen(0)) << "closing the semaphore left its descriptor open";

  std::string path = (std::filesystem::temp_directory_path() /
                      ("platform_handle_" + std::to_string(getpid())))
                         .string();
  std::u16string wide(path.begin(), path.end());
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_FALSE(DescriptorOpen(0));
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  std::filesystem::remove(path);

  // On success dup2 returns the target number, here 0.
  ASSERT_EQ(dup2(saved_stdin, 0), 0);
  close(saved_stdin);
}

}  // namespace
