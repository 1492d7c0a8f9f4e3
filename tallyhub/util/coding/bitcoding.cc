#include "util/coding/bitcoding.h"

#include <bit>

#include "base/logging.h"

namespace util {

uint32_t kGammaCodeTable[256];

namespace {

// Shifts by 64 are undefined in C++, and whole words are common here.
uint64_t LowBits(uint64_t bits, int count) {
  return count >= 64 ? bits : bits & ((uint64_t{1} << count) - 1);
}

uint64_t ShiftRight(uint64_t bits, int count) { return count >= 64 ? 0 : bits >> count; }

uint64_t LoadLittleEndian64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

void BitEncoder::PutBits(uint64_t bits, int count) {
  bits = LowBits(bits, count);
  while (count > 0) {
    size_t word = bit_count_ / 64;
    int offset = static_cast<int>(bit_count_ % 64);
    int take = count < 64 - offset ? count : 64 - offset;
    CHECK_LT(word, num_words_);
    words_[word] |= LowBits(bits, take) << offset;
    bits = ShiftRight(bits, take);
    count -= take, bit_count_ += take;
  }
}

void BitEncoder::PutGamma(uint64_t value) {
  int n = std::bit_width(value) - 1;
  PutBits(LowBits(~uint64_t{0}, n), n);  // n one-bits, then a zero-bit
  PutBits(0, 1);
  PutBits(value, n);  // the low n bits; the leading one is implied
}

GammaBitReader::GammaBitReader(const char* data, size_t size)
    : pos_(reinterpret_cast<const unsigned char*>(data)),
      end_(reinterpret_cast<const unsigned char*>(data) + size) {}

bool GammaBitReader::Refill() {
  if (pos_ == end_) return false;
  if (window_bits_ == 0 && end_ - pos_ >= 8) {  // a whole word at once
    window_ = LoadLittleEndian64(pos_);
    pos_ += 8;
    window_bits_ = 64;
    return true;
  }
  while (window_bits_ <= 56 && pos_ < end_) {
    window_ |= uint64_t{*pos_++} << window_bits_;
    window_bits_ += 8;
  }
  return true;
}

uint64_t GammaBitReader::TakeBits(int count) {
  uint64_t bits = LowBits(window_, count);
  window_ = ShiftRight(window_, count);
  window_bits_ -= count;
  return bits;
}

bool GammaBitReader::GetGamma(uint64_t* value) {
  // Bits above window_bits_ are zero: a window of only ones needs more bytes.
  int n = 0;
  for (;;) {
    if (window_bits_ == 0 && !Refill()) return false;
    int ones = std::countr_one(window_);
    if (ones < window_bits_) {
      n += ones;
      TakeBits(ones + 1);  // the ones and the zero-bit after them
      break;
    }
    n += window_bits_;
    TakeBits(window_bits_);
  }
  if (n > 63) return false;
  uint64_t low = 0;
  for (int got = 0; got < n;) {
    if (window_bits_ == 0 && !Refill()) return false;
    int take = n - got < window_bits_ ? n - got : window_bits_;
    low |= TakeBits(take) << got;
    got += take;
  }
  *value = (uint64_t{1} << n) + low;
  return true;
}

namespace {

// Builds kGammaCodeTable with the bit encoder, then reads all 255 codes back
// through the reader: a failure means a broken coder, so the checks are fatal.
void BuildAndCheckGammaCodeTable() {
  for (uint64_t v = 1; v <= 255; ++v) {
    uint64_t words[2] = {0, 0};
    BitEncoder encoder(words, 2);
    encoder.PutGamma(v);
    int length = static_cast<int>(encoder.bit_count());
    uint64_t value = LowBits(words[0], length);
    CHECK((value & 0xffffff) == value);
    kGammaCodeTable[v] = static_cast<uint32_t>(length) << 24 | static_cast<uint32_t>(value);
  }

  constexpr size_t kBufferBytes = 2048;
  uint64_t words[kBufferBytes / 8] = {};
  BitEncoder encoder(words, kBufferBytes / 8);
  for (int v = 1; v <= 255; ++v) {
    encoder.PutBits(kGammaCodeTable[v] & 0xffffff, static_cast<int>(kGammaCodeTable[v] >> 24));
  }
  char bytes[kBufferBytes];  // the words in their little-endian byte order
  for (size_t i = 0; i < kBufferBytes; ++i) {
    bytes[i] = static_cast<char>(words[i / 8] >> (i % 8 * 8));
  }
  GammaBitReader bd(bytes, encoder.byte_count());  // padded to a whole byte
  for (uint64_t i = 1; i <= 255; ++i) {
    uint64_t v = 0;
    CHECK(bd.GetGamma(&v));
    CHECK(v == i);
  }
}

[[maybe_unused]] const bool gamma_code_table_checked = (BuildAndCheckGammaCodeTable(), true);

}  // namespace
}  // namespace util
