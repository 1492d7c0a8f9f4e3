/*
 * Pins down the path arithmetic with tables of inputs and expected results, one table per
 * operation or pair of operations. The cases concentrate on roots, drive letters, doubled
 * separators, embedded NULs and empty text, where a small change in the arithmetic shows first. A
 * failing table row prints its input path, which goes through the UTF-8 output operator that the
 * last test checks.
 */
#include "mini_selvane/base/file_path.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace mini_selvane {
namespace {

// These helpers return a copy, since value() refers into a temporary FilePath that is gone when
// they return.
std::u16string DirNameOf(const char16_t* path) { return FilePath(path).DirName().value(); }
std::u16string BaseNameOf(const char16_t* path) { return FilePath(path).BaseName().value(); }

// The rows for "//" and "///" differ on purpose: exactly two separators are a root of their own,
// while three shrink to one. "C:" has a folder but an empty base name.
TEST(FilePathTest, DirNameAndBaseName) {
  const struct {
    const char16_t* path;
    const char16_t* dir_name;
    const char16_t* base_name;
  } kCases[] = {
      {u"C:/a/b/", u"C:/a", u"b"},
      {u"C:\\a\\b\\", u"C:\\a", u"b"},
      {u"C:/", u"C:/", u"/"},
      {u"C:", u"C:", u""},
      {u"C:x", u"C:", u"x"},
      {u"foo", u".", u"foo"},
      {u"/", u"/", u"/"},
      {u"//", u"//", u"//"},
      {u"///", u"/", u"/"},
      {u"//server", u"//", u"server"},
      {u"/a", u"/", u"a"},
      {u"/tmp/db/reports/x.dmp", u"/tmp/db/reports", u"x.dmp"},
      {u"", u".", u""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DirNameOf(c.path), c.dir_name) << FilePath(c.path);
    EXPECT_EQ(BaseNameOf(c.path), c.base_name) << FilePath(c.path);
  }
}

TEST(FilePathTest, TrimTrailingSeparatorsKeepsRoots) {
  const struct {
    const char16_t* path;
    const char16_t* stripped;
  } kCases[] = {
      {u"a/b//", u"a/b"}, {u"/", u"/"},     {u"//", u"//"},   {u"////", u"/"},
      {u"C:/", u"C:/"},   {u"C://", u"C:/"}, {u"C:///", u"C:/"}, {u"a\\", u"a"},
      {u"//a//", u"//a"}, {u"C:a//", u"C:a"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.path).TrimTrailingSeparators().value(), c.stripped) << FilePath(c.path);
  }
}

// Just the last dot counts, so ".tar" stays in "archive.tar". A dot in a folder's name does not
// count: "dir.d/file" has no extension.
TEST(FilePathTest, ExtensionAndRemoveExtension) {
  const struct {
    const char16_t* path;
    const char16_t* extension;
    const char16_t* without;
  } kCases[] = {
      {u"archive.tar.gz", u".gz", u"archive.tar"},
      {u"dir.d/file", u"", u"dir.d/file"},
      {u".", u"", u"."},
      {u"..", u"", u".."},
      {u"a/1234.dmp", u".dmp", u"a/1234"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.path).Extension(), c.extension) << FilePath(c.path);
    EXPECT_EQ(FilePath(c.path).RemoveExtension().value(), c.without) << FilePath(c.path);
  }
}

TEST(FilePathTest, Append) {
  const struct {
    const char16_t* path;
    // A std::u16string carries its length, so "x\0y" reaches Append() with all 3 characters; a
    // pointer to the literal would already end at the NUL.
    std::u16string component;
    const char16_t* joined;
  } kCases[] = {
      {u"C:", u"x", u"C:x"},
      {u".", u"x", u"x"},
      {u"dir/", u"x", u"dir/x"},
      {u"dir\\", u"x", u"dir/x"},  // the written separator replaces the trailing one
      {u"dir", u"x", u"dir/x"},
      {u"", u"x", u"x"},
      {u"dir", u"", u"dir"},
      {u"/", u"x", u"/x"},
      {u"dir", std::u16string(u"x\0y", 3), u"dir/x"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.joined) << FilePath(c.path);
  }
}

TEST(FilePathTest, EqualityIgnoresOnlyTheDriveLetterCase) {
  EXPECT_EQ(FilePath(u"c:/Dir"), FilePath(u"C:/Dir"));
  EXPECT_NE(FilePath(u"C:/Dir"), FilePath(u"C:/dir"));
  // Without a colon in second place, "a" is an ordinary folder name and its case matters.
  EXPECT_NE(FilePath(u"a/Dir"), FilePath(u"A/Dir"));
  EXPECT_EQ(FilePath(std::u16string(u"a\0b", 3)), FilePath(u"a"));
}

// "..x" passes because just the exact names "." and ".." are refused, not names that begin with
// dots.
TEST(FilePathTest, SingleComponentsStayInsideTheirFolder) {
  const struct {
    std::u16string name;
    bool single;
  } kCases[] = {
      {u"report.dmp", true}, {u"..x", true},       {u"", false},
      {u".", false},         {u"..", false},       {u"a/b", false},
      {u"a\\b", false},      {u"/etc", false},     {u"../up", false},
      {u"C:x", false},       {std::u16string(u"a\0b", 3), false},
  };
  for (const auto& c : kCases) {
    // The name is printed through FilePath, so the case with a NUL shows as "a" in a failure
    // message.
    EXPECT_EQ(FilePath::IsSingleComponent(c.name), c.single) << FilePath(c.name);
  }
}

TEST(FilePathTest, PrintsAsUtf8) {
  std::ostringstream out;
  out << FilePath(u"/t\u00E9st");
  // U+00E9 takes two bytes in UTF-8, C3 A9.
  EXPECT_EQ(out.str(), "/t\xC3\xA9st");
}

}  // namespace
}  // namespace mini_selvane
