// Random bytes and integers from the system's cryptographic source.
#ifndef MINI_SELVANE_BASE_RAND_UTIL_H_
#define MINI_SELVANE_BASE_RAND_UTIL_H_

#include <cstddef>

namespace mini_selvane {

// Fills `size` bytes at `output`. A failure of the random source is a fatal
// check.
void RandBytes(void* output, size_t size);

// A uniformly drawn integer in [min, max]. Requires min <= max.
int RandomInRange(int min, int max);

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_RAND_UTIL_H_
