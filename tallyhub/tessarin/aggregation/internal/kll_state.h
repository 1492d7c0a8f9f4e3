// The KllQuantilesStateProto form of a KLL sketch's levels: the four level
// encodings, and reading a state with every check.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_STATE_H_
#define TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_STATE_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"
#include "tessarin/aggregation/public/kll_compactor_stack.h"

namespace tessarin::aggregation::internal {

// Appends the byte form of `value`: its unsigned bit pattern as a varint.
void AppendByteForm(int64_t value, std::string* out);

// The longest run of equal values that a reader accepts from a state of
// compactor size k: 4 * min(k, 536870911).
int64_t RunLimit(int32_t k);

// Writes one sorted level in `encoding` (see KLLEncoding) for a state of
// compactor size k.
absl::Status WriteLevel(int32_t encoding, const std::vector<int64_t>& sorted, int32_t k,
                        KllQuantilesStateProto::Compactor* out);

// True when a sorted level is written in the delta run-length form under the
// run-length preference: at least 2 values, a range below 2^62, more than half
// of the neighbours equal, and no run longer than `run_limit`. (After a merge
// lowered k, a level can hold longer runs than its own state would let a
// reader take; such a level is written in the difference form instead.)
bool QualifiesForRunLength(const std::vector<int64_t>& sorted, int64_t run_limit);

// The delta run-length form of a qualifying sorted level.
absl::Status EncodeRunLength(const std::vector<int64_t>& sorted, std::string* out);

// The most values the reader decodes from one state. A sketch retains fewer
// than about 3 * k values, so only a state of a sketch with k above some
// 350000 (far beyond any accuracy this library is used for) holds more; a
// crafted state could otherwise make a few dozen bytes decode into billions of
// values, since both num_values and k are the sender's to choose.
inline constexpr int64_t kMaxStateValues = int64_t{1} << 20;

// How many more values a state may make the reader decode: every stored value
// stands for at least one of the state's num_values, and no state decodes into
// more than kMaxStateValues.
class ValueBudget {
 public:
  explicit ValueBudget(int64_t num_values)
      : num_values_(num_values), remaining_(std::min(num_values, kMaxStateValues)) {}
  // True when `count` more values fit.
  bool Has(int64_t count) const { return count <= remaining_; }
  // Takes `count` values, or fails (INVALID_ARGUMENT) when fewer are left.
  absl::Status Take(int64_t count) {
    if (count > remaining_) return Exceeded();
    remaining_ -= count;
    return absl::OkStatus();
  }

 private:
  absl::Status Exceeded() const;

  int64_t num_values_;
  int64_t remaining_;
};

// A vector that leaves the values it grows by unset: the reader sizes a level
// for the most values its bytes can hold before it decodes them, and touches
// only what it writes.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};
using DecodedValues = std::vector<int64_t, UninitializedAllocator<int64_t>>;

// Appends the delta run-length form to `out`, with runs of at most
// `run_limit` values, taking each value from `budget`.
absl::Status DecodeRunLength(absl::string_view bytes, int64_t run_limit, ValueBudget* budget,
                             DecodedValues* out);

// What a state holds besides its levels, decoded and checked.
struct KllStateScalars {
  int64_t min = 0;  // widened by every decoded value and the sampled item
  int64_t max = 0;
  int32_t k = 0;
  int64_t inv_eps = 0;
  int64_t sampled_item = 0;
  int64_t sampled_weight = 0;
  int32_t log_capacity = 0;
};

// Everything a state holds, decoded and checked.
struct KllStateContents : KllStateScalars {
  std::vector<std::vector<int64_t>> levels;  // bottom level first
};

// The same with every level in one buffer, reserved once: level i is
// values[level_ends[i-1], level_ends[i]) (from 0 for level 0).
struct DecodedKllState : KllStateScalars {
  DecodedValues values;
  // Room for the most levels a state may have without an allocation.
  absl::InlinedVector<size_t, KLLCompactorStack::kMaxLevels> level_ends;
  absl::InlinedVector<bool, KLLCompactorStack::kMaxLevels> level_sorted;
  // Views of the levels; valid while `values` is unchanged.
  LevelSpans Levels() const;
};

// Reads and checks `state`; a state with num_values 0 reads as empty contents
// without further checks. Never decodes more values than num_values, nor more
// than kMaxStateValues. `out` must be freshly constructed.
absl::Status DecodeKllState(const AggregatorStateProto& state, DecodedKllState* out);
absl::StatusOr<KllStateContents> ReadKllState(const AggregatorStateProto& state);

}  // namespace tessarin::aggregation::internal

#endif  // TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_STATE_H_
