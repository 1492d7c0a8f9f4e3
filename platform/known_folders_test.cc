/*
 * Checks the folder lookups against environment variables that the tests set themselves, and the
 * creation of directory trees inside a temporary folder. The environment belongs to the whole
 * process, so the fixture saves the three variables before a test body runs and puts them back
 * afterwards. A last test covers the allocator that the returned paths come from.
 */
#include "platform/known_folders.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/com_memory.h"
#include "platform/error_text.h"

namespace {

namespace fs = std::filesystem;

// Widens byte by byte, which is correct for ASCII paths only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class KnownFoldersTest : public testing::Test {
 protected:
  KnownFoldersTest() {
    std::string pattern = (fs::temp_directory_path() / "known_folders.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : {"LOCALAPPDATA", "HOME", "TMPDIR"}) {
      const char* value = getenv(name);
      // An unset variable is saved as an empty string, which the destructor takes as the sign to
      // unset it again.
      saved_.emplace_back(name, value == nullptr ? std::string() : std::string(value));
    }
  }
  ~KnownFoldersTest() override {
    for (const auto& [name, value] : saved_) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    fs::remove_all(dir_);
  }

  // The known folder's path, or the failure code.
  static std::pair<HRESULT, std::u16string> LocalAppData() {
    // Starts as a non-null junk pointer, so u"(null)" can only come back if the call itself stored
    // null on failure.
    PWSTR path = reinterpret_cast<PWSTR>(1);
    HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
    // The text is copied before the block is freed; the pair returned must not refer to it.
    std::u16string text = path == nullptr ? u"(null)" : path;
    CoTaskMemFree(path);
    return {result, text};
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(KnownFoldersTest, LocalAppDataComesFromTheEnvironment) {
  setenv("LOCALAPPDATA", "/data/local", 1);
  setenv("HOME", "/home/player", 1);
  EXPECT_EQ(LocalAppData(), std::make_pair(S_OK, std::u16string(u"/data/local")));
  // A relative value is passed over as if unset, so HOME decides.
  setenv("LOCALAPPDATA", "relative/path", 1);
  EXPECT_EQ(LocalAppData(), std::make_pair(S_OK, std::u16string(u"/home/player/.local/share")));
  unsetenv("LOCALAPPDATA");
  unsetenv("HOME");
  // 0x80070002 is the HRESULT form of Win32 error 2, ERROR_FILE_NOT_FOUND: facility 7 in the upper
  // half, the code in the lower.
  EXPECT_EQ(LocalAppData(), std::make_pair(static_cast<HRESULT>(0x80070002), std::u16string(u"(null)")));
  PWSTR path = nullptr;
  GUID other = FOLDERID_LocalAppData;
  // One changed bit is enough to make a different folder id.
  other.Data1 ^= 1;
  EXPECT_EQ(SHGetKnownFolderPath(other, 0, nullptr, &path), E_INVALIDARG);
  EXPECT_EQ(path, nullptr);
}

TEST_F(KnownFoldersTest, TempPathEndsInASeparatorAndReportsTheRoomItNeeds) {
  setenv("TMPDIR", "/scratch/t", 1);
  WCHAR buffer[32];
  // "/scratch/t" has 10 units and the added separator makes 11; the NUL is not counted on success.
  EXPECT_EQ(GetTempPathW(32, buffer), 11u);
  EXPECT_EQ(std::u16string(buffer), u"/scratch/t/");
  EXPECT_EQ(GetTempPathW(11, buffer), 12u) << "room for the NUL too";
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTempPathW(32, buffer), 5u);
  EXPECT_EQ(std::u16string(buffer), u"/tmp/");
}

TEST_F(KnownFoldersTest, DirectoryTreesAreMadeWithTheirParents) {
  // The doubled and the trailing separator check that empty path components are skipped rather
  // than treated as folders.
  std::u16string deep = Wide((dir_ / "a").string() + "//b/c/");
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative/x", nullptr), ERROR_BAD_PATHNAME);
  std::ofstream(dir_ / "file") << "x";
  // A regular file stands where a parent folder is needed, so the walk stops at "file" and never
  // reaches "sub".
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, Wide((dir_ / "file" / "sub").string()).c_str(), nullptr),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(ComMemoryTest, ZeroSizedBlocksAreRealBlocks) {
  void* block = CoTaskMemAlloc(0);
  EXPECT_NE(block, nullptr);
  // Released with plain free on purpose, to hold the allocator to blocks that C code can free.
  free(block);  // the task allocator is the C heap
  CoTaskMemFree(nullptr);
}

}  // namespace
