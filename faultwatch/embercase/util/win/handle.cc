/*
 * Converts handles to signed 32-bit numbers and back, by way of intptr_t so that the sign is kept.
 */
#include "embercase/util/win/handle.h"

#include <limits>

namespace embercase {

int32_t HandleValueToInt32(HANDLE handle) {
  intptr_t value = reinterpret_cast<intptr_t>(handle);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    __builtin_trap();
  }
  return static_cast<int32_t>(value);
}

HANDLE Int32ToHandleValue(int32_t value) {
  // Widened while signed, -1 becomes all ones at pointer width.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

}  // namespace embercase
