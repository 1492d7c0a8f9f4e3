/*
 * Runs the folder functions against the real process environment and a scratch directory on disk.
 * The tests change variables freely, because the fixture records them before each test and puts
 * them back afterwards. Expected temporary paths are built from the effective user id, so they
 * hold for whichever user runs the tests.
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

// Widens byte by byte, which is right for ASCII text only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class KnownFoldersTest : public testing::Test {
 protected:
  KnownFoldersTest() {
    // The temporary directory is looked up before a test changes TMPDIR. mkdtemp replaces the X's
    // in place, so `dir_` is taken from `pattern` after the call.
    std::string pattern = (fs::temp_directory_path() / "known_folders.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name :
         {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value == nullptr ? std::string() : std::string(value));
    }
  }
  ~KnownFoldersTest() override {
    for (const auto& [name, value] : saved_) {
      // An empty saved value stands for a variable that was not set, so it is removed rather than
      // set to "".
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
    // Starts as a non-null junk pointer, so a failure has to store null itself to come out as
    // "(null)".
    PWSTR path = reinterpret_cast<PWSTR>(1);
    HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
    std::u16string text = path == nullptr ? u"(null)" : path;
    CoTaskMemFree(path);
    return {result, text};
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(KnownFoldersTest, LocalAppDataComesFromTheEnvironment) {
  // LOCALAPPDATA, else XDG_DATA_HOME, else $HOME/.local/share; only absolute
  // paths count. An empty value unsets the variable.
  const struct {
    const char* local_app_data;
    const char* xdg_data_home;
    const char* home;
    // 0x80070002 in the last row is HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): the low 16 bits hold
    // the error code 2.
    HRESULT result;
    std::u16string path;
  } kCases[] = {
      {"/data/local", "/data/xdg", "/home/player", S_OK, u"/data/local"},
      {"relative/path", "/data/xdg", "/home/player", S_OK, u"/data/xdg"},
      {"", "/data/xdg", "/home/player", S_OK, u"/data/xdg"},
      {"", "relative/xdg", "/home/player", S_OK, u"/home/player/.local/share"},
      {"", "", "/home/player", S_OK, u"/home/player/.local/share"},
      {"", "", "", static_cast<HRESULT>(0x80070002), u"(null)"},
  };
  for (const auto& c : kCases) {
    // Each row sets or unsets all three variables, so nothing carries over from the row before.
    for (const auto& [name, value] : {std::pair{"LOCALAPPDATA", c.local_app_data},
                                      std::pair{"XDG_DATA_HOME", c.xdg_data_home},
                                      std::pair{"HOME", c.home}}) {
      if (*value == '\0') {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    EXPECT_EQ(LocalAppData(), std::make_pair(c.result, c.path))
        << c.local_app_data << " " << c.xdg_data_home << " " << c.home;
  }
  PWSTR path = nullptr;
  GUID other = FOLDERID_LocalAppData;
  other.Data1 ^= 1;
  EXPECT_EQ(SHGetKnownFolderPath(other, 0, nullptr, &path), E_INVALIDARG);
  EXPECT_EQ(path, nullptr);
}

TEST_F(KnownFoldersTest, TempPathIsAFolderOfTheUsersOwnAndReportsTheRoomItNeeds) {
  const std::string own = "platform-temp-" + std::to_string(geteuid()) + "/";
  // This variable wins over TMPDIR, so it has to go before the shared folder can be tested.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", "/scratch/t", 1);
  // Ample room: with a ten-digit user id the longest path here is 11 + 14 + 10 + 1 = 36 units,
  // plus the NUL.
  WCHAR buffer[64];
  std::u16string expected = Wide("/scratch/t/" + own);
  EXPECT_EQ(GetTempPathW(64, buffer), expected.size());
  EXPECT_EQ(std::u16string(buffer), expected);
  // One unit short: the text alone would fit, but not its NUL.
  EXPECT_EQ(GetTempPathW(static_cast<DWORD>(expected.size()), buffer), expected.size() + 1)
      << "room for the NUL too";
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTempPathW(64, buffer), 5 + own.size());
  EXPECT_EQ(std::u16string(buffer), Wide("/tmp/" + own));
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(GetTempPathW(64, buffer), 12u);
  EXPECT_EQ(std::u16string(buffer), u"/run/user/7/");
}

TEST_F(KnownFoldersTest, DirectoryTreesAreMadeWithTheirParents) {
  // Joined as a string to keep the doubled and the trailing separator, which the loop over
  // prefixes has to skip.
  std::u16string deep = Wide((dir_ / "a").string() + "//b/c/");
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative/x", nullptr), ERROR_BAD_PATHNAME);
  std::ofstream(dir_ / "file") << "x";
  // The parent is a regular file: mkdir of it gives EEXIST, stat shows no folder, and the
  // resulting ENOTDIR maps to ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, Wide((dir_ / "file" / "sub").string()).c_str(), nullptr),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(ComMemoryTest, ZeroSizedBlocksAreRealBlocks) {
  // C lets malloc(0) return null, which a caller such as SHGetKnownFolderPath would take for lack
  // of memory.
  void* block = CoTaskMemAlloc(0);
  EXPECT_NE(block, nullptr);
  free(block);  // the task allocator is the C heap
  CoTaskMemFree(nullptr);
}

}  // namespace
