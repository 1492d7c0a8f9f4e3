#include "tessarin/aggregation/internal/kll_varint_run.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "util/coding/coder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessarin::aggregation::internal {
namespace {

constexpr uint64_t kTopBits = 0x8080808080808080ull;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

uint64_t LoadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// ---- Where the varints end ----

// Ends are found 64 bytes at a time, as one bit per byte.
constexpr size_t kBlockBytes = 64;

// Bit j set where byte j of the little-endian `word` ends a varint (is below
// 0x80). The multiplication moves bit 8j (byte j's clear top bit) to bit
// 56 + j; its other products land on distinct bits, so nothing carries.
uint64_t WordEnds(uint64_t word) {
  return (((~word & kTopBits) >> 7) * 0x0102040810204080ull) >> 56;
}

// Bit j set where byte j of the 64 at `block` ends a varint.
uint64_t BlockEnds(const char* block) {
#if defined(__SSE2__)
  auto top_bits = [block](int i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(bytes))};
  };
  return ~(top_bits(0) | top_bits(1) << 16 | top_bits(2) << 32 | top_bits(3) << 48);
#else
  uint64_t ends = 0;
  if constexpr (kLittleEndian) {
    for (size_t i = 0; i < 8; ++i) ends |= WordEnds(LoadWord(block + 8 * i)) << (8 * i);
  } else {
    for (size_t i = 0; i < kBlockBytes; ++i) {
      ends |= uint64_t{static_cast<unsigned char>(block[i]) < 0x80} << i;
    }
  }
  return ends;
#endif
}

// The eight bytes of `bytes` from `start` on as a little-endian word, with
// zeros for those past the end.
uint64_t WordAt(absl::string_view bytes, size_t start) {
  if (start + 8 <= bytes.size()) return LoadWord(bytes.data() + start);
  if (bytes.size() >= 8) {
    // The last eight bytes, shifted down past those before `start`.
    return LoadWord(bytes.data() + bytes.size() - 8) >> (8 * (start + 8 - bytes.size()));
  }
  uint64_t word = 0;
  for (size_t i = start; i < bytes.size(); ++i) {
    word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - start));
  }
  return word;
}

// The same for the bytes from `offset` on, fewer than 64.
uint64_t LastBlockEnds(absl::string_view bytes, size_t offset) {
  const size_t left = bytes.size() - offset;
  if (bytes.size() >= kBlockBytes) {
    // The last 64 bytes of the run, less those already seen.
    return BlockEnds(bytes.data() + bytes.size() - kBlockBytes) >> (kBlockBytes - left);
  }
  if constexpr (kLittleEndian) {
    // A short run, a word at a time; the last word's zeros past the end
    // would read as ends.
    uint64_t ends = 0;
    size_t i = offset;
    for (; i + 8 <= bytes.size(); i += 8) {
      ends |= WordEnds(LoadWord(bytes.data() + i)) << (i - offset);
    }
    if (i < bytes.size()) {
      const uint64_t kept = (uint64_t{1} << (bytes.size() - i)) - 1;
      ends |= (WordEnds(WordAt(bytes, i)) & kept) << (i - offset);
    }
    return ends;
  }
  char block[kBlockBytes];
  std::memset(block, 0xff, sizeof block);  // bytes that end nothing
  std::memcpy(block, bytes.data() + offset, left);
  return BlockEnds(block);
}

// The number of bits set in each byte: std::popcount is a library call
// where the instruction is not in the baseline.
uint64_t BitsPerByte(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
}

// The bits set in bytes 0 to j, in byte j.
uint64_t BitsUpToEachByte(uint64_t x) { return BitsPerByte(x) * 0x0101010101010101ull; }

// The position of the lowest bit set in `bits`; with none set, any number
// (which AppendEnds never keeps).
uint64_t LowestBitOrAny(uint64_t bits) {
#if defined(__x86_64__)
  // Where the processor has it, this counts trailing zeros (64 for none);
  // where it runs as the older bit scan it leaves some value for none. Either
  // is fine here, and unlike the builtin it is neither undefined for zero nor
  // costs a check for it.
  uint64_t position;
  asm("rep bsfq %1, %0" : "=r"(position) : "r"(bits) : "cc");
  return position;
#else
  return static_cast<uint64_t>(std::countr_zero(bits));
#endif
}

// Writes base + j for every bit j set in `ends`, lowest first, to
// [out, next). Eight are written per round whether the bits are there or
// not, so that the branches follow the rounds rather than each bit, whose
// number per word no predictor guesses; so up to eight past `next`.
void AppendHalfEnds(uint64_t ends, size_t base, int64_t* out, const int64_t* next) {
  do {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<int64_t>(base + LowestBitOrAny(ends));
      ends &= ends - 1;
    }
    out += 8;
  } while (out < next);
}

// Writes base + j for every bit j set in `ends`, lowest first, and up to
// kVarintRunSlack values past the last; returns the end of those kept. The
// halves go separately: clearing one bit after the other is a chain, and two
// chains run side by side. The low half's surplus lands where the high half
// writes after it.
int64_t* AppendEnds(uint64_t ends, size_t base, int64_t* out) {
  const uint64_t counts = BitsUpToEachByte(ends);
  int64_t* const high = out + ((counts >> 24) & 0xff);
  int64_t* const next = out + (counts >> 56);
  AppendHalfEnds(ends & 0xffffffffu, base, out, high);
  AppendHalfEnds(ends >> 32, base + 32, high, next);
  return next;
}

// Writes the offset of the last byte of each varint to `ends`; returns how
// many.
size_t FindEnds(absl::string_view bytes, int64_t* ends) {
  int64_t* const first = ends;
  size_t i = 0;
  for (; i + kBlockBytes <= bytes.size(); i += kBlockBytes) {
    ends = AppendEnds(BlockEnds(bytes.data() + i), i, ends);
  }
  if (i < bytes.size()) ends = AppendEnds(LastBlockEnds(bytes, i), i, ends);
  return static_cast<size_t>(ends - first);
}

// ---- The values ----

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

// A varint longer than a word load takes, which may be too long or past 64
// bits. True when it is valid and ends at `last`.
[[gnu::noinline]] bool ParseLong(absl::string_view bytes, size_t start, size_t last,
                                 int64_t* value) {
  const char* end = bytes.data() + bytes.size();
  uint64_t parsed = 0;
  const bool valid =
      util::ParseVarint64Bounded(bytes.data() + start, end, &parsed) == bytes.data() + last + 1;
  *value = static_cast<int64_t>(parsed);
  return valid;
}

// Decodes the varint in [start, last] to `value`; false when it is not one.
bool DecodeOne(absl::string_view bytes, size_t start, size_t last, int64_t* value) {
  const size_t length = last - start + 1;
  if (kLittleEndian && length <= 8) {
    *value = static_cast<int64_t>(GatherGroups(WordAt(bytes, start), length));
    return true;
  }
  return ParseLong(bytes, start, last, value);
}

#if defined(__SSE2__)
// GatherGroups for two varints of 1 to 8 bytes each, with eight bytes to
// load at each start: the first in the lower half.
__m128i GatherPair(const char* first, size_t first_length, const char* second,
                   size_t second_length) {
  auto load = [](const void* at) { return _mm_loadl_epi64(static_cast<const __m128i*>(at)); };
  __m128i x = _mm_and_si128(
      _mm_unpacklo_epi64(load(first), load(second)),
      _mm_unpacklo_epi64(load(&kGroupMasks[first_length]), load(&kGroupMasks[second_length])));
  // Bytes b0 b1 of each 16-bit lane to b0 + (b1 << 7): the high byte counts
  // 256 where it should count 128.
  x = _mm_sub_epi16(x, _mm_srli_epi16(_mm_and_si128(x, _mm_set1_epi16(0x7f00)), 1));
  // 14-bit pairs of each 32-bit lane to f0 + (f1 << 14), by a multiply-add.
  x = _mm_madd_epi16(x, _mm_set1_epi32((1 << 14) << 16 | 1));
  // 28-bit pairs of each 64-bit lane to g0 + (g1 << 28): g1 moves to the
  // even 32-bit lane, which the 32x32-bit multiply reads.
  const __m128i high = _mm_mul_epu32(_mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 1)),
                                     _mm_set1_epi32(1 << 28));
  return _mm_add_epi64(_mm_and_si128(x, _mm_set_epi32(0, -1, 0, -1)), high);
}
#endif

}  // namespace

size_t CountVarintEnds(absl::string_view bytes) {
  auto count = [](uint64_t ends) { return static_cast<size_t>(BitsUpToEachByte(ends) >> 56); };
  size_t ends = 0;
  size_t i = 0;
  for (; i + kBlockBytes <= bytes.size(); i += kBlockBytes) {
    ends += count(BlockEnds(bytes.data() + i));
  }
  if (i < bytes.size()) ends += count(LastBlockEnds(bytes, i));
  return ends;
}

bool DecodeVarintRun(absl::string_view bytes, int64_t* values, size_t* value_count,
                     bool* ascending) {
  // First the end of every varint, then each value from its own bytes: a
  // varint's position no longer waits for the decoding of the one before, so
  // the values decode side by side. values[t] holds the end of varint t until
  // its value replaces it.
  const size_t count = FindEnds(bytes, values);
  *value_count = count;
  bool valid = true;
  bool in_order = true;
  size_t start = 0;
  size_t t = 0;
#if defined(__SSE2__)
  // Values gathered in pairs are below 2^56, so the difference of one and
  // the value before it (any of at least -1) takes its sign from their order;
  // the differences' sign bits gather in `descents`. `previous` holds the
  // value before the pair in its upper half, a negative one as -1, which
  // orders the same against these.
  __m128i descents = _mm_setzero_si128();
  __m128i previous = _mm_set1_epi64x(-1);
  for (; t + 2 <= count; t += 2) {
    const size_t last = static_cast<size_t>(values[t]);
    const size_t next_last = static_cast<size_t>(values[t + 1]);
    const size_t length = last - start + 1;
    const size_t next_length = next_last - last;
    if (((length - 1) | (next_length - 1)) < 8 && last + 9 <= bytes.size()) [[likely]] {
      const __m128i pair =
          GatherPair(bytes.data() + start, length, bytes.data() + last + 1, next_length);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(values + t), pair);
      const __m128i before = _mm_castpd_si128(
          _mm_shuffle_pd(_mm_castsi128_pd(previous), _mm_castsi128_pd(pair), 1));
      descents = _mm_or_si128(descents, _mm_sub_epi64(pair, before));
      previous = pair;
    } else {
      valid &= DecodeOne(bytes, start, last, values + t);
      valid &= DecodeOne(bytes, last + 1, next_last, values + t + 1);
      in_order &= (t == 0 || values[t - 1] <= values[t]) && values[t] <= values[t + 1];
      previous = _mm_set1_epi64x(std::max<int64_t>(values[t + 1], -1));
    }
    start = next_last + 1;
  }
  in_order &= _mm_movemask_pd(_mm_castsi128_pd(descents)) == 0;
#endif
  for (; t < count; ++t) {
    const size_t last = static_cast<size_t>(values[t]);
    valid &= DecodeOne(bytes, start, last, values + t);
    in_order &= t == 0 || values[t - 1] <= values[t];
    start = last + 1;
  }
  *ascending = in_order;
  // Bytes after the last end are a varint cut off.
  return valid && start == bytes.size();
}

}  // namespace tessarin::aggregation::internal
