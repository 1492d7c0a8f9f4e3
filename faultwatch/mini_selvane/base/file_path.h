// A UTF-16 path and its arithmetic. "\" and "/" both separate; the separator
// written is "/". A path starts with a drive letter when its second character
// is ":" and its first an ASCII letter ("C:"); the drive rules of the
// arithmetic are kept so paths behave the same on every system.
#ifndef MINI_SELVANE_BASE_FILE_PATH_H_
#define MINI_SELVANE_BASE_FILE_PATH_H_

#include <ostream>
#include <string>
#include <string_view>

namespace mini_selvane {

class FilePath {
 public:
  using StringType = std::u16string;
  using StringViewType = std::u16string_view;

  static constexpr char16_t kSeparator = u'/';

  FilePath() = default;
  // Keeps `path` up to its first NUL.
  explicit FilePath(StringViewType path);

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  static bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

  // True for a name that, appended to a folder, stays inside it: not empty, no
  // NUL, no separator, not "." or "..", and no drive letter.
  static bool IsSingleComponent(StringViewType name);

  // This path and `component` joined by one separator; "." + x is x.
  FilePath Append(StringViewType component) const;
  FilePath Append(const FilePath& component) const { return Append(component.value()); }
  // The folder that holds the last component; "." when there is none.
  FilePath DirName() const;
  // The last component.
  FilePath BaseName() const;
  // The base name's text from its last "." on, dot included; empty when it
  // has no dot and for "." and "..".
  StringType Extension() const;
  FilePath RemoveExtension() const;
  // Without trailing separators, keeping a root ("/", "C:/", and a path that
  // is "//" alone).
  FilePath TrimTrailingSeparators() const;

  // Drive letters compare case-insensitively, everything else exactly.
  friend bool operator==(const FilePath& a, const FilePath& b);
  friend bool operator!=(const FilePath& a, const FilePath& b) { return !(a == b); }

 private:
  // 1 (the index of ":") when the path starts with a drive letter, else npos.
  static size_t FindDriveLetter(StringViewType path);
  void StripTrailingSeparatorsInternal();

  StringType path_;
};

// Prints the path in UTF-8.
std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_FILE_PATH_H_
