#include "tessarin/aggregation/internal/kll_sorted_runs.h"

#include <algorithm>

namespace tessarin::aggregation::internal {
namespace {

// Every other value of values[0, size) on, starting with the one whose
// position in the whole merge (`position` for values[0]) has the parity of
// `first`.
int64_t* CopyEveryOther(const int64_t* values, size_t size, size_t position, size_t first,
                        int64_t* out) {
  for (size_t i = (position & 1) == first ? 0 : 1; i < size; i += 2) *out++ = values[i];
  return out;
}

}  // namespace

void MergeBackward(int64_t* out, size_t size, const int64_t* values, size_t count, size_t stride) {
  size_t i = size;
  size_t j = count;
  int64_t* write = out + size + count;
  if (i >= 2 && j >= 2) {
    const int64_t* theirs = values + (j - 1) * stride;
    int64_t own = out[i - 1];
    int64_t next = *theirs;
    // Stops while each side still has a value behind its candidate.
    while (i >= 2 && j >= 2) {
      const bool own_larger = own > next;
      *--write = std::max(own, next);
      const int64_t own_behind = out[i - 2];
      const int64_t next_behind = *(theirs - stride);
      own = own_larger ? own_behind : own;
      next = own_larger ? next : next_behind;
      i -= own_larger;
      j -= !own_larger;
      theirs -= own_larger ? 0 : stride;
    }
  }
  while (i > 0 && j > 0) {
    const int64_t own = out[i - 1];
    const int64_t next = values[(j - 1) * stride];
    if (own > next) {
      *--write = own;
      --i;
    } else {
      *--write = next;
      --j;
    }
  }
  // What is left of the level is already in place.
  while (j > 0) *--write = values[--j * stride];
}

size_t MergeEveryOther(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size,
                       size_t first, int64_t* out) {
  int64_t* const start = out;
  size_t i = 0;
  size_t j = 0;
  if (a_size >= 2 && b_size >= 2) {
    int64_t x = a[0];
    int64_t y = b[0];
    // Every step writes its value; only a kept one is followed by a step of
    // the output.
    while (i + 1 < a_size && j + 1 < b_size) {
      const bool take_a = x <= y;
      *out = std::min(x, y);
      out += ((i + j) & 1) == first;
      const int64_t a_next = a[i + 1];
      const int64_t b_next = b[j + 1];
      x = take_a ? a_next : x;
      y = take_a ? y : b_next;
      i += take_a;
      j += !take_a;
    }
  }
  while (i < a_size && j < b_size) {
    const bool take_a = a[i] <= b[j];
    *out = take_a ? a[i] : b[j];
    out += ((i + j) & 1) == first;
    i += take_a;
    j += !take_a;
  }
  out = CopyEveryOther(a + i, a_size - i, i + j, first, out);
  out = CopyEveryOther(b + j, b_size - j, i + j, first, out);
  return static_cast<size_t>(out - start);
}

}  // namespace tessarin::aggregation::internal
