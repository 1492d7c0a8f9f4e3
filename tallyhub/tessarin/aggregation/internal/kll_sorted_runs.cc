#include "tessarin/aggregation/internal/kll_sorted_runs.h"

#include <algorithm>

namespace tessarin::aggregation::internal {
namespace {

// A merge of fewer values than this runs as one chain, and one of fewer
// than kFourChainsFrom as two: more chains would barely overlap before they
// meet.
constexpr size_t kChainsFrom = 8;
constexpr size_t kFourChainsFrom = 64;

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
// writes next, which overwrites it; only where two chains meet does it land
// in a slot of the other chain (see MergeEveryOther).
struct KeptPositions {
  size_t first;
  size_t Front(size_t p) const { return (p + 1 - first) >> 1; }
  size_t Back(size_t p) const { return (p - first) >> 1; }
};

// A part of a merge: the merge of a[a_begin, a_end) and b[b_begin, b_end),
// which takes positions [a_begin + b_begin, a_end + b_end) of the whole.
struct Part {
  size_t a_begin, a_end, b_begin, b_end;
};

// Takes a part's smallest values in turn, writing positions from the part's
// first on. b's values lie kStride apart.
template <size_t kStride, typename Slots>
class FrontChain {
 public:
  FrontChain(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size, const Part& part,
             Slots slots, int64_t* out)
      : a_(a),
        b_(b),
        i_(part.a_begin),
        j_(part.b_begin),
        part_(part),
        a_last_(a_size - 1),
        b_last_(b_size - 1),
        slots_(slots),
        out_(out) {}

  // Steps that cannot run past the end of either side.
  size_t SafeSteps() const { return std::min(part_.a_end - i_, part_.b_end - j_); }
  // The next position written: a part's positions count from a[0] and b[0]
  // on, so each value taken moves it by one.
  size_t position() const { return i_ + j_; }

  void Step() {
    const int64_t x = a_[i_];
    const int64_t y = b_[j_ * kStride];
    const bool take_b = y < x;
    out_[slots_.Front(i_ + j_)] = take_b ? y : x;
    i_ += !take_b;
    j_ += take_b;
  }

  // A step that takes from the side that has values left once the other
  // has none. Its loads stay within a[0, a_last] and b's first b_last + 1
  // values: outside the part, what they load is not taken.
  void BoundedStep() {
    const bool a_left = i_ < part_.a_end;
    const bool b_left = j_ < part_.b_end;
    const int64_t x = a_[std::min(i_, a_last_)];
    const int64_t y = b_[std::min(j_, b_last_) * kStride];
    const bool take_a = a_left & (!b_left | (x <= y));
    out_[slots_.Front(i_ + j_)] = take_a ? x : y;
    i_ += take_a;
    j_ += !take_a;
  }

  void FinishAt(size_t position) {
    while (i_ + j_ < position) BoundedStep();
  }

  // The largest value taken: the one at the position before this chain's.
  int64_t LastTaken() const {
    if (i_ == part_.a_begin) return b_[(j_ - 1) * kStride];
    if (j_ == part_.b_begin) return a_[i_ - 1];
    return std::max(a_[i_ - 1], b_[(j_ - 1) * kStride]);
  }

 private:
  const int64_t* a_;
  const int64_t* b_;
  size_t i_, j_;  // the candidates
  Part part_;
  size_t a_last_, b_last_;  // of the whole of a and b, not empty
  Slots slots_;
  int64_t* out_;
};

// Takes a part's largest values in turn, writing positions from the part's
// last down.
template <size_t kStride, typename Slots>
class BackChain {
 public:
  BackChain(const int64_t* a, const int64_t* b, const Part& part, Slots slots, int64_t* out)
      : a_(a), b_(b), ia_(part.a_end), jb_(part.b_end), part_(part), slots_(slots), out_(out) {}

  size_t SafeSteps() const { return std::min(ia_ - part_.a_begin, jb_ - part_.b_begin); }
  // One past the next position written.
  size_t position() const { return ia_ + jb_; }

  void Step() {
    const int64_t u = a_[ia_ - 1];
    const int64_t v = b_[(jb_ - 1) * kStride];
    const bool take_a = u > v;
    out_[slots_.Back(ia_ + jb_ - 1)] = take_a ? u : v;
    ia_ -= take_a;
    jb_ -= !take_a;
  }

  // As FrontChain::BoundedStep.
  void BoundedStep() {
    const bool a_left = ia_ > part_.a_begin;
    const bool b_left = jb_ > part_.b_begin;
    const int64_t u = a_[std::max<size_t>(ia_, 1) - 1];
    const int64_t v = b_[(std::max<size_t>(jb_, 1) - 1) * kStride];
    const bool take_a = a_left & (!b_left | (u > v));
    out_[slots_.Back(ia_ + jb_ - 1)] = take_a ? u : v;
    ia_ -= take_a;
    jb_ -= !take_a;
  }

  void FinishAt(size_t position) {
    while (ia_ + jb_ > position) BoundedStep();
  }

  // The smallest value taken: the one at this chain's position.
  int64_t LastTaken() const {
    if (ia_ == part_.a_end) return b_[jb_ * kStride];
    if (jb_ == part_.b_end) return a_[ia_];
    return std::min(a_[ia_], b_[jb_ * kStride]);
  }

 private:
  const int64_t* a_;
  const int64_t* b_;
  size_t ia_, jb_;  // one past the candidates
  Part part_;
  Slots slots_;
  int64_t* out_;
};

// How many of a's values lie among the first `position` values of the merge
// of a[0, a_size) and b[0, b_size): where the merge path crosses that
// diagonal, by binary search.
template <size_t kStride>
size_t SplitAt(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size, size_t position) {
  size_t low = position > b_size ? position - b_size : 0;
  size_t length = std::min(position, a_size) - low;
  // The number of halvings depends on the length only, and each picks its
  // half by a select: no branch waits for a comparison.
  while (length > 0) {
    const size_t half = length / 2;
    const size_t mid = low + half;
    const bool above = a[mid] <= b[(position - mid - 1) * kStride];
    low = above ? mid + 1 : low;
    length = above ? length - half - 1 : half;
  }
  return low;
}

// A front and a back chain over one part, which meet at position `at`.
template <size_t kStride, typename Slots>
struct ChainPair {
  FrontChain<kStride, Slots> front;
  BackChain<kStride, Slots> back;
  size_t at;

  // Steps neither chain can run off its part's ends or past `at` in.
  size_t SafeSteps() const {
    return std::min({front.SafeSteps(), back.SafeSteps(), at - front.position()});
  }
  // Steps until the shorter chain of the two reaches `at`.
  size_t StepsLeft() const { return std::min(at - front.position(), back.position() - at); }
  void Step() {
    front.Step();
    back.Step();
  }
  void BoundedStep() {
    front.BoundedStep();
    back.BoundedStep();
  }
  void Finish() {
    front.FinishAt(at);
    back.FinishAt(at);
  }
};

// Runs the chains of every pair side by side until each pair has met: each
// step of a chain waits for the comparison of its step before, and the other
// chains' steps have the processor's time meanwhile. Each chain writes the
// values of its positions, which do not depend on which of two equal values
// it takes.
template <typename... Pairs>
void RunSideBySide(Pairs&... pairs) {
  // Rounds of as many steps as no chain can run out in.
  for (;;) {
    const size_t steps = std::min({pairs.SafeSteps()...});
    if (steps == 0) break;
    for (size_t step = 0; step < steps; ++step) (pairs.Step(), ...);
  }
  // Then bounded steps, still side by side; the chains' lengths differ by
  // one at most.
  const size_t left = std::min({pairs.StepsLeft()...});
  for (size_t step = 0; step < left; ++step) (pairs.BoundedStep(), ...);
  (pairs.Finish(), ...);
}

// Merges the sorted a[0, a_size) and b[0, b_size) (b's values `kStride`
// apart), neither empty, as two chains: one from each end.
// `meet(position, below, above)` is called where the chains met, with the
// values they wrote last.
template <size_t kStride, typename Slots, typename Meet>
void MergeByTwoChains(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size, Slots slots,
                      int64_t* out, Meet meet) {
  const Part whole{0, a_size, 0, b_size};
  ChainPair<kStride, Slots> pair{
      {a, a_size, b, b_size, whole, slots, out}, {a, b, whole, slots, out}, (a_size + b_size) / 2};
  RunSideBySide(pair);
  meet(pair.at, pair.front.LastTaken(), pair.back.LastTaken());
}

// As MergeByTwoChains, as four chains: the merge is split in two parts at
// its middle position, and each part runs a chain from each of its ends.
template <size_t kStride, typename Slots, typename Meet>
void MergeByFourChains(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size,
                       Slots slots, int64_t* out, Meet meet) {
  const size_t total = a_size + b_size;
  const size_t middle = total / 2;
  const size_t a_middle = SplitAt<kStride>(a, a_size, b, b_size, middle);
  const Part lower{0, a_middle, 0, middle - a_middle};
  const Part upper{a_middle, a_size, middle - a_middle, b_size};
  ChainPair<kStride, Slots> low{
      {a, a_size, b, b_size, lower, slots, out}, {a, b, lower, slots, out}, middle / 2};
  ChainPair<kStride, Slots> high{{a, a_size, b, b_size, upper, slots, out},
                                 {a, b, upper, slots, out},
                                 middle + (total - middle) / 2};
  RunSideBySide(low, high);
  meet(low.at, low.front.LastTaken(), low.back.LastTaken());
  meet(high.at, high.front.LastTaken(), high.back.LastTaken());
}

// Merges as many chains as the size makes worth it.
template <size_t kStride, typename Slots, typename Meet>
void MergeByChains(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size, Slots slots,
                   int64_t* out, Meet meet) {
  if (a_size + b_size < kFourChainsFrom) {
    MergeByTwoChains<kStride>(a, a_size, b, b_size, slots, out, meet);
  } else {
    MergeByFourChains<kStride>(a, a_size, b, b_size, slots, out, meet);
  }
}

void IgnoreMeeting(size_t, int64_t, int64_t) {}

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
  if (a_size == 0 || b_size == 0 || a_size + b_size < kChainsFrom || stride > 2) {
    MergeByOneChain(a, a_size, b, b_size, stride, out);
  } else if (stride == 1) {
    MergeByChains<1>(a, a_size, b, b_size, AllPositions{}, out, IgnoreMeeting);
  } else {
    MergeByChains<2>(a, a_size, b, b_size, AllPositions{}, out, IgnoreMeeting);
  }
}

size_t MergeEveryOther(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size,
                       size_t first, int64_t* out) {
  const size_t total = a_size + b_size;
  if (a_size > 0 && b_size > 0 && total >= kChainsFrom) {
    // Where two chains meet, the dropped one of positions p - 1 and p went
    // to the kept one's slot, perhaps after the kept value did: the kept
    // value goes there again.
    auto rewrite_kept = [first, out](size_t p, int64_t below, int64_t above) {
      out[(p - first) >> 1] = ((p - 1) & 1) == first ? below : above;
    };
    MergeByChains<1>(a, a_size, b, b_size, KeptPositions{first}, out, rewrite_kept);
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
