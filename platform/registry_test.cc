/*
 * Runs the registry calls against a real export file. Before each test the fixture writes the
 * sample text to a temporary file and points the environment variable at it; afterwards it removes
 * both. Because the file is read at each open, a test can change the variable and see the effect
 * at its next open.
 */
#include "platform/registry.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace {

// Blob is split over two lines to exercise continuation, and Broken has digits that are not
// hexadecimal, so it must not appear as a value. LogSource occurs under two keys with different
// numbers, which would expose values stored under the wrong key.
constexpr char kExport[] = R"(Windows Registry Editor Version 5.00

; the platform's settings
[HKEY_LOCAL_MACHINE\SOFTWARE\Vantora\Nimbra Games]
"LogSource"=dword:000005ee
"Blob"=hex(3):01,02,\
  03,04
"Plain"=hex:0a,0b
"Name"="a \"quoted\" \\ text"
"Wide"="é"
@="default"
"Broken"=dword:xyz

[HKEY_CURRENT_USER\Software\Other]
"LogSource"=dword:00000001
)";

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/registry_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the text is written through a separate stream.
    close(fd);
    path_ = path;
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before a key is opened.
    std::ofstream(path_) << kExport;
    setenv("TALLYHUB_REGISTRY_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TALLYHUB_REGISTRY_FILE");
    // Uses the saved path, since a test may have changed the variable meanwhile.
    std::remove(path_.c_str());
  }

  // The spelling differs in case from the heading, so each test using this also checks
  // case-insensitive paths. The caller closes the key.
  HKEY OpenGames() {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\VANTORA\\Nimbra Games", 0,
                            KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    return key;
  }

  std::string path_;
};

TEST_F(RegistryTest, ReadsEachValueKind) {
  struct Case {
    const char16_t* name;
    LSTATUS status;
    DWORD type;
    std::basic_string<BYTE> data;
  };
  // Numbers are expected lowest byte first, and strings include their two-byte terminator: é is
  // U+00E9, hence e9 00 00 00.
  const Case cases[] = {
      {u"LogSource", ERROR_SUCCESS, REG_DWORD, {0xee, 0x05, 0, 0}},
      {u"logsource", ERROR_SUCCESS, REG_DWORD, {0xee, 0x05, 0, 0}},
      {u"Blob", ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4}},
      {u"Plain", ERROR_SUCCESS, REG_BINARY, {0x0a, 0x0b}},
      {u"Wide", ERROR_SUCCESS, REG_SZ, {0xe9, 0, 0, 0}},
      {nullptr, ERROR_SUCCESS, REG_SZ, {'d', 0, 'e', 0, 'f', 0, 'a', 0, 'u', 0, 'l', 0, 't', 0, 0, 0}},
      {u"Broken", ERROR_FILE_NOT_FOUND, 99, {}},
      {u"Missing", ERROR_FILE_NOT_FOUND, 99, {}},
  };
  HKEY key = OpenGames();
  for (const Case& c : cases) {
    // The trace shows four characters, so each non-null name in the table must have at least that
    // many.
    SCOPED_TRACE(c.name == nullptr ? "default" : std::string(c.name, c.name + 4));
    BYTE data[64] = {};
    DWORD size = sizeof(data);
    // 99 is a marker: a failed lookup must leave the caller's type untouched.
    DWORD type = 99;
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, data, &size), c.status);
    EXPECT_EQ(type, c.type);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(std::basic_string<BYTE>(data, size), c.data);
    }
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EscapedStringsAndShortBuffers) {
  HKEY key = OpenGames();
  std::u16string expected = u"a \"quoted\" \\ text";
  DWORD type = 0;
  DWORD size = 4;
  BYTE small[4] = {9, 9, 9, 9};
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, small, &size), ERROR_MORE_DATA);
  // The text has 17 UTF-16 units; with the terminator that makes 18 units, or 36 bytes, far above
  // the 4 offered.
  EXPECT_EQ(size, (expected.size() + 1) * 2);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(small[0], 9) << "nothing is copied into a short buffer";

  // The usual two-step read: ask for the size with null data, then allocate and read again.
  DWORD needed = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, nullptr, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, size);
  std::u16string text(needed / 2, u'?');
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                             &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(text, expected + u'\0');
  RegCloseKey(key);
}

TEST_F(RegistryTest, OpeningKeys) {
  struct Case {
    HKEY root;
    const char16_t* path;
    LSTATUS status;
  };
  // Vant is a prefix of Vantora but not a whole path component, so it must not match. The last row
  // passes a handle that is neither predefined nor open.
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantora\\Nimbra Games", ERROR_SUCCESS},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantora", ERROR_SUCCESS},  // a parent of a listed key
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vant", ERROR_FILE_NOT_FOUND},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", ERROR_FILE_NOT_FOUND},
      {HKEY_CURRENT_USER, u"software\\other", ERROR_SUCCESS},
      {HKEY_LOCAL_MACHINE, nullptr, ERROR_SUCCESS},
      {reinterpret_cast<HKEY>(0x1234), u"SOFTWARE", ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(c.root, c.path, 0, KEY_READ, &key), c.status);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
  }

  // This key exists only as a parent in the file, yet its handle must serve as the base for a
  // relative path.
  HKEY vantora = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantora", 0, KEY_READ, &vantora), ERROR_SUCCESS);
  HKEY games = nullptr;
  ASSERT_EQ(RegOpenKeyExW(vantora, u"Nimbra Games", 0, KEY_READ, &games), ERROR_SUCCESS);
  DWORD value = 0;
  DWORD size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(games, u"LogSource", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  // 0x5ee is 1518.
  EXPECT_EQ(value, 1518u);
  EXPECT_EQ(RegCloseKey(games), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(games), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(vantora), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, NoFileMeansNoKeys) {
  // One round unsets the variable and the other names a file that does not exist; both must look
  // like a missing key.
  for (const char* file : {"", "/nonexistent/registry.reg"}) {
    if (*file == '\0') {
      unsetenv("TALLYHUB_REGISTRY_FILE");
    } else {
      setenv("TALLYHUB_REGISTRY_FILE", file, 1);
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantora\\Nimbra Games", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
