/*
 * Gives int64 values their byte form, hash and type id. Values travel as varints of their unsigned
 * 64-bit pattern; one parser reads a value off the front of longer input, the other accepts only a
 * single varint that fills the input.
 */
#include "tessarin/aggregation/public/default_ops.h"

#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "util/coding/coder.h"

namespace tessarin::aggregation {

void DefaultOps<int64_t>::AppendToString(const int64_t& value, std::string* out) const {
  char buffer[util::kMaxVarint64Bytes];
  util::Encoder encoder(buffer, sizeof(buffer));
  // The cast keeps the sign bits, so -1 takes ten bytes, the longest form, while 300 takes two.
  encoder.put_varint64(static_cast<uint64_t>(value));
  out->append(encoder.contents());
}

void DefaultOps<int64_t>::SerializeToStream(const int64_t& value,
                                            google::protobuf::io::CodedOutputStream* out) const {
  out->WriteVarint64(static_cast<uint64_t>(value));
}

int DefaultOps<int64_t>::ParseFromBytes(absl::string_view bytes, int64_t* value) const {
  uint64_t parsed = 0;
  const char* end = util::ParseVarint64Bounded(bytes.data(), bytes.data() + bytes.size(), &parsed);
  if (end == nullptr) return -1;
  *value = static_cast<int64_t>(parsed);
  return static_cast<int>(end - bytes.data());
}

uint64_t DefaultOps<int64_t>::Hash(const int64_t& value) const {
  // FNV-1a over the eight little-endian bytes; nothing depends on the choice.
  uint64_t hash = 14695981039346656037ull;
  uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    hash ^= (bits >> (8 * i)) & 0xff;
    hash *= 1099511628211ull;
  }
  return hash;
}

int DefaultOps<int64_t>::TypeId() const { return DefaultOpsType::INT64; }

bool ParseExactByteForm(absl::string_view bytes, int64_t* value) {
  // An empty view may have a null data pointer, which would equal the null of a failed parse and
  // pass the end check below.
  if (bytes.empty()) return false;
  uint64_t parsed = 0;
  const char* end = util::ParseVarint64Bounded(bytes.data(), bytes.data() + bytes.size(), &parsed);
  if (end != bytes.data() + bytes.size()) return false;
  *value = static_cast<int64_t>(parsed);
  return true;
}

}  // namespace tessarin::aggregation
