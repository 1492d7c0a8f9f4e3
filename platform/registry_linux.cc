/*
 * Serves registry reads from a text file that is parsed afresh on each open. Opening builds a
 * lower-cased full path, looks it up in the parsed contents and moves that key's values into a
 * heap-allocated OpenKey, whose address becomes the handle. Queries answer from this snapshot
 * until RegCloseKey deletes it. One mutex guards the set of open keys, and a handle must be found
 * in that set before it is dereferenced.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/utf16_linux.h"

namespace {

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Values of one key, by lower-cased name ("" is the default value "@").
using KeyValues = std::map<std::u16string, RegistryValue>;

// Every key of the file, by lower-cased full path ("hkey_local_machine\...").
using RegistryContents = std::map<std::u16string, KeyValues>;

// The object behind a handle. It belongs to the set of open keys from a successful open until
// RegCloseKey deletes it.
struct OpenKey {
  std::u16string path;  // lower-cased full path
  KeyValues values;
};

std::mutex open_keys_mutex;
// The set is allocated once and never freed, so it stays usable while static objects are destroyed
// at exit. Callers must hold open_keys_mutex.
std::set<OpenKey*>& OpenKeys() {
  static auto* keys = new std::set<OpenKey*>();
  return *keys;
}

// Folds A to Z and leaves other code units unchanged. Names from the file and from callers pass
// through the same folding, so map lookups agree.
char16_t LowerCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

std::u16string LowerCase(std::u16string text) {
  for (char16_t& c : text) c = LowerCase(c);
  return text;
}

std::u16string WideOrEmpty(LPCWSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// Names are in lower case because they begin paths compared with lower-cased headings. Null means
// the handle must be looked up among the open keys.
const char16_t* RootName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return u"hkey_classes_root";
  if (key == HKEY_CURRENT_USER) return u"hkey_current_user";
  if (key == HKEY_LOCAL_MACHINE) return u"hkey_local_machine";
  if (key == HKEY_USERS) return u"hkey_users";
  if (key == HKEY_CURRENT_CONFIG) return u"hkey_current_config";
  return nullptr;
}

// Reads a quoted string starting at text[*at] == '"'; advances past the
// closing quote. Returns false when it is not closed.
bool ReadQuoted(std::string_view text, size_t* at, std::string* out) {
  for (size_t i = *at + 1; i < text.size(); ++i) {
    // A backslash takes the next character literally, so an escaped quote does not end the string.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out->push_back(text[++i]);
    } else if (text[i] == '"') {
      *at = i + 1;
      return true;
    } else {
      out->push_back(text[i]);
    }
  }
  return false;
}

bool ParseHexBytes(std::string_view text, std::vector<BYTE>* out) {
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') continue;
    digits.push_back(c);
  }
  // Separators are gone by now, so 01,02 has become 0102 and splits into the bytes 1 and 2. Empty
  // text passes and gives a value without data.
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    long byte = std::strtol(pair.c_str(), &end, 16);
    // strtol must have consumed both characters; for 0g it stops after one and the value is
    // rejected.
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<BYTE>(byte));
  }
  return true;
}

// The prefix selects the type. On false, `value` may already be partly filled, so the caller must
// discard it.
bool ParseData(std::string_view text, RegistryValue* value) {
  if (!text.empty() && text[0] == '"') {
    std::string utf8;
    size_t at = 0;
    if (!ReadQuoted(text, &at, &utf8)) return false;
    std::u16string wide = platform_internal::Utf8ToUtf16(utf8);
    // The terminator is added before the size is taken, so it counts as data: "ab" becomes three
    // units, six bytes.
    wide.push_back(u'\0');
    value->type = REG_SZ;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(wide.data());
    value->data.assign(bytes, bytes + wide.size() * sizeof(char16_t));
    return true;
  }
  if (text.substr(0, 6) == "dword:") {
    std::string digits(text.substr(6));
    char* end = nullptr;
    unsigned long number = std::strtoul(digits.c_str(), &end, 16);
    // Eight hex digits are the most that fit in 32 bits, and the end check rejects trailing text.
    if (digits.empty() || digits.size() > 8 || *end != '\0') return false;
    value->type = REG_DWORD;
    // Bytes are stored lowest first: 000005ee becomes ee 05 00 00.
    for (int shift = 0; shift < 32; shift += 8) value->data.push_back(static_cast<BYTE>(number >> shift));
    return true;
  }
  if (text.substr(0, 4) == "hex:") {
    value->type = REG_BINARY;
    return ParseHexBytes(text.substr(4), &value->data);
  }
  if (text.substr(0, 4) == "hex(") {
    size_t close = text.find("):");
    if (close == std::string_view::npos) return false;
    std::string digits(text.substr(4, close - 4));
    char* end = nullptr;
    // The type number is hexadecimal, so hex(b) gives 11, REG_QWORD.
    value->type = static_cast<DWORD>(std::strtoul(digits.c_str(), &end, 16));
    if (digits.empty() || *end != '\0') return false;
    return ParseHexBytes(text.substr(close + 2), &value->data);
  }
  return false;
}

// Parses one `"name"=data` or `@=data` line into `values`; ignores it when
// malformed, as the registry editor skips lines it cannot import.
void ParseValueLine(std::string_view line, KeyValues* values) {
  std::string name;
  size_t at = 0;
  // The line must not be empty. For @ the name stays empty, which is also what a null or empty
  // name becomes in a query.
  if (line[0] == '@') {
    at = 1;
  } else if (!ReadQuoted(line, &at, &name)) {
    return;
  }
  if (at >= line.size() || line[at] != '=') return;
  // Parsing into a local value means a malformed line leaves an earlier value of the same name
  // intact, while a well-formed duplicate replaces it.
  RegistryValue value;
  if (!ParseData(line.substr(at + 1), &value)) return;
  (*values)[LowerCase(platform_internal::Utf8ToUtf16(name))] = std::move(value);
}

std::string_view Trim(std::string_view text) {
  // Including \r lets files with Windows line endings parse like others.
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

RegistryContents LoadRegistry() {
  RegistryContents contents;
  const char* path = std::getenv("TALLYHUB_REGISTRY_FILE");
  if (path == nullptr || *path == '\0') return contents;
  // If the file cannot be opened, the first getline fails and the contents stay empty, so no
  // separate error is reported.
  std::ifstream in(path);
  std::string raw;
  // Points into `contents`; map nodes do not move, so it stays valid as later headings are
  // inserted.
  KeyValues* current = nullptr;
  std::string line;
  while (std::getline(in, raw)) {
    // Appends rather than assigns, because `line` may hold the start of a continued value:
    // hex(3):01,02, followed by 03,04 is parsed as one list.
    line += std::string(Trim(raw));
    // Long hex data continues on the next line after a trailing backslash.
    if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      line.pop_back();
      continue;
    }
    std::string_view text = line;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      // A heading creates its entry even if no values follow, so an empty key exists. A repeated
      // heading adds to the same entry.
      current = &contents[LowerCase(platform_internal::Utf8ToUtf16(text.substr(1, text.size() - 2)))];
    } else if (current != nullptr && !text.empty() && (text[0] == '"' || text[0] == '@')) {
      ParseValueLine(text, current);
    }
    line.clear();
  }
  return contents;
}

// A key exists when the file names it or any key below it.
bool KeyExists(const RegistryContents& contents, const std::u16string& path) {
  auto it = contents.lower_bound(path);
  if (it == contents.end()) return false;
  if (it->first == path) return true;
  return it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
         it->first[path.size()] == u'\\';
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string path;
  if (const char16_t* root = RootName(key)) {
    path = root;
  } else {
    // This lock ends with the else block. The mutex is not recursive, so it must be free before
    // the later lock that registers the new handle.
    std::lock_guard<std::mutex> lock(open_keys_mutex);
    auto* open = reinterpret_cast<OpenKey*>(key);
    if (OpenKeys().count(open) == 0) return ERROR_INVALID_HANDLE;
    path = open->path;
  }
  std::u16string relative = LowerCase(WideOrEmpty(sub_key));
  while (!relative.empty() && relative.back() == u'\\') relative.pop_back();
  if (!relative.empty()) path += u"\\" + relative;

  RegistryContents contents = LoadRegistry();
  bool is_root = RootName(key) != nullptr && relative.empty();
  // A predefined root opens even when the file is absent or never mentions it.
  if (!is_root && !KeyExists(contents, path)) return ERROR_FILE_NOT_FOUND;
  auto opened = std::make_unique<OpenKey>();
  opened->path = path;
  // A key known only as the parent of another has no entry of its own and opens without values.
  // Moving is possible because `contents` is local to this call.
  if (auto it = contents.find(path); it != contents.end()) opened->values = std::move(it->second);
  std::lock_guard<std::mutex> lock(open_keys_mutex);
  // The pointer is released only after the insertion, so if that throws, `opened` still frees the
  // key.
  OpenKeys().insert(opened.get());
  *result = reinterpret_cast<HKEY>(opened.release());
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD data_size) {
  if (reserved != nullptr || (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Held through the final copy, so a concurrent RegCloseKey cannot delete the key while its
  // values are being read.
  std::lock_guard<std::mutex> lock(open_keys_mutex);
  auto* open = reinterpret_cast<OpenKey*>(key);
  if (OpenKeys().count(open) == 0) return ERROR_INVALID_HANDLE;
  auto it = open->values.find(LowerCase(WideOrEmpty(value_name)));
  if (it == open->values.end()) return ERROR_FILE_NOT_FOUND;
  const RegistryValue& value = it->second;
  // Type and size are stored before the length check, so a caller that gets ERROR_MORE_DATA still
  // learns what buffer it needs.
  if (type != nullptr) *type = value.type;
  if (data_size == nullptr) return ERROR_SUCCESS;
  // Saves the caller's capacity before the same variable is overwritten with the value's size.
  DWORD available = *data_size;
  *data_size = static_cast<DWORD>(value.data.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (value.data.size() > available) return ERROR_MORE_DATA;
  // An empty vector may return a null pointer, which memcpy must not receive even for zero bytes.
  if (!value.data.empty()) std::memcpy(data, value.data.data(), value.data.size());
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  std::lock_guard<std::mutex> lock(open_keys_mutex);
  auto* open = reinterpret_cast<OpenKey*>(key);
  // Erasing first makes a second close of the same handle fail here instead of deleting twice.
  // Predefined roots are never in the set, so they fail too.
  if (OpenKeys().erase(open) == 0) return ERROR_INVALID_HANDLE;
  delete open;
  return ERROR_SUCCESS;
}
