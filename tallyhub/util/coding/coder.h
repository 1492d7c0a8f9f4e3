// Base-128 varints and the byte buffer they are written into.
//
// A varint carries an unsigned integer in groups of 7 bits, least significant
// group first; bit 7 of a byte is set when another byte follows. Signed values
// are written as their unsigned bit pattern (no zigzag), so a negative 64-bit
// value always takes ten bytes.
#ifndef TALLYHUB_UTIL_CODING_CODER_H_
#define TALLYHUB_UTIL_CODING_CODER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

inline constexpr int kMaxVarint32Bytes = 5;
inline constexpr int kMaxVarint64Bytes = 10;

// Writes `value` at `dst` (room for kMaxVarint32Bytes needed) and returns the
// position after the last byte written.
char* EncodeVarint32(char* dst, uint32_t value);

// Writes `value` at `dst` (room for kMaxVarint64Bytes needed) and returns the
// position after the last byte written.
char* EncodeVarint64(char* dst, uint64_t value);

// Reads one 64-bit varint from [start, limit). Returns the position after it,
// or null when the bytes end inside the varint or it is longer than ten bytes
// (a tenth byte above 1 overflows). `value` is written only on success.
const char* ParseVarint64Bounded(const char* start, const char* limit, uint64_t* value);

// Reads one 32-bit varint from [start, limit): at most five bytes, the fifth
// below 16. Returns the position after it or null; `value` is written only on
// success.
const char* ParseVarint32Bounded(const char* start, const char* limit, uint32_t* value);

// A byte buffer being written. It either writes into memory the caller owns or
// into a heap buffer of its own. REQUIRES of every writer: room for what it
// writes (the encoder does not grow).
class Encoder {
 public:
  // Writes into the caller's `size` bytes at `buffer`.
  Encoder(void* buffer, size_t size);
  // Writes into a heap buffer of `size` bytes that the encoder owns.
  explicit Encoder(size_t size);
  // Ends the process if a write ran past the end of the usable space.
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void put_varint32(uint32_t value);
  void put_varint64(uint64_t value);

  size_t length() const { return static_cast<size_t>(buf_ - orig_); }
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }
  const char* base() const { return orig_; }
  std::string_view contents() const { return std::string_view(orig_, length()); }

 private:
  char* buf_;                // write position
  char* limit_;              // end of the usable space
  char* underlying_buffer_;  // the buffer the encoder owns, or null
  char* orig_;               // start of the buffer
};

}  // namespace util

#endif  // TALLYHUB_UTIL_CODING_CODER_H_
