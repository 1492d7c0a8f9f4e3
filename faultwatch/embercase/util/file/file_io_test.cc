/*
 * Exercises the file layer against real files, folders, links and a socket pair, checking both
 * what the calls return and the exact log text they leave behind. The file and folder cases work
 * inside a ScopedTempDir, use std::filesystem or WriteBytes to arrange the disk, and then go
 * through the code under test with the same paths turned into FilePath. A LogCapture is created
 * just before the call whose output matters, and Take hands over the text to compare. An empty
 * capture is a result too: it shows that an expected refusal was not reported as an error.
 */
#include "embercase/util/file/file_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>

#include "embercase/util/file/directory_reader.h"
#include "embercase/util/file/file_reader.h"
#include "embercase/util/file/file_writer.h"
#include "embercase/util/file/filesystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/test_support.h"

namespace embercase {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using test_support::LogCapture;
using test_support::ScopedTempDir;

// Converts the path type used to arrange the disk into the one the code under test accepts, so
// both sides name the same file.
FilePath PathOf(const std::filesystem::path& path) { return ScopedTempDir::ToFilePath(path); }

TEST(FileIoTest, ShortExactReadLogsExpectedAndObservedCounts) {
  ScopedTempDir dir;
  test_support::WriteBytes(dir.path() / "eight", "12345678");
  ScopedFileHandle file(LoggingOpenFileForRead(PathOf(dir.path() / "eight")));
  ASSERT_TRUE(file.is_valid());
  char buffer[16];
  LogCapture capture;
  // The file holds 8 bytes and the buffer asks for 16, so the exact read fails and the log must
  // give both numbers.
  EXPECT_FALSE(ReadFullOrLog(file.get(), buffer, sizeof(buffer)));
  EXPECT_THAT(capture.Take(), EndsWith("] ReadExactly: expected 16, observed 8\n"));
  // The failed read has already consumed the 8 bytes, so the position must go back to the start
  // before reading again.
  ASSERT_EQ(LoggingSeekFile(file.get(), 0, 0), 0);
  // The same short file is no failure for ReadSome, which returns the 8 bytes it could get.
  EXPECT_EQ(ReadSome(file.get(), buffer, sizeof(buffer)), 8);
}

TEST(FileIoTest, FailedOpenNamesThePathAndTheSystemError) {
  ScopedTempDir dir;
  FilePath missing = PathOf(dir.path() / "missing");
  LogCapture capture;
  EXPECT_EQ(LoggingOpenFileForRead(missing), InvalidFileHandle());
  EXPECT_THAT(capture.Take(),
              EndsWith("] CreateFile " + (dir.path() / "missing").string() +
                       ": The system cannot find the file specified. (2)\n"));
  LogCapture quiet;
  // The same missing file opened through the quiet variant gives the same invalid handle but must
  // leave no log line.
  EXPECT_EQ(OpenReadWriteQuiet(missing, FileWriteMode::kOpenExisting,
                               FilePermissions::kOwnerOnly),
            InvalidFileHandle());
  EXPECT_EQ(quiet.Take(), "");
}

TEST(FileIoTest, TryLockOnAFileLockedThroughAnotherHandleIsHeldSilently) {
  ScopedTempDir dir;
  FilePath path = PathOf(dir.path() / "locked");
  // Both opens must succeed at once, which works because the file layer opens files with read and
  // write sharing. The lock, not the open, is what keeps the two handles apart.
  ScopedFileHandle first(
      LoggingOpenFileForReadAndWrite(path, FileWriteMode::kOpenAlways, FilePermissions::kOwnerOnly));
  ScopedFileHandle second(
      LoggingOpenFileForReadAndWrite(path, FileWriteMode::kOpenAlways, FilePermissions::kOwnerOnly));
  ASSERT_EQ(LoggingLockFile(first.get(), FileLocking::kExclusiveLock,
                            FileLockingBlocking::kWaitForLock),
            FileLockingResult::kLocked);
  LogCapture capture;
  // A shared request conflicts with the exclusive lock held through the first handle. With
  // kTryLock the call returns at once; with kWaitForLock this single-threaded test would wait
  // forever.
  EXPECT_EQ(LoggingLockFile(second.get(), FileLocking::kSharedLock, FileLockingBlocking::kTryLock),
            FileLockingResult::kLockHeld);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_TRUE(LoggingUnlockFile(first.get()));
  // Repeats the refused request after the unlock, which proves that the unlock released the range
  // the lock had taken.
  EXPECT_EQ(LoggingLockFile(second.get(), FileLocking::kSharedLock, FileLockingBlocking::kTryLock),
            FileLockingResult::kLocked);
}

TEST(FileIoTest, WritersAndReadersRoundTrip) {
  ScopedTempDir dir;
  FilePath path = PathOf(dir.path() / "out");
  FileWriter writer;
  ASSERT_TRUE(writer.Open(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly));
  std::vector<WritableIoVec> pieces = {{"ab", 2}, {"cde", 3}};
  EXPECT_TRUE(writer.WriteIoVec(&pieces));
  std::vector<WritableIoVec> none;
  LogCapture capture;
  // An empty list is refused and logged, and the file keeps the five bytes written so far.
  EXPECT_FALSE(writer.WriteIoVec(&none));
  EXPECT_THAT(capture.Take(), EndsWith("] WriteIoVec(): no iovecs\n"));
  // Moves to offset 1, so the next write replaces the "b" of "abcde" and gives "aXcde" without
  // changing the length.
  EXPECT_EQ(writer.Seek(1, 0), 1);
  EXPECT_TRUE(writer.Write("X", 1));
  writer.Close();
  FileReader reader;
  ASSERT_TRUE(reader.Open(path));
  char buffer[8];
  // The buffer has room for 8 bytes but the file has 5, so the count is 5 and only that part of
  // the buffer may be compared.
  EXPECT_EQ(reader.Read(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "aXcde");
  FileWriter again;
  LogCapture exists;
  // kCreateNew insists on making the file, so a second open of the same path must fail even though
  // the first writer is closed.
  EXPECT_FALSE(again.Open(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly));
  EXPECT_THAT(exists.Take(), HasSubstr(": The file exists. (80)\n"));
}

TEST(FileIoTest, PipeReadSkipsEmptyMessagesAndEndsWhenTheWriterGoes) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so a send of zero bytes arrives as an empty message
  // of its own; a stream socket would lose it.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  ASSERT_EQ(send(pair[1], "", 0, 0), 0);
  ASSERT_EQ(send(pair[1], "abc", 3, 0), 3);
  char buffer[8];
  // One call has to pass over the empty message and return the 3 bytes behind it. Returning 0 here
  // would look like the end of the pipe to a caller.
  EXPECT_EQ(ReadFile(HandleFromFd(pair[0]), buffer, sizeof(buffer)), 3);
  close(pair[1]);
  // With the writing end closed and nothing queued, 0 now does mean the end, and not -1.
  EXPECT_EQ(ReadFile(HandleFromFd(pair[0]), buffer, sizeof(buffer)), 0);
  close(pair[0]);
}

TEST(FilesystemTest, RemovingAFolderLinkRemovesTheLinkAndKeepsTheTarget) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.path() / "target");
  test_support::WriteBytes(dir.path() / "target" / "kept", "x");
  std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  FilePath link = PathOf(dir.path() / "link");
  EXPECT_TRUE(IsSymbolicLink(link));
  EXPECT_TRUE(IsDirectory(link, /*allow_symlinks=*/true));
  // The link carries the folder attribute as well as the link one, so only the allow_symlinks
  // argument decides between these two answers.
  EXPECT_FALSE(IsDirectory(link, /*allow_symlinks=*/false));
  EXPECT_FALSE(IsRegularFile(link));
  LogCapture capture;
  // The folder removal must refuse the link, while the file removal below accepts it, although the
  // link points to a folder.
  EXPECT_FALSE(LoggingRemoveDirectory(link));
  EXPECT_THAT(capture.Take(), EndsWith("] Not a directory " + (dir.path() / "link").string() + "\n"));
  EXPECT_TRUE(LoggingRemoveFile(link));
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "target" / "kept"));
}

TEST(FilesystemTest, SizesAndTimes) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "tree" / "sub");
  test_support::WriteBytes(dir.path() / "tree" / "a", std::string(10, 'a'));
  test_support::WriteBytes(dir.path() / "tree" / "sub" / "b", std::string(32, 'b'));
  std::filesystem::create_symlink(dir.path() / "tree" / "a", dir.path() / "tree" / "link");
  // The two files give 10 + 32 = 42. Following the link to "a" would count its 10 bytes again and
  // give 52.
  EXPECT_EQ(GetDirectorySize(PathOf(dir.path() / "tree")), 42u) << "links are not followed";
  EXPECT_EQ(GetFileSize(PathOf(dir.path() / "tree" / "a")), 10u);
  EXPECT_EQ(GetFileSize(PathOf(dir.path() / "tree")), 0u);
  LogCapture capture;
  // The missing path is caught while its attributes are read, so the log names GetFileAttributes
  // and not the later "stat" step.
  EXPECT_EQ(GetFileSize(PathOf(dir.path() / "missing")), 0u);
  EXPECT_THAT(capture.Take(), HasSubstr("] GetFileAttributes " + (dir.path() / "missing").string() +
                                        ": The system cannot find the file specified. (2)\n"));
  timespec modified;
  ASSERT_TRUE(FileModificationTime(PathOf(dir.path() / "tree" / "a"), &modified));
  // The file clock may count from another epoch than the system clock. Subtracting the difference
  // between their current times moves the file's time onto the system clock, where it can be
  // compared with tv_sec.
  auto expected = std::chrono::duration_cast<std::chrono::seconds>(
      std::filesystem::last_write_time(dir.path() / "tree" / "a").time_since_epoch() -
      (std::filesystem::file_time_type::clock::now().time_since_epoch() -
       std::chrono::system_clock::now().time_since_epoch()));
  // Two seconds of slack absorb the rounding to whole seconds and the gap between the two clock
  // readings.
  EXPECT_NEAR(static_cast<double>(modified.tv_sec), static_cast<double>(expected.count()), 2.0);
  EXPECT_TRUE(FileModificationTime(PathOf(dir.path() / "tree"), &modified)) << "folders too";
}

TEST(DirectoryReaderTest, ListsEntriesWithoutDotsAndEndsCleanly) {
  ScopedTempDir dir;
  DirectoryReader empty;
  ASSERT_TRUE(empty.Open(dir.file_path()));
  FilePath name;
  // An empty folder must end at the first call, so no "." or ".." entry may come through.
  EXPECT_EQ(empty.NextFile(&name), DirectoryReader::Result::kNoMoreEntries);

  test_support::WriteBytes(dir.path() / "one", "");
  std::filesystem::create_directory(dir.path() / "two");
  DirectoryReader reader;
  ASSERT_TRUE(reader.Open(dir.file_path()));
  // A set makes the comparison independent of the order in which the folder lists its entries.
  std::set<std::u16string> names;
  while (reader.NextFile(&name) == DirectoryReader::Result::kEntryRead) names.insert(name.value());
  EXPECT_EQ(names, (std::set<std::u16string>{u"one", u"two"}));

  LogCapture capture;
  DirectoryReader none;
  EXPECT_FALSE(none.Open(FilePath()));
  // A missing folder is reported as error 3, path not found, where a missing file elsewhere in
  // these tests gives error 2.
  EXPECT_FALSE(none.Open(PathOf(dir.path() / "missing")));
  std::string log = capture.Take();
  EXPECT_THAT(log, HasSubstr("] Empty directory path\n"));
  EXPECT_THAT(log, HasSubstr("] FindFirstFile: The system cannot find the path specified. (3)\n"));
}

}  // namespace
}  // namespace embercase
