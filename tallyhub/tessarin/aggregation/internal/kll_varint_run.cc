#include "tessarin/aggregation/internal/kll_varint_run.h"

#include <array>
#include <bit>
#include <cstring>

#include "util/coding/coder.h"

namespace tessarin::aggregation::internal {
namespace {

constexpr uint64_t kTopBits = 0x8080808080808080ull;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

uint64_t LoadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// The last up to seven bytes as a word, padded with bytes that end nothing.
uint64_t LoadTail(const char* bytes, size_t size) {
  uint64_t word = kTopBits;
  std::memcpy(&word, bytes, size);
  return word;
}

// Writes the offset of every byte below 0x80 of the word at `base` to `ends`.
int64_t* AppendEnds(uint64_t word, size_t base, int64_t* ends) {
  for (uint64_t last = ~word & kTopBits; last != 0; last &= last - 1) {
    *ends++ = static_cast<int64_t>(base + static_cast<size_t>(std::countr_zero(last)) / 8);
  }
  return ends;
}

// Writes the offset of the last byte of each varint to `ends`; returns how
// many.
size_t FindEnds(absl::string_view bytes, int64_t* ends) {
  int64_t* const first = ends;
  size_t i = 0;
  if constexpr (kLittleEndian) {
    for (; i + 8 <= bytes.size(); i += 8) ends = AppendEnds(LoadWord(bytes.data() + i), i, ends);
    if (i < bytes.size()) ends = AppendEnds(LoadTail(bytes.data() + i, bytes.size() - i), i, ends);
  } else {
    for (; i < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) *ends++ = static_cast<int64_t>(i);
    }
  }
  return static_cast<size_t>(ends - first);
}

// The 7-bit groups of a varint of n bytes (1 to 8) in a little-endian word.
constexpr std::array<uint64_t, 9> kGroupMasks = [] {
  std::array<uint64_t, 9> masks{};
  for (size_t n = 1; n <= 8; ++n) {
    masks[n] = (n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1) & 0x7f7f7f7f7f7f7f7full;
  }
  return masks;
}();

// The value of a varint of `length` (1 to 8) bytes that starts the
// little-endian `word`: its 7-bit groups, gathered by halves.
uint64_t GatherGroups(uint64_t word, size_t length) {
  uint64_t x = word & kGroupMasks[length];
  x = ((x & 0x7f007f007f007f00ull) >> 1) | (x & 0x007f007f007f007full);
  x = ((x & 0x3fff00003fff0000ull) >> 2) | (x & 0x00003fff00003fffull);
  return ((x & 0x0fffffff00000000ull) >> 4) | (x & 0x000000000fffffffull);
}

// A varint that the word load cannot take: longer than 8 bytes, or within
// the last 8 bytes. True when it is valid and ends at `last`.
[[gnu::noinline]] bool ParseOne(const char* data, size_t size, size_t start, size_t last,
                                int64_t* value) {
  uint64_t parsed = 0;
  const bool valid = util::ParseVarint64Bounded(data + start, data + size, &parsed) == data + last + 1;
  *value = static_cast<int64_t>(parsed);
  return valid;
}

}  // namespace

size_t CountVarintEnds(absl::string_view bytes) {
  // Each clear top bit becomes a 1 in its byte, and a multiplication sums the
  // bytes into the top one.
  constexpr uint64_t kEveryByte = 0x0101010101010101ull;
  size_t ends = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    ends += static_cast<size_t>((((~LoadWord(bytes.data() + i) & kTopBits) >> 7) * kEveryByte) >> 56);
  }
  for (; i < bytes.size(); ++i) ends += static_cast<unsigned char>(bytes[i]) < 0x80;
  return ends;
}

bool DecodeVarintRun(absl::string_view bytes, int64_t* values, size_t* value_count) {
  // First the end of every varint, then each value from its own bytes: a
  // varint's position no longer waits for the decoding of the one before, so
  // the values decode side by side. values[t] holds the end of varint t until
  // its value replaces it.
  const size_t count = FindEnds(bytes, values);
  *value_count = count;
  const char* data = bytes.data();
  const size_t size = bytes.size();
  // A varint starting before this offset has eight bytes to load.
  const size_t word_starts = kLittleEndian && size >= 8 ? size - 7 : 0;
  bool valid = true;
  size_t start = 0;
  for (size_t t = 0; t < count; ++t) {
    const size_t last = static_cast<size_t>(values[t]);
    const size_t length = last - start + 1;
    if (length <= 8 && start < word_starts) {
      values[t] = static_cast<int64_t>(GatherGroups(LoadWord(data + start), length));
    } else {
      valid &= ParseOne(data, size, start, last, &values[t]);
    }
    start = last + 1;
  }
  // Bytes after the last end are a varint cut off.
  return valid && start == size;
}

}  // namespace tessarin::aggregation::internal
