/*
 * Draws raw bytes from RtlGenRandom and builds unbiased integers on top of them. RandomInRange
 * takes eight bytes per attempt from RandBytes and redraws until the value can be reduced evenly.
 */
#include "mini_selvane/base/rand_util.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "mini_selvane/base/logging.h"
#include "platform/random.h"

namespace mini_selvane {

void RandBytes(void* output, size_t size) {
  auto* bytes = static_cast<unsigned char*>(output);
  while (size > 0) {
    // The source takes a 32-bit length.
    ULONG piece = static_cast<ULONG>(std::min<size_t>(size, std::numeric_limits<ULONG>::max()));
    bool success = RtlGenRandom(bytes, piece);
    CHECK(success);
    bytes += piece;
    size -= piece;
  }
}

int RandomInRange(int min, int max) {
  CHECK_LE(min, max);
  // Widening first keeps INT_MAX - INT_MIN from overflowing; the range is then 2^32.
  uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  // Values above the largest multiple of `range` would favour small results.
  uint64_t max_acceptable = kLargest - (kLargest % range + 1) % range;
  uint64_t value;
  // For range 26 the top 16 values are rejected, leaving an exact multiple of 26.
  do {
    RandBytes(&value, sizeof(value));
  } while (value > max_acceptable);
  return static_cast<int>(min + static_cast<int64_t>(value % range));
}

}  // namespace mini_selvane
