// Elias-gamma bit coding.
//
// The gamma code of v >= 1 with n = floor(log2 v) is, in the order the bits are
// written (least significant bit of the stream first): n one-bits, a zero-bit,
// then the n low bits of v, lowest first; 2n + 1 bits in all. Bits are packed
// least significant first into 64-bit words stored little-endian.
//
// Nothing in the library reads gamma codes; the table below is built and the
// coder proved against it once, when the library loads.
#ifndef TALLYHUB_UTIL_CODING_BITCODING_H_
#define TALLYHUB_UTIL_CODING_BITCODING_H_

#include <cstddef>
#include <cstdint>

namespace util {

// Entry v (1 to 255): the bit length of the gamma code of v in the top 8 bits,
// the code's bits (first bit lowest) in the low 24 bits. Entry 0 stays 0.
// Filled when the library loads.
extern uint32_t kGammaCodeTable[256];

// Writes bits, least significant first, into 64-bit words. REQUIRES: the
// caller's zeroed buffer has room for every bit written.
class BitEncoder {
 public:
  BitEncoder(uint64_t* words, size_t num_words) : words_(words), num_words_(num_words) {}

  // Writes the low `count` (0 to 64) bits of `bits`.
  void PutBits(uint64_t bits, int count);
  // Writes the gamma code of `value` (>= 1).
  void PutGamma(uint64_t value);
  // Bits written so far.
  size_t bit_count() const { return bit_count_; }
  // Bytes that hold the bits written, the last one padded with zero bits.
  size_t byte_count() const { return (bit_count_ + 7) / 8; }

 private:
  uint64_t* words_;
  size_t num_words_;
  size_t bit_count_ = 0;
};

// Reads gamma-coded values from a byte range.
class GammaBitReader {
 public:
  GammaBitReader(const char* data, size_t size);

  // Reads one value into `value`; false when the input ends first (or the code
  // announces a value above 64 bits).
  bool GetGamma(uint64_t* value);

 private:
  // Tops up the window; false when no byte is left.
  bool Refill();
  // Takes `count` (1 to 64) bits that the window holds.
  uint64_t TakeBits(int count);

  const unsigned char* pos_;
  const unsigned char* end_;
  uint64_t window_ = 0;  // buffered bits, next bit lowest
  int window_bits_ = 0;  // valid bits in window_
};

}  // namespace util

#endif  // TALLYHUB_UTIL_CODING_BITCODING_H_
