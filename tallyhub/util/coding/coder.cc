#include "util/coding/coder.h"

#include "base/logging.h"

namespace util {
namespace {

// The values are small most of the time: the one-byte case leaves the loop
// at once.
template <typename T>
char* EncodeVarint(char* dst, T value) {
  auto* out = reinterpret_cast<unsigned char*>(dst);
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return reinterpret_cast<char*>(out);
}

}  // namespace

Encoder::Encoder(void* buffer, size_t size)
    : buf_(static_cast<char*>(buffer)),
      limit_(static_cast<char*>(buffer) + size),
      underlying_buffer_(nullptr),
      orig_(static_cast<char*>(buffer)) {}

Encoder::Encoder(size_t size)
    : buf_(new char[size]), limit_(buf_ + size), underlying_buffer_(buf_), orig_(buf_) {}

// Writers trust the caller to have made room, so an overrun shows up here at
// the latest; ending the process beats running on over corrupted memory.
Encoder::~Encoder() {
  CHECK(buf_ <= limit_);
  // A buffer that is no longer the start was handed over, not ours to free.
  if (underlying_buffer_ != nullptr && underlying_buffer_ == orig_) delete[] underlying_buffer_;
}

void Encoder::put_varint32(uint32_t value) { buf_ = EncodeVarint32(buf_, value); }

void Encoder::put_varint64(uint64_t value) { buf_ = EncodeVarint64(buf_, value); }

char* EncodeVarint32(char* dst, uint32_t value) { return EncodeVarint(dst, value); }

char* EncodeVarint64(char* dst, uint64_t value) { return EncodeVarint(dst, value); }

namespace {

// Decodes a varint of which all ten bytes are known to be readable.
const char* ParseVarint64Fast(const unsigned char* p, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarint64Bytes; ++i) {
    uint64_t byte = p[i];
    if (i == kMaxVarint64Bytes - 1 && byte > 1) return nullptr;
    result |= (byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      *value = result;
      return reinterpret_cast<const char*>(p + i + 1);
    }
  }
  return nullptr;
}

// Decodes byte by byte when fewer than ten bytes are left before `limit`.
const char* ParseVarint64Slow(const unsigned char* p, const unsigned char* limit, uint64_t* value) {
  uint64_t result = 0;
  // With fewer than ten bytes left no tenth byte fits, so a ninth byte that
  // announces another one is a failure like running into the limit.
  for (int i = 0; i < kMaxVarint64Bytes - 1 && p + i < limit; ++i) {
    uint64_t byte = p[i];
    result |= (byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      *value = result;
      return reinterpret_cast<const char*>(p + i + 1);
    }
  }
  return nullptr;
}

}  // namespace

const char* ParseVarint64Bounded(const char* start, const char* limit, uint64_t* value) {
  const auto* p = reinterpret_cast<const unsigned char*>(start);
  const auto* end = reinterpret_cast<const unsigned char*>(limit);
  if (p >= end) return nullptr;
  if (end - p >= kMaxVarint64Bytes) {
    if (*p < 0x80) {
      *value = *p;
      return start + 1;
    }
    return ParseVarint64Fast(p, value);
  }
  return ParseVarint64Slow(p, end, value);
}

const char* ParseVarint32Bounded(const char* start, const char* limit, uint32_t* value) {
  const auto* p = reinterpret_cast<const unsigned char*>(start);
  const auto* end = reinterpret_cast<const unsigned char*>(limit);
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarint32Bytes && p + i < end; ++i) {
    uint32_t byte = p[i];
    if (i == kMaxVarint32Bytes - 1 && byte >= 16) return nullptr;
    result |= (byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      *value = result;
      return start + i + 1;
    }
  }
  return nullptr;
}

}  // namespace util
