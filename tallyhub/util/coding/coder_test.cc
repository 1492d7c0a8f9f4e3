/*
 * Pins the byte forms of varints, the inputs the two bounded parsers accept or refuse, and how
 * Encoder keeps track of its space. Values are encoded into strings and parsed back, with expected
 * bytes spelled out where the exact form matters.
 */
#include "util/coding/coder.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace util {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// EncodeVarint64 returns the position after its last byte, which ends the string's range, so the
// unwritten rest of the buffer is not read.
std::string Varint64(uint64_t value) {
  char buffer[kMaxVarint64Bytes];
  return std::string(buffer, EncodeVarint64(buffer, value));
}

TEST(VarintTest, RoundTripsAtTheEdges) {
  struct Case {
    uint64_t value;
    size_t length;
  };
  // A byte carries seven bits: 2^62 has 63 bits and fills nine bytes, while 2^63 has 64 and needs
  // a tenth.
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {127, 1},
      {128, 2},
      {300, 2},
      {(uint64_t{1} << 32) - 1, 5},
      {uint64_t{1} << 62, 9},
      {uint64_t{1} << 63, 10},
      {std::numeric_limits<uint64_t>::max(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string bytes = Varint64(c.value);
    EXPECT_EQ(bytes.size(), c.length);
    // Once with the fast path's ten bytes of room, once byte by byte.
    for (std::string input : {bytes, bytes + std::string(12, '\x7f')}) {
      uint64_t parsed = 0;
      const char* end = ParseVarint64Bounded(input.data(), input.data() + input.size(), &parsed);
      ASSERT_NE(end, nullptr);
      // Each padding byte 0x7f is a complete varint by itself, so this position shows that parsing
      // stopped after the first one. Ten-byte codes take the fast path even without padding.
      EXPECT_EQ(end - input.data(), static_cast<ptrdiff_t>(c.length));
      EXPECT_EQ(parsed, c.value);
    }
  }
}

TEST(VarintTest, KnownByteForms) {
  EXPECT_EQ(Varint64(0), Bytes({0x00}));
  EXPECT_EQ(Varint64(uint64_t{1} << 63),
            Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
  EXPECT_EQ(Varint64(static_cast<uint64_t>(int64_t{-1})),
            Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  char buffer[kMaxVarint32Bytes];
  // 300 is 2 * 128 + 44: the first byte is 44 | 0x80 = 0xac, the second is 2.
  EXPECT_EQ(std::string(buffer, EncodeVarint32(buffer, 300)), Bytes({0xac, 0x02}));
  EXPECT_EQ(std::string(buffer, EncodeVarint32(buffer, 0xffffffff)),
            Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}));
}

TEST(VarintTest, MalformedInputFailsAndLeavesTheOutputAlone) {
  const std::string cases[] = {
      "",
      Bytes({0x80, 0x80}),                                                  // ends in a varint
      Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),  // tenth byte > 1
      Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),  // 11 bytes
      Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}),  // ninth announces more
  };
  for (const std::string& input : cases) {
    // A parser that stored a partial result before failing would overwrite the 42.
    uint64_t value = 42;
    EXPECT_EQ(ParseVarint64Bounded(input.data(), input.data() + input.size(), &value), nullptr)
        << testing::PrintToString(input);
    EXPECT_EQ(value, 42u);
  }
  // 0x96 gives 22 and announces another byte; 0x01 adds 128, which makes 150.
  std::string two = Bytes({0x96, 0x01});
  uint64_t value = 0;
  EXPECT_EQ(ParseVarint64Bounded(two.data(), two.data() + 2, &value), two.data() + 2);
  EXPECT_EQ(value, 150u);
}

TEST(VarintTest, Varint32ReadsAtMostFiveBytesWithASmallFifth) {
  struct Case {
    std::string bytes;
    bool ok;
    uint32_t value;
  };
  // Four bytes carry 28 bits, so the fifth may add only four more: 0x0f fills bits 28 to 31, and
  // 0x10 would be bit 32.
  const Case cases[] = {
      {Bytes({0x00}), true, 0},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), true, 0xffffffff},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0x10}), false, 0},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false, 0},
      {Bytes({0x80}), false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    const char* end = ParseVarint32Bounded(c.bytes.data(), c.bytes.data() + c.bytes.size(), &value);
    EXPECT_EQ(end != nullptr, c.ok) << testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(EncoderTest, WritesIntoTheCallersBuffer) {
  char buffer[kMaxVarint64Bytes];
  Encoder encoder(buffer, sizeof(buffer));
  encoder.put_varint64(300);
  EXPECT_EQ(encoder.contents(), Bytes({0xac, 0x02}));
  EXPECT_EQ(encoder.avail(), sizeof(buffer) - 2);
}

TEST(EncoderDeathTest, AnOverrunEndsTheProcessAtDestruction) {
  // The array has 20 bytes but the encoder is told 1, so the two bytes of 300 pass limit_ without
  // leaving the array, and the destructor's CHECK is what ends the process. The pattern also pins
  // where that CHECK stands in coder.cc, so an edit above it there has to be matched here.
  EXPECT_DEATH(
      {
        char buffer[2 * kMaxVarint64Bytes];
        Encoder encoder(buffer, 1);
        encoder.put_varint64(300);
      },
      "coder.cc:35\\] Check failed: buf_ <= limit_");
}

}  // namespace
}  // namespace util
