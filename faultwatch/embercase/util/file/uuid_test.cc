/*
 * Checks the UUID's text form against known bytes, its parser against good and bad texts, and its
 * random values by a round trip through text; a last test draws letters from RandomLetters. The
 * tests share no state, and the two on random output repeat their draws so that a stuck generator
 * shows.
 */
#include "embercase/util/file/uuid.h"

#include <cstring>
#include <set>
#include <string>

#include "embercase/util/file/random_string.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace embercase {
namespace {

TEST(UuidTest, TextFormIsLowerCaseWithData1FirstWhateverTheByteOrder) {
  UUID uuid;
  // Read as little-endian fields, the bytes 04 03 02 01 are 0x01020304, so the first three groups
  // show their bytes reversed; the last eight bytes keep their order.
  const uint8_t bytes[16] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                             0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0};
  memcpy(&uuid, bytes, sizeof(uuid));
  EXPECT_EQ(uuid.data_1, 0x01020304u);
  EXPECT_EQ(uuid.ToText(), "01020304-0506-0708-090a-0b0c0d0e0fa0");
  EXPECT_EQ(uuid.ToWideText(), u"01020304-0506-0708-090a-0b0c0d0e0fa0");
}

TEST(UuidTest, FromText) {
  const struct {
    const char16_t* text;
    bool parses;
  } kCases[] = {
      {u"01020304-0506-0708-090a-0b0c0d0e0fa0", true},
      {u"01020304-0506-0708-090A-0B0C0D0E0FA0", true},
      {u"{01020304-0506-0708-090a-0b0c0d0e0fa0}", false},
      {u"01020304-0506-0708-090a-0b0c0d0e0fa", false},
      {u"01020304-0506-0708-090a-0b0c0d0e0fzz", false},
      {u"01020304x0506-0708-090a-0b0c0d0e0fa0", false},
      {u"", false},
  };
  for (const auto& c : kCases) {
    UUID uuid;
    // A random start makes the comparison with `before` meaningful: a parser that stored some
    // fields before failing would be caught.
    uuid.NewRandom();
    UUID before = uuid;
    EXPECT_EQ(uuid.FromText(c.text), c.parses) << std::u16string(c.text).size();
    if (c.parses) {
      EXPECT_EQ(uuid.ToText(), "01020304-0506-0708-090a-0b0c0d0e0fa0");
    } else {
      EXPECT_EQ(uuid, before) << "a failed parse leaves the value alone";
    }
  }
}

TEST(UuidTest, NewRandomIsVersionFourAndRoundTripsThroughText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    UUID uuid;
    ASSERT_TRUE(uuid.NewRandom());
    std::string text = uuid.ToText();
    // The third group opens with the version, 4; the fourth with 8, 9, a or b, since its top two
    // bits are the variant, binary 10.
    EXPECT_THAT(text, testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    UUID parsed;
    ASSERT_TRUE(parsed.FromText(text));
    EXPECT_EQ(parsed, uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomLettersTest, SixteenUpperCaseLetters) {
  std::set<char16_t> letters;
  for (int i = 0; i < 100; ++i) {
    std::u16string text = RandomLetters();
    ASSERT_EQ(text.size(), 16u);
    for (char16_t c : text) {
      ASSERT_GE(c, u'A');
      ASSERT_LE(c, u'Z');
      letters.insert(c);
    }
  }
  // 1600 letters are drawn; with even odds, a given letter stays out about once in 10^27 runs.
  EXPECT_EQ(letters.size(), 26u);
}

}  // namespace
}  // namespace embercase
