#include "tessarin/aggregation/internal/kll_sorted_runs.h"

#include <algorithm>
#include <utility>

namespace tessarin::aggregation::internal {
namespace {

// A merge of fewer values than this runs as one chain: two chains would
// barely overlap before one side runs out.
constexpr size_t kTwoChainsFrom = 32;

// Every other value of values[0, size) on, starting with the one whose
// position in the whole merge (`position` for values[0]) has the parity of
// `first`.
int64_t* CopyEveryOther(const int64_t* values, size_t size, size_t position, size_t first,
                        int64_t* out) {
  for (size_t i = (position & 1) == first ? 0 : 1; i < size; i += 2) *out++ = values[i];
  return out;
}

// Where the chains of a merge write the value at position p of the merged
// values: every position, or every other one (see MergeEveryOther).
struct AllPositions {
  size_t Front(size_t p) const { return p; }
  size_t Back(size_t p) const { return p; }
};

// A dropped position's value goes to the slot of the position the chain
// writes next, which overwrites it; only where the two chains meet does it
// land in a slot of the other chain (see MergeEveryOther).
struct KeptPositions {
  size_t first;
  size_t Front(size_t p) const { return (p + 1 - first) >> 1; }
  size_t Back(size_t p) const { return (p - first) >> 1; }
};

// Merges the sorted a[0, a_size) and b[0, b_size) (b's values `kStride`
// apart), both not empty, as two chains in one loop: the front chain takes
// the smallest values up to position (a_size + b_size) / 2, the back chain
// the largest down to it. Each step of a chain waits for the comparison of
// its step before; the other chain's step has the processor's time meanwhile.
// Both chains write the values of their positions, which do not depend on
// which of two equal values a chain takes. Returns the values at positions
// middle - 1 and middle.
template <size_t kStride, typename Slots>
std::pair<int64_t, int64_t> MergeByTwoChains(const int64_t* a, size_t a_size, const int64_t* b,
                                             size_t b_size, Slots slots, int64_t* out) {
  const size_t middle = (a_size + b_size) / 2;
  // The front chain has taken the values before its candidates *fa and *fb
  // (x and y); the back chain those after its candidates *ba and *bb (u and
  // v). Positions [front, back) are still to be written.
  const int64_t* fa = a;
  const int64_t* fb = b;
  const int64_t* ba = a + (a_size - 1);
  const int64_t* bb = b + (b_size - 1) * kStride;
  size_t front = 0;
  size_t back = a_size + b_size;
  int64_t x = *fa;
  int64_t y = *fb;
  int64_t u = *ba;
  int64_t v = *bb;
  // Each round runs as many steps as no chain can run off either side's end
  // or past the middle, loading the values behind each candidate ahead.
  for (;;) {
    const size_t a_ahead = a_size - 1 - static_cast<size_t>(fa - a);
    const size_t b_ahead = b_size - 1 - static_cast<size_t>(fb - b) / kStride;
    const size_t a_behind = static_cast<size_t>(ba - a);
    const size_t b_behind = static_cast<size_t>(bb - b) / kStride;
    const size_t steps = std::min({a_ahead, b_ahead, a_behind, b_behind, middle - front});
    if (steps == 0) break;
    for (size_t step = 0; step < steps; ++step) {
      const bool front_takes_a = x <= y;
      out[slots.Front(front++)] = std::min(x, y);
      const int64_t a_next = fa[1];
      const int64_t b_next = fb[kStride];
      x = front_takes_a ? a_next : x;
      y = front_takes_a ? y : b_next;
      fa += front_takes_a;
      fb += !front_takes_a * kStride;

      const bool back_takes_a = u > v;
      out[slots.Back(--back)] = std::max(u, v);
      const int64_t a_prev = ba[-1];
      const int64_t b_prev = *(bb - kStride);
      u = back_takes_a ? a_prev : u;
      v = back_takes_a ? v : b_prev;
      ba -= back_takes_a;
      bb -= !back_takes_a * kStride;
    }
  }
  // a[0, i) and b[0, j) taken from the front, a[ia, a_size) and
  // b[jb, b_size) from the back.
  size_t i = static_cast<size_t>(fa - a);
  size_t j = static_cast<size_t>(fb - b) / kStride;
  size_t ia = static_cast<size_t>(ba - a) + 1;
  size_t jb = static_cast<size_t>(bb - b) / kStride + 1;
  while (front < middle) {
    const bool take_a = j == b_size || (i < a_size && a[i] <= b[j * kStride]);
    out[slots.Front(front++)] = take_a ? a[i++] : b[j++ * kStride];
  }
  while (back > middle) {
    const bool take_a = jb == 0 || (ia > 0 && a[ia - 1] > b[(jb - 1) * kStride]);
    out[slots.Back(--back)] = take_a ? a[--ia] : b[--jb * kStride];
  }
  // The largest value the front chain took and the smallest the back took.
  const int64_t below = i == 0   ? b[(j - 1) * kStride]
                        : j == 0 ? a[i - 1]
                                 : std::max(a[i - 1], b[(j - 1) * kStride]);
  const int64_t above = ia == a_size   ? b[jb * kStride]
                        : jb == b_size ? a[ia]
                                       : std::min(a[ia], b[jb * kStride]);
  return {below, above};
}

void MergeByOneChain(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size,
                     size_t stride, int64_t* out) {
  size_t i = 0;
  size_t j = 0;
  while (i < a_size && j < b_size) {
    const bool take_a = a[i] <= b[j * stride];
    *out++ = take_a ? a[i] : b[j * stride];
    i += take_a;
    j += !take_a;
  }
  out = std::copy(a + i, a + a_size, out);
  for (; j < b_size; ++j) *out++ = b[j * stride];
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

void MergeInto(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size, size_t stride,
               int64_t* out) {
  if (a_size == 0 || b_size == 0 || a_size + b_size < kTwoChainsFrom || stride > 2) {
    MergeByOneChain(a, a_size, b, b_size, stride, out);
  } else if (stride == 1) {
    MergeByTwoChains<1>(a, a_size, b, b_size, AllPositions{}, out);
  } else {
    MergeByTwoChains<2>(a, a_size, b, b_size, AllPositions{}, out);
  }
}

size_t MergeEveryOther(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size,
                       size_t first, int64_t* out) {
  const size_t total = a_size + b_size;
  if (a_size > 0 && b_size > 0 && total >= kTwoChainsFrom) {
    const auto [below, above] =
        MergeByTwoChains<1>(a, a_size, b, b_size, KeptPositions{first}, out);
    // Where the chains meet, the dropped one of positions middle - 1 and
    // middle went to the kept one's slot, perhaps after the kept value did:
    // the kept value goes there again.
    const size_t middle = total / 2;
    out[(middle - first) >> 1] = ((middle - 1) & 1) == first ? below : above;
    return (total - first + 1) / 2;
  }
  int64_t* const start = out;
  size_t i = 0;
  size_t j = 0;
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
