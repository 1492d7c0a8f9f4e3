/*
 * Checks that the Win32-shaped file, pipe and error-text calls return the results and last-error
 * codes a Windows caller expects, while running on POSIX descriptors. The FilesTest fixture
 * supplies a fresh temporary folder; its tests set up files with the standard library or raw
 * system calls and then act on them through the calls under test. The pipe and error-text tests
 * need no folder. The last error is a single slot that later calls may overwrite, so the tests
 * read it before they close the handle or search concerned.
 */
#include "platform/files.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/pipes.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  // mkdtemp replaces the X's in place and creates the folder, so it needs a writable string, and
  // dir_ can take the name only afterwards.
  FilesTest() {
    std::string pattern = (fs::temp_directory_path() / "platform_files.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  ~FilesTest() override { fs::remove_all(dir_); }

  // Widens byte by byte instead of decoding UTF-8, so it is right only while the folder's path and
  // the name are ASCII.
  std::u16string Wide(const std::string& name) const {
    std::string path = (dir_ / name).string();
    return std::u16string(path.begin(), path.end());
  }
  HANDLE Open(const std::string& name, DWORD disposition) const {
    return CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  fs::path dir_;
};

TEST_F(FilesTest, DispositionsAndTheirErrors) {
  // Three bytes of content, so that the size check after the loop can tell a truncated file from
  // an untouched one.
  std::ofstream(dir_ / "existing") << "abc";
  const struct {
    const char* name;
    DWORD disposition;
    bool opens;
    // The last error is checked on success too: OPEN_ALWAYS and CREATE_ALWAYS succeed on an
    // existing file yet report ERROR_ALREADY_EXISTS, which is how a caller learns that the file
    // was there before.
    DWORD last_error;
  } kCases[] = {
      {"existing", CREATE_NEW, false, ERROR_FILE_EXISTS},
      {"existing", OPEN_EXISTING, true, ERROR_SUCCESS},
      {"existing", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"existing", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {"no_folder/missing", OPEN_ALWAYS, false, ERROR_PATH_NOT_FOUND},
      {"missing", 0, false, ERROR_INVALID_PARAMETER},
      {"new", CREATE_NEW, true, ERROR_SUCCESS},
  };
  // The rows share one folder and run in order. The failing rows for "missing" must not create it,
  // and CREATE_ALWAYS is the last row to touch "existing", which leaves it empty for the check
  // below.
  for (const auto& c : kCases) {
    HANDLE file = Open(c.name, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.name << " " << c.disposition;
    EXPECT_EQ(GetLastError(), c.last_error) << c.name << " " << c.disposition;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  EXPECT_EQ(fs::file_size(dir_ / "existing"), 0u) << "CREATE_ALWAYS truncates";
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(Open("folder", OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A high surrogate with no low one after it is not valid UTF-16 and has no UTF-8 form, so the
  // name must be refused as malformed rather than reported as not found.
  WCHAR unpaired[] = {u'/', u'\xD800', u'\0'};
  EXPECT_EQ(CreateFileW(unpaired, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FilesTest, ReadWriteSeekAndTruncate) {
  HANDLE file = Open("data", CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file, "hello world", 11, &count, nullptr));
  EXPECT_EQ(count, 11u);
  LARGE_INTEGER distance, position;
  distance.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
  // The file is cut at the current position, which the seek has just set: 11 bytes were written,
  // the position is 5, so "hello" remains.
  EXPECT_TRUE(SetEndOfFile(file));
  // The position is still 5, now the end of the file; without going back to 0 the read would
  // return nothing.
  distance.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "hello");
  ASSERT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(count, 0u) << "the end of a file is a successful empty read";
  distance.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
  EXPECT_TRUE(CloseHandle(file));
  // The handle's number must not have been reused in between, so nothing may be opened between the
  // two closes.
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, LocksExcludeOtherHandlesOfTheSameProcessAndOtherProcesses) {
  HANDLE first = Open("lock", OPEN_ALWAYS);
  HANDLE second = Open("lock", OPEN_ALWAYS);
  // The zeroed structure gives offset 0; with both length halves at 0xFFFFFFFF the range covers
  // the whole file.
  OVERLAPPED whole = {};
  ASSERT_TRUE(LockFileEx(first, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole));
  EXPECT_FALSE(LockFileEx(second, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                          0xFFFFFFFF, 0xFFFFFFFF, &whole));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // Without LOCKFILE_EXCLUSIVE_LOCK this asks for a shared lock, which an exclusive holder must
  // keep out as well.
  EXPECT_FALSE(LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole));
  pid_t child = fork();
  if (child == 0) {
    // The child opens the file anew, because the descriptors it inherits share their open file
    // descriptions with the parent and would not stand for an independent opener.
    HANDLE other = Open("lock", OPEN_EXISTING);
    OVERLAPPED range = {};
    bool held = !LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &range) &&
                GetLastError() == ERROR_LOCK_VIOLATION;
    // The child must not return into the test, where it would run the rest of the body and the
    // fixture's cleanup on the parent's folder. _exit also skips exit handlers and the flushing of
    // copied stdio buffers; the exit status carries the verdict.
    _exit(held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The exclusive lock has to go first, or the shared request through the second handle would fail
  // as it did above.
  ASSERT_TRUE(UnlockFileEx(first, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole));
  EXPECT_TRUE(LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole));
  EXPECT_TRUE(LockFileEx(first, LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole))
      << "shared locks go together";
  EXPECT_FALSE(LockFileEx(first, 0, 0, 100, 0, &whole)) << "only whole-file ranges";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(FilesTest, FolderListingLinksAndRemoval) {
  fs::create_directory(dir_ / "target");
  std::ofstream(dir_ / "target" / "kept") << "x";
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  std::ofstream(dir_ / "file") << "12345";

  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide("*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::set<std::u16string> names;
  DWORD link_attributes = 0, link_tag = 0;
  // FindFirstFileW has already filled in the first entry, so the body runs once before the search
  // moves on. The order of entries is not fixed, hence the set.
  do {
    names.insert(data.cFileName);
    if (std::u16string(data.cFileName) == u"link") {
      link_attributes = data.dwFileAttributes;
      link_tag = data.dwReserved0;
    }
  } while (FindNextFileW(search, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(search);
  EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"target", u"link", u"file"}));
  // The link is described as itself, by the reparse flag, and also as a directory because its
  // target is one.
  EXPECT_EQ(link_attributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(link_tag, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(GetFileAttributesW(Wide("file").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(FindFirstFileW(Wide("missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // A link to a folder is removed as a folder, not as a file. This refusal must leave the link in
  // place for the RemoveDirectoryW call below.
  EXPECT_FALSE(DeleteFileW(Wide("link").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryW(Wide("target").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(RemoveDirectoryW(Wide("link").c_str()));
  // Removing the link must not follow it: the target and its content stay.
  EXPECT_TRUE(fs::exists(dir_ / "target" / "kept"));
  // symlink_status looks at the link itself, so a link left behind would be noticed whatever its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_FALSE(CreateDirectoryW(Wide("target").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(Wide("a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(PipeReadTest, EmptyMessagesAreNotTheEndButAGoneWriterIs) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so an empty message can arrive. The receiver gets 0
  // bytes for it, the same count as for a closed peer, and ReadFile has to tell the two apart.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  ASSERT_EQ(send(pair[1], "", 0, 0), 0);
  char buffer[8];
  // Starts at a value no read into 8 bytes can give, so the 0 below must have been stored by
  // ReadFile.
  DWORD count = 99;
  EXPECT_TRUE(ReadFile(HandleFromFd(pair[0]), buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetFileType(HandleFromFd(pair[0])), FILE_TYPE_PIPE);
  close(pair[1]);
  EXPECT_FALSE(ReadFile(HandleFromFd(pair[0]), buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(WriteFile(HandleFromFd(pair[0]), "x", 1, &count, nullptr))
      << "no SIGPIPE: the write fails";
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  close(pair[0]);
}

TEST(ErrorTextTest, SystemTextsAndErrnoMapping) {
  WCHAR text[256];
  // The width mask turns the line break that ends the message into a space; the next call omits
  // the mask and so gets "\r\n".
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                nullptr, ERROR_FILE_NOT_FOUND, 0, text, 256, nullptr);
  EXPECT_EQ(std::u16string(text, length), u"The system cannot find the file specified. ");
  length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, text, 256,
                          nullptr);
  EXPECT_EQ(std::u16string(text, length), u"Access is denied.\r\n");
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, text, 256, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // Five units cannot hold the text for code 2, and the call must fail rather than return a
  // shortened message.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, text, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Win32ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Win32ErrorFromErrno(ENOSPC), ERROR_DISK_FULL);
  // EPROTO stands for an errno without a closer counterpart, which becomes the general failure
  // code.
  EXPECT_EQ(Win32ErrorFromErrno(EPROTO), ERROR_GEN_FAILURE);
}

}  // namespace

namespace {

TEST_F(FilesTest, OwnerOnlyDescriptorsGiveOwnerOnlyModes) {
  // The umask is process-wide and decides the ordinary modes, so it is fixed here: 0666 without
  // 022 gives 0644, and 0777 without 022 gives 0755.
  mode_t saved = umask(022);
  struct Case {
    const char16_t* descriptor;  // null: no security attributes
    mode_t file_mode;
    mode_t folder_mode;
  };
  // Only a protected list (D:P) whose entries all name the owner (OW) narrows the modes. The last
  // row has just a label in its S: part and no access list, so it changes nothing.
  const Case cases[] = {
      {nullptr, 0644, 0755},
      {u"D:P(A;;GA;;;OW)", 0600, 0700},
      {u"D:P(A;;GA;;;OW)(A;;FA;;;OW)", 0600, 0700},
      {u"D:(A;;GA;;;OW)", 0644, 0755},          // not protected: inherits the folder's
      {u"D:P(A;;GA;;;OW)(A;;GR;;;WD)", 0644, 0755},  // everyone may read
      {u"S:(ML;;;;;S-1-16-0)", 0644, 0755},
  };
  int index = 0;
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (c.descriptor != nullptr) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.descriptor, SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    }
    // In the first row the structure is still passed, holding a null descriptor.
    SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // A new name for each row, "case0" and "case0.d" first, because CREATE_NEW and
    // CreateDirectoryW both fail on a name that exists.
    std::string name = "case" + std::to_string(index++);
    HANDLE file = CreateFileW(Wide(name).c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    ASSERT_TRUE(CreateDirectoryW(Wide(name + ".d").c_str(), &security));
    struct stat status;
    ASSERT_EQ(stat((dir_ / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, c.file_mode) << name;
    ASSERT_EQ(stat((dir_ / (name + ".d")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, c.folder_mode) << name;
    LocalFree(descriptor);
  }
  umask(saved);
}

}  // namespace
