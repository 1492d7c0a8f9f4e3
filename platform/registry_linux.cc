#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/diagnostics.h"
#include "platform/named_files.h"
#include "platform/utf16_linux.h"

namespace {

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Values of one key, by lower-cased name ("" is the default value "@").
using KeyValues = std::map<std::u16string, RegistryValue>;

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

// Whether a value line goes on on the next line: the registry editor wraps
// long hex data after a trailing backslash.
bool ContinuesOnNextLine(std::string_view value_line) {
  return !value_line.empty() && value_line.back() == '\\' &&
         value_line.find("=hex") != std::string_view::npos;
}

// Bounds far above any registry export: the registry editor wraps its lines
// at 80 characters, and the key this library reads holds one number.
constexpr size_t kMaxLineBytes = 1024 * 1024;
constexpr size_t kMaxKeyBytes = 64 * 1024 * 1024;  // a key's value lines, continuations included

// The export's bytes as UTF-8 text: UTF-16LE after the byte-order mark
// FF FE (what the registry editor writes), else UTF-8, whose own byte-order
// mark is dropped. Bytes arrive in pieces; a piece may end inside a unit.
class ExportDecoder {
 public:
  // Appends the text of `bytes` to `*text`.
  void Feed(std::string_view bytes, std::string* text) {
    if (encoding_ != Encoding::kUnknown) {
      Decode(bytes, text);
      return;
    }
    head_.append(bytes);
    if (DecideEncoding(/*at_end=*/false)) DecodeHead(text);
  }
  // The end of the bytes: a short head still undecided is UTF-8, and a unit
  // left unfinished becomes U+FFFD.
  void Finish(std::string* text) {
    if (encoding_ == Encoding::kUnknown) {
      DecideEncoding(/*at_end=*/true);
      DecodeHead(text);
    }
    if (!odd_byte_.empty() || !pending_.empty()) text->append("\xEF\xBF\xBD");
  }

 private:
  enum class Encoding { kUnknown, kUtf8, kUtf16Le };

  bool DecideEncoding(bool at_end) {
    constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    std::string_view head = head_;
    if (head.substr(0, kUtf16LeMark.size()) == kUtf16LeMark) {
      encoding_ = Encoding::kUtf16Le;
      mark_size_ = kUtf16LeMark.size();
    } else if (head.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
      encoding_ = Encoding::kUtf8;
      mark_size_ = kUtf8Mark.size();
    } else if (at_end || head.size() >= kUtf8Mark.size() ||
               (kUtf8Mark.substr(0, head.size()) != head &&
                kUtf16LeMark.substr(0, head.size()) != head)) {
      encoding_ = Encoding::kUtf8;
    }
    return encoding_ != Encoding::kUnknown;
  }

  void DecodeHead(std::string* text) {
    Decode(std::string_view(head_).substr(mark_size_), text);
    head_.clear();
  }

  void Decode(std::string_view bytes, std::string* text) {
    if (encoding_ == Encoding::kUtf8) {
      text->append(bytes);
      return;
    }
    std::u16string units = std::move(pending_);
    pending_.clear();
    if (!odd_byte_.empty() && !bytes.empty()) {
      units.push_back(Unit(odd_byte_[0], bytes[0]));
      odd_byte_.clear();
      bytes.remove_prefix(1);
    }
    for (; bytes.size() >= 2; bytes.remove_prefix(2)) units.push_back(Unit(bytes[0], bytes[1]));
    odd_byte_.assign(bytes);
    // A high surrogate waits for its pair in the next piece.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      pending_.push_back(units.back());
      units.pop_back();
    }
    platform_internal::Utf16ToUtf8(units, /*replace=*/true, text);
  }

  static char16_t Unit(char low, char high) {
    return static_cast<char16_t>(static_cast<unsigned char>(low) |
                                 static_cast<unsigned char>(high) << 8);
  }

  Encoding encoding_ = Encoding::kUnknown;
  std::string head_;  // the first bytes, while the encoding is unknown
  size_t mark_size_ = 0;
  std::string odd_byte_;    // the first byte of a unit whose second is to come
  std::u16string pending_;  // a high surrogate whose pair is to come
};

// What the export says of one key: whether it or a key below it is listed,
// and its values.
struct KeyScan {
  bool exists = false;
  KeyValues values;
  bool any_key = false;  // the file lists a key at all
};

// Takes an export's lines and keeps only what it says of one key.
class KeyScanner {
 public:
  explicit KeyScanner(std::u16string path) : path_(std::move(path)) {}

  // One line of the export; false when the key's values grow past their
  // bound.
  bool Line(std::string_view raw) {
    std::string_view text = Trim(raw);
    if (continuing_) {
      // Long hex data continues on the next line after a trailing backslash.
      if (!in_key_) {
        continuing_ = !text.empty() && text.back() == '\\';
        return true;
      }
      value_line_.append(text);
      return TakeValueLineUnlessContinued();
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      std::u16string key =
          LowerCase(platform_internal::Utf8ToUtf16(text.substr(1, text.size() - 2)));
      scan_.any_key = true;
      in_key_ = key == path_;
      bool below = key.size() > path_.size() && key.compare(0, path_.size(), path_) == 0 &&
                   key[path_.size()] == u'\\';
      scan_.exists = scan_.exists || in_key_ || below;
      return true;
    }
    if (text.empty() || (text[0] != '"' && text[0] != '@')) return true;
    if (!in_key_) {
      continuing_ = ContinuesOnNextLine(text);
      return true;
    }
    value_line_.assign(text);
    return TakeValueLineUnlessContinued();
  }

  KeyScan TakeScan() { return std::move(scan_); }

 private:
  bool TakeValueLineUnlessContinued() {
    continuing_ = ContinuesOnNextLine(value_line_);
    if (continuing_) {
      value_line_.pop_back();
    } else {
      kept_bytes_ += value_line_.size();
      ParseValueLine(value_line_, &scan_.values);
      value_line_.clear();
    }
    return kept_bytes_ + value_line_.size() <= kMaxKeyBytes;
  }

  const std::u16string path_;
  KeyScan scan_;
  bool in_key_ = false;
  bool continuing_ = false;
  std::string value_line_;  // a value line of the key with its continuations so far
  size_t kept_bytes_ = 0;
};

// The key `path` (lower-cased, from its root) as the export `file` lists it,
// read line by line: a regular file of any size costs the memory of one line
// and of the key's own values.
absl::StatusOr<KeyScan> ScanExport(const std::string& file, const std::u16string& path) {
  KeyScanner scanner(path);
  bool too_much = false;
  auto line = [&](std::string_view text) {
    too_much = !scanner.Line(text);
    return !too_much;
  };
  named_files::LineSplitter splitter(kMaxLineBytes);
  ExportDecoder decoder;
  std::string text;
  absl::Status read = named_files::ReadRegularFileInPieces(file, [&](std::string_view bytes) {
    text.clear();
    decoder.Feed(bytes, &text);
    return splitter.Feed(text, line);
  });
  if (read.ok()) {
    text.clear();
    decoder.Finish(&text);
    splitter.Feed(text, line);
    read = splitter.Finish(line);
  }
  if (read.ok() && too_much) {
    read = absl::OutOfRangeError("The key's values hold more than " +
                                 std::to_string(kMaxKeyBytes) + " bytes");
  }
  if (!read.ok()) return read;
  return scanner.TakeScan();
}

// What the registry file says of the key `path`: ERROR_SUCCESS and what it
// lists; ERROR_FILE_NOT_FOUND when there is no file (the variable unset, or a
// missing file, which is logged); ERROR_REGISTRY_IO_FAILED for a file that
// cannot be read (logged with the reason).
LSTATUS LoadKey(const std::u16string& path, KeyScan* scan) {
  const char* file = std::getenv("TALLYHUB_REGISTRY_FILE");
  if (file == nullptr || *file == '\0') return ERROR_FILE_NOT_FOUND;
  absl::StatusOr<KeyScan> scanned = ScanExport(file, path);
  if (scanned.ok()) {
    // An empty file, or one that is no export, says nothing of itself
    // otherwise.
    if (!scanned->any_key) {
      PLATFORM_WARNING(std::string("The registry file ") + file +
                       " lists no key; no registry key is found.");
    }
    *scan = *std::move(scanned);
    return ERROR_SUCCESS;
  }
  PLATFORM_WARNING(std::string("Cannot read the registry file ") + file + " (" +
                   std::string(scanned.status().message()) + "); no registry key is found.");
  return absl::IsNotFound(scanned.status()) ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_IO_FAILED;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string path;
  if (const char16_t* root = RootName(key)) {
    path = root;
  } else {
    std::lock_guard<std::mutex> lock(open_keys_mutex);
    auto* open = reinterpret_cast<OpenKey*>(key);
    if (OpenKeys().count(open) == 0) return ERROR_INVALID_HANDLE;
    path = open->path;
  }
  std::u16string relative = LowerCase(WideOrEmpty(sub_key));
  while (!relative.empty() && relative.back() == u'\\') relative.pop_back();
  if (!relative.empty()) path += u"\\" + relative;

  KeyScan scan;
  LSTATUS loaded = LoadKey(path, &scan);
  bool is_root = RootName(key) != nullptr && relative.empty();
  if (!is_root && loaded != ERROR_SUCCESS) return loaded;
  if (!is_root && !scan.exists) return ERROR_FILE_NOT_FOUND;
  auto opened = std::make_unique<OpenKey>();
  opened->path = path;
  opened->values = std::move(scan.values);
  std::lock_guard<std::mutex> lock(open_keys_mutex);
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
