#include "platform/registry.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/utf16_linux.h"
#include "tests/support/bounded_child.h"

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

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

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

// The same export as the registry editor writes it (UTF-16LE after a
// byte-order mark, CR LF), and as UTF-8 with a byte-order mark, reads as the
// plain one does; a surrogate pair split between two reads of the file stays
// whole.
TEST_F(RegistryTest, ReadsTheRegistryEditorsUtf16ExportAndByteOrderMarks) {
  std::string export_text = kExport;
  // A comment that puts the next value's surrogate pair across the file's
  // first 64 KiB, where one read of it ends.
  const std::string before = "Windows Registry Editor Version 5.00\r\n;";
  const std::string value_start = "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantora\\Nimbra Games]\r\n\"Face\"=\"";
  size_t units_before_pair = (65536 - 2) / 2 - 1;  // the high surrogate ends the first 64 KiB
  std::string filler(units_before_pair - before.size() - value_start.size(), 'x');
  std::u16string wide = platform_internal::Utf8ToUtf16(before + filler + value_start) + u"\U0001F600\"\r\n";
  for (char c : WithCrLf(kExport)) wide.push_back(static_cast<unsigned char>(c));
  std::string utf16 = "\xFF\xFE";
  for (char16_t unit : wide) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  ASSERT_EQ(utf16.substr(65534, 2), "\x3D\xD8") << "the high surrogate ends the first read";

  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"UTF-16LE", utf16},
                                    {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + export_text}}) {
    SCOPED_TRACE(name);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    HKEY key = OpenGames();
    DWORD value = 0;
    DWORD size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"LogSource", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 1518u);
    BYTE data[64] = {};
    size = sizeof(data);
    EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::basic_string<BYTE>(data, size), (std::basic_string<BYTE>{1, 2, 3, 4}));
    if (name == "UTF-16LE") {
      std::u16string face(4, u'?');
      size = 8;
      EXPECT_EQ(RegQueryValueExW(key, u"Face", nullptr, nullptr, reinterpret_cast<BYTE*>(face.data()),
                                 &size),
                ERROR_SUCCESS);
      EXPECT_EQ(face, std::u16string(u"\U0001F600") + u'\0' + u'?');
    }
    RegCloseKey(key);
  }
}

// A file that cannot be used, or that lists no key, says which and why, and no
// key is found; nothing waits and nothing reads without end.
TEST_F(RegistryTest, AnUnusableFileIsLoggedWithItsReason) {
  char folder[] = "/tmp/registry_test_kindsXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/fifo.reg";
  const std::string long_line = std::string(folder) + "/long.reg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(long_line) << "Windows Registry Editor Version 5.00\n; " << std::string(1 << 21, 'x');
  const std::string empty = std::string(folder) + "/empty.reg";
  std::ofstream{empty};
  const struct {
    std::string path;
    LSTATUS status;
    std::string reason;  // empty: the file is read, and holds no key
  } kCases[] = {
      {fifo, ERROR_REGISTRY_IO_FAILED, "Is a FIFO, not a regular file"},
      {"/dev/zero", ERROR_REGISTRY_IO_FAILED, "Is a character device, not a regular file"},
      {folder, ERROR_REGISTRY_IO_FAILED, "Is a directory"},
      {long_line, ERROR_REGISTRY_IO_FAILED, "A line is longer than 1048576 bytes"},
      {"/nonexistent/registry.reg", ERROR_FILE_NOT_FOUND, "No such file or directory"},
      {empty, ERROR_FILE_NOT_FOUND, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    setenv("TALLYHUB_REGISTRY_FILE", c.path.c_str(), 1);
    std::string outcome = test_support::RunBounded([] {
      HKEY key = nullptr;
      return "\n" + std::to_string(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                                 u"SOFTWARE\\Vantora\\Nimbra Games", 0, KEY_READ, &key)) +
             "\n";
    });
    EXPECT_THAT(outcome, testing::HasSubstr(
                             c.reason.empty()
                                 ? "The registry file " + c.path +
                                       " lists no key; no registry key is found.\n"
                                 : "Cannot read the registry file " + c.path + " (" + c.reason +
                                       "); no registry key is found.\n"));
    EXPECT_THAT(outcome, testing::EndsWith("\n" + std::to_string(c.status) + "\n"));
  }
  unlink(fifo.c_str());
  unlink(long_line.c_str());
  unlink(empty.c_str());
  rmdir(folder);
}

}  // namespace
