/*
 * Checks the gamma coder from both ends: the table filled at load is compared with codes worked
 * out by hand, and BitEncoder's words, turned into little-endian bytes, are read back by
 * GammaBitReader until they run out. Truncated and unterminated codes have to fail.
 */
#include "util/coding/bitcoding.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace util {
namespace {

TEST(GammaCodeTableTest, WasBuiltAtLoad) {
  struct Case {
    int value;
    uint32_t length;
    uint32_t bits;  // first bit lowest
  };
  const Case cases[] = {
      {1, 1, 0b0},      // n = 0: a single zero-bit
      {2, 3, 0b001},    // one, zero, low bit 0
      {5, 5, 0b01011},  // 1, 1, 0, then low bits 1, 0
      {255, 15, 0x7f | (0x7f << 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kGammaCodeTable[c.value] >> 24, c.length);
    EXPECT_EQ(kGammaCodeTable[c.value] & 0xffffff, c.bits);
  }
  EXPECT_EQ(kGammaCodeTable[0], 0u);
}

// The 64 zeroed words hold 4096 bits. The longest code, for values from 2^63 up, takes 127 bits,
// so 32 values of any size fit.
std::string EncodeGammas(const std::vector<uint64_t>& values) {
  std::vector<uint64_t> words(64, 0);
  BitEncoder encoder(words.data(), words.size());
  for (uint64_t v : values) encoder.PutGamma(v);
  std::string bytes;
  for (size_t i = 0; i < encoder.byte_count(); ++i) {
    bytes.push_back(static_cast<char>(words[i / 8] >> (i % 8 * 8)));
  }
  return bytes;
}

TEST(GammaBitReaderTest, RoundTripsAcrossWordBoundariesAndStopsAtTheEnd) {
  // Large values make codes that straddle the 64-bit window; a short tail
  // exercises the byte-by-byte refill.
  const std::vector<uint64_t> values = {
      1, 3, uint64_t{1} << 40, 7, (uint64_t{1} << 63) + 5, 2, 1000000007, 1};
  std::string bytes = EncodeGammas(values);
  GammaBitReader reader(bytes.data(), bytes.size());
  for (uint64_t expected : values) {
    uint64_t value = 0;
    ASSERT_TRUE(reader.GetGamma(&value));
    EXPECT_EQ(value, expected);
  }
  // The codes take 1 + 3 + 81 + 5 + 127 + 3 + 59 + 1 = 280 bits, exactly 35 bytes. A padding
  // zero-bit would read as one more value 1.
  uint64_t value = 0;
  EXPECT_FALSE(reader.GetGamma(&value));
}

TEST(GammaBitReaderTest, TruncatedInputFails) {
  // This code takes 41 bits and so six bytes; the five that are kept hold 40, one low bit too few.
  std::string bytes = EncodeGammas({uint64_t{1} << 20});
  bytes.resize(bytes.size() - 1);
  GammaBitReader reader(bytes.data(), bytes.size());
  uint64_t value = 0;
  EXPECT_FALSE(reader.GetGamma(&value));
  std::string ones(10, '\xff');  // a code longer than 64 bits
  GammaBitReader long_reader(ones.data(), ones.size());
  EXPECT_FALSE(long_reader.GetGamma(&value));
}

}  // namespace
}  // namespace util
