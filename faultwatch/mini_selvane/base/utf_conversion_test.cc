/*
 * Runs tables of well-formed and ill-formed strings through both conversions, comparing the output
 * and the validity flag. The ill-formed cases pin down how many replacements each sequence yields,
 * not just that one appears.
 */
#include "mini_selvane/base/utf_conversion.h"

#include <string>

#include "gtest/gtest.h"

namespace mini_selvane {
namespace {

// A truncated but so far valid prefix such as F0 9F 98 collapses into one replacement. In F4 90 80
// 80 the second byte is already out of range, so F4 and the three continuation bytes are replaced
// separately, giving four.
TEST(UtfConversionTest, Utf8ToUtf16ReplacesEachMaximalIllFormedSubpart) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
    bool well_formed;
  } kCases[] = {
      {"ascii", "abc", u"abc", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600",
       true},
      {"truncated three-byte sequence", "\xE2\x82\x41", u"\uFFFDA", false},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"truncated at the end", "a\xF0\x9F\x98", u"a\uFFFD", false},
      {"lone continuation", "\x80z", u"\uFFFDz", false},
      {"empty", "", u"", true},
  };
  for (const auto& c : kCases) {
    // Starts as the opposite of the expected value, so the check fails if the conversion never
    // writes the flag.
    bool well_formed = !c.well_formed;
    EXPECT_EQ(Utf8ToUtf16(c.utf8, &well_formed), c.utf16) << c.name;
    EXPECT_EQ(well_formed, c.well_formed) << c.name;
  }
}

// In the reversed pair the low surrogate cannot start a pair and the high one has nothing after
// it, hence two replacements.
TEST(UtfConversionTest, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
    bool well_formed;
  } kCases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {"lone high", std::u16string(1, u'\xD800') + u"x", "\xEF\xBF\xBDx", false},
      {"lone low", std::u16string(1, u'\xDC00'), "\xEF\xBF\xBD", false},
      {"reversed pair", std::u16string{u'\xDC00', u'\xD800'}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const auto& c : kCases) {
    bool well_formed = !c.well_formed;
    EXPECT_EQ(Utf16ToUtf8(c.utf16, &well_formed), c.utf8) << c.name;
    EXPECT_EQ(well_formed, c.well_formed) << c.name;
    EXPECT_EQ(WideToUtf8(c.utf16), c.utf8) << c.name;
  }
  EXPECT_EQ(Utf8ToWide("\xC3\xA9"), u"\u00E9");
}

}  // namespace
}  // namespace mini_selvane
