// The bytes of one level in the packed and difference forms: consecutive
// varints, decoded without a dependency from one value to the next.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_VARINT_RUN_H_
#define TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_VARINT_RUN_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"

namespace tessarin::aggregation::internal {

// How many values past the last decoded one DecodeVarintRun may overwrite.
inline constexpr size_t kVarintRunSlack = 8;

// The number of varints that end in `bytes`: each ends at a byte below 0x80.
size_t CountVarintEnds(absl::string_view bytes);

// Decodes the varints of `bytes` into values[0, *count), where `values` has
// room for CountVarintEnds(bytes) + kVarintRunSlack values; what it leaves
// past values[*count] means nothing. The values are those of reading the
// bytes with util::ParseVarint64Bounded one varint after the other; false
// when that would fail on one of them (longer than ten bytes, past 64 bits,
// or cut off by the end of `bytes`), and `values` then holds nothing
// meaningful. On success `ascending` tells whether the values, as signed,
// never fall from one to the next.
bool DecodeVarintRun(absl::string_view bytes, int64_t* values, size_t* count, bool* ascending);

}  // namespace tessarin::aggregation::internal

#endif  // TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_VARINT_RUN_H_
