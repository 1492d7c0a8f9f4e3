/*
 * Does path arithmetic on the stored UTF-16 text alone, without asking the file system. The
 * operations work on a copy: they strip trailing separators, find where a drive letter ends, then
 * cut or extend the text. Extension builds on BaseName, and RemoveExtension on Extension. Text is
 * cut at its first NUL on the way in, so a stored path never holds one.
 */
#include "mini_selvane/base/file_path.h"

#include "mini_selvane/base/utf_conversion.h"

namespace mini_selvane {
namespace {

constexpr size_t npos = FilePath::StringType::npos;

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

size_t FindLastSeparator(FilePath::StringViewType path) { return path.find_last_of(u"\\/"); }

}  // namespace

// Without a NUL, find gives npos and substr keeps the whole text.
FilePath::FilePath(StringViewType path) : path_(path.substr(0, path.find(u'\0'))) {}

size_t FilePath::FindDriveLetter(StringViewType path) {
  if (path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0])) return 1;
  return npos;
}

bool FilePath::IsSingleComponent(StringViewType name) {
  // The explicit length of 3 makes the NUL one of the searched characters; a plain literal would
  // end before it. "C:x" has no separator and is refused for its drive letter.
  return !name.empty() && name != u"." && name != u".." &&
         name.find_first_of(std::u16string_view(u"\\/\0", 3)) == npos &&
         FindDriveLetter(name) == npos;
}

void FilePath::StripTrailingSeparatorsInternal() {
  // The root (a lone separator after any drive letter) stays.
  bool has_drive_letter = FindDriveLetter(path_) != npos;
  // The shortest length that may remain: 1 for "/", 3 for "C:/".
  size_t start = (has_drive_letter ? 2 : 0) + 1;
  // Tells a path that began as "//" from one that has shrunk to it: "//" stays, while "////"
  // passes through "//" and ends as "/".
  bool stripped = false;
  while (path_.size() > start && IsSeparator(path_.back())) {
    // A path of exactly two separators and nothing else is a root of its
    // own; three or more shrink to one, and after a drive letter one stays.
    if (!has_drive_letter && path_.size() == 2 && IsSeparator(path_[0]) && !stripped) break;
    path_.pop_back();
    stripped = true;
  }
}

FilePath FilePath::TrimTrailingSeparators() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  return result;
}

FilePath FilePath::DirName() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  StringType& path = result.path_;
  size_t letter = FindDriveLetter(path);
  size_t after_letter = letter == npos ? 0 : letter + 1;
  size_t last_separator = FindLastSeparator(path);
  if (last_separator == npos || last_separator < after_letter) {
    // No separator after the drive letter: "C:x" becomes "C:", and "foo" becomes empty, which
    // turns into "." below.
    path.resize(after_letter);
  } else if (last_separator == after_letter) {
    // The only separator is the root, so it is kept: "/a" gives "/", "C:/a" gives "C:/".
    path.resize(after_letter + 1);
  } else if (last_separator == after_letter + 1 && IsSeparator(path[after_letter])) {
    // Two leading separators stay together: "//server" gives "//".
    path.resize(after_letter + 2);
  } else {
    path.resize(last_separator);
  }
  // The cut can leave further separators at the end: "a//b" is cut to "a/" and then becomes "a".
  result.StripTrailingSeparatorsInternal();
  if (path.empty()) path.assign(1, u'.');
  return result;
}

FilePath FilePath::BaseName() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  StringType& path = result.path_;
  size_t letter = FindDriveLetter(path);
  if (letter != npos) path.erase(0, letter + 1);
  size_t last_separator = FindLastSeparator(path);
  // When the last separator is also the last character, the path is a bare root and is its own
  // base name: "C:/" gives "/".
  if (last_separator != npos && last_separator + 1 < path.size()) {
    path.erase(0, last_separator + 1);
  }
  return result;
}

FilePath::StringType FilePath::Extension() const {
  StringType base = BaseName().value();
  if (base == u"." || base == u"..") return StringType();
  size_t dot = base.rfind(u'.');
  if (dot == npos) return StringType();
  // A leading dot counts as well, so ".profile" is all extension.
  return base.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  StringType extension = Extension();
  if (extension.empty()) return *this;
  return FilePath(StringViewType(path_).substr(0, path_.size() - extension.size()));
}

FilePath FilePath::Append(StringViewType component) const {
  component = component.substr(0, component.find(u'\0'));
  if (path_ == u".") return FilePath(component);
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  StringType& path = result.path_;
  // "C:" joined with "x" must give "C:x"; a separator would make it "C:/x", a path from the
  // drive's root.
  bool only_drive_letter = FindDriveLetter(path) != npos && path.size() == 2;
  // An empty component adds no separator, and an empty path gets none in front, which would turn
  // "x" into "/x".
  if (!component.empty() && !path.empty() && !IsSeparator(path.back()) && !only_drive_letter) {
    path.push_back(kSeparator);
  }
  path.append(component);
  return result;
}

bool operator==(const FilePath& a, const FilePath& b) {
  const FilePath::StringType& x = a.path_;
  const FilePath::StringType& y = b.path_;
  if (FilePath::FindDriveLetter(x) == npos || FilePath::FindDriveLetter(y) == npos) return x == y;
  // Comparison resumes at index 1, the colon, so just the letter's case is ignored. Paths where
  // either side lacks a drive letter were compared exactly above.
  return AsciiLower(x[0]) == AsciiLower(y[0]) && x.compare(1, npos, y, 1, npos) == 0;
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << Utf16ToUtf8(path.value());
}

}  // namespace mini_selvane
