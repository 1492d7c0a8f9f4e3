// Feeds arbitrary text to the registry stand-in as its export file, as UTF-8
// and as the registry editor writes it (UTF-16LE after a byte-order mark),
// and checks that both read the same: whether the key opens, and each value's
// type and data. A comment line before the text puts the text's start at a
// varying place just before the end of the file's first read, so that units
// and surrogate pairs are cut between two reads.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf16_linux.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Whether `text` is well-formed UTF-8 that round-trips through UTF-16.
bool WellFormed(const std::string& text) {
  std::u16string wide = platform_internal::Utf8ToUtf16(text);
  std::string back;
  return platform_internal::Utf16ToUtf8(wide, /*replace=*/false, &back) && back == text;
}

struct Reading {
  LSTATUS opened = 0;
  std::vector<std::pair<LSTATUS, std::basic_string<BYTE>>> values;
  bool operator==(const Reading& other) const {
    return opened == other.opened && values == other.values;
  }
};

Reading Read(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  Reading reading;
  HKEY key = nullptr;
  reading.opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantora\\Nimbra Games", 0,
                                 KEY_READ | KEY_WOW64_64KEY, &key);
  if (reading.opened != ERROR_SUCCESS) return reading;
  for (const char16_t* name : {u"LogSource", u"", u"a", u"Blob", u"\U0001F600"}) {
    BYTE data[4096];
    DWORD size = sizeof(data);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    std::basic_string<BYTE> seen(1, static_cast<BYTE>(type));
    if (status == ERROR_SUCCESS) seen.append(data, size);
    reading.values.emplace_back(status, seen);
  }
  RegCloseKey(key);
  return reading;
}

std::string Utf16LeWithMark(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : platform_internal::Utf8ToUtf16(text)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The file the registry stand-in reads, removed when the run ends.
struct ScratchFile {
  std::string path;
  ~ScratchFile() { unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile scratch = [] {
    char pattern[] = "/tmp/registry_fuzzer_XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    setenv("TALLYHUB_REGISTRY_FILE", pattern, 1);
    return ScratchFile{pattern};
  }();
  const std::string& path = scratch.path;
  std::string text(reinterpret_cast<const char*>(data), size);
  // As it is: no crash, nothing unbounded.
  Read(path, text);
  if (!WellFormed(text) || text.rfind("\xEF\xBB\xBF", 0) == 0) return 0;
  // A comment line of 32759 units less a shift of up to 31, after the 2-byte
  // mark: in UTF-16 the text starts 16 to 78 bytes before the 64 KiB end of
  // the first read.
  size_t shift = size == 0 ? 0 : data[0] % 32;
  std::string comment = ";" + std::string(32756 - shift, 'x') + "\r\n";
  Require(Read(path, comment + text) == Read(path, Utf16LeWithMark(comment + text)));
  return 0;
}
