// The KLL sketch as it was before its compaction was reworked for speed, kept
// only as the benchmark's baseline: every compaction sorts the whole level and
// releases its storage, every add goes through a status, a merge works on a
// copy of the whole sketch, and reading a state grows one vector per level and
// takes every value from its budget through a status.
// It draws from its random source exactly as the library's sketch does, so fed
// the same values and the same generator both end with the same levels.
#ifndef BENCH_KLL_REFERENCE_SKETCH_H_
#define BENCH_KLL_REFERENCE_SKETCH_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/random/bit_gen_ref.h"
#include "absl/random/distributions.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"
#include "util/coding/coder.h"

namespace reference {

// Keeps a bounded summary of int64 values in levels, where a value at level h stands for 2^h added
// ones. Sketch checks the count and tracks the range, Stack holds the levels, and Sampler takes
// over from the lowest levels once their share gets too small. When the stored values reach the
// capacity, full levels are halved into the level above. Sampler and Stack call each other: a full
// sampler hands its item to Stack::AddWeighted, which may compact and so enlarge that sampler.
// Random draws decide the result, so their order and number must not change.
class Stack;

// Holds one item that stands for weight_ values; when weight_ reaches capacity_, the item moves to
// the level of that weight. The stack is passed in rather than stored, so the sampler in a copied
// Stack cannot point back at the one it was copied from.
class Sampler {
 public:
  absl::Status Add(int64_t value, Stack& stack);
  absl::Status AddWeighted(int64_t value, int64_t weight, Stack& stack);
  void DoubleCapacity() {
    // The largest int64 halved is 2^62 - 1, so 2^61 still doubles to 2^62 and the capacity then
    // stays there; one more doubling would overflow.
    if (capacity_ <= std::numeric_limits<int64_t>::max() / 2) capacity_ *= 2;
    ++log_capacity_;
  }
  int64_t sampled_item() const { return sampled_item_; }
  int64_t weight() const { return weight_; }
  int64_t capacity() const { return capacity_; }
  int32_t log_capacity() const { return log_capacity_; }

 private:
  absl::Status Flush(Stack& stack);
  int64_t sampled_item_ = 0;
  int64_t weight_ = 0;
  int64_t capacity_ = 2;
  int32_t log_capacity_ = 1;
};

class Stack {
 public:
  static constexpr int kMaxLevels = 62;

  // Expects k of at least 3, the same floor MergeLevels demands, so that the top level always has
  // a usable capacity.
  Stack(int64_t inv_eps, int32_t k, absl::BitGenRef random)
      : inv_eps_(inv_eps), k_(k), random_(random) {
    AddLevel();
  }

  absl::Status Add(int64_t value) {
    if (sampler_) return sampler_->Add(value, *this);
    Append(0, value);
    return Compact();
  }

  // Splits the weight into powers of two and stores the value once per set bit. Without a sampler,
  // weight 13 (binary 1101) goes to levels 0, 2 and 3. With a sampler of capacity 4, the remainder
  // 1 goes to the sampler and the 3 multiples of 4 go to levels 2 and 3.
  absl::Status AddWeighted(int64_t value, int64_t weight) {
    if (weight < 1) return absl::OkStatus();
    uint64_t multiples = static_cast<uint64_t>(weight);
    int level = 0;
    if (sampler_) {
      // Capacity and level are read before the sampler is fed, because that call can flush,
      // compact and enlarge the sampler.
      int64_t capacity = sampler_->capacity();
      level = sampler_->log_capacity();
      multiples = static_cast<uint64_t>(weight / capacity);
      if (absl::Status status = sampler_->AddWeighted(value, weight % capacity, *this);
          !status.ok()) {
        return status;
      }
      if (multiples == 0) return Compact();
    }
    for (; multiples != 0; multiples >>= 1, ++level) {
      while (level >= static_cast<int>(levels_.size())) AddLevel();
      if (multiples & 1) Append(level, value);
    }
    return Compact();
  }

  absl::Status MergeFrom(const Stack& other) {
    if (other.sampler_ && other.sampler_->weight() != 0) {
      // The sampler must be at least as coarse as the other one before it takes over its item;
      // this also creates it if there is none.
      GrowSamplerTo(other.sampler_->capacity());
      if (absl::Status status = sampler_->AddWeighted(other.sampler_->sampled_item(),
                                                      other.sampler_->weight(), *this);
          !status.ok()) {
        return status;
      }
    }
    // A lone level has never been compacted, so its values are exact and do not pull this stack
    // down to the other's parameters.
    if (other.levels_.size() >= 2) {
      k_ = std::min(k_, other.k_);
      inv_eps_ = std::min(inv_eps_, other.inv_eps_);
    }
    AppendLevels(other.levels_);
    return Compact();
  }

  absl::Status MergeLevels(int64_t other_inv_eps, int32_t other_k,
                           const std::vector<std::vector<int64_t>>& other_levels) {
    // The parameters are checked before this call changes anything, since a smaller k would break
    // the floor of 3 on level capacities.
    if (other_inv_eps < 1 || other_k < 3) return absl::InvalidArgumentError("bad parameters");
    if (other_levels.size() >= 2) {
      k_ = std::min(k_, other_k);
      inv_eps_ = std::min(inv_eps_, other_inv_eps);
    }
    AppendLevels(other_levels);
    return Compact();
  }

  // Each pass doubles the sampler and gives up one level: going from no sampler to capacity 8
  // takes three passes, through 2 and 4.
  void GrowSamplerTo(int64_t capacity) {
    while (!sampler_ || sampler_->capacity() < capacity) HandBottomToSampler();
  }

  bool FairBit() { return (random_() & 1) != 0; }
  int64_t UniformBelow(int64_t n) {
    return absl::Uniform<int64_t>(absl::IntervalClosedOpen, random_, 0, n);
  }

  const std::vector<std::vector<int64_t>>& levels() const { return levels_; }
  Sampler* mutable_sampler() { return sampler_ ? &*sampler_ : nullptr; }

 private:
  // Raises 2/3 to the power n by repeated squaring: n = 5 (binary 101) multiplies the first and
  // the fourth power.
  static double TwoThirdsToThe(int n) {
    double result = 1.0;
    double base = 0.6666666666666666;
    for (; n > 0; n >>= 1) {
      if (n & 1) result *= base;
      base *= base;
    }
    return result;
  }

  // The top level gets k_ slots and each level below two thirds of that, rounded up: 200, 134, 89
  // for k_ = 200. Adding a level therefore shrinks the share of all those beneath it.
  int32_t LevelCapacity(int h) const {
    int depth = static_cast<int>(levels_.size()) - 1 - h;
    return static_cast<int32_t>(std::ceil(static_cast<double>(k_) * TwoThirdsToThe(depth)));
  }

  int32_t EffectiveCapacity(int h) const {
    int32_t capacity = LevelCapacity(h);
    // A level too small to be worth keeping counts as 0, so Compact treats it as full as soon as
    // it holds one value.
    return capacity < 3 ? 0 : capacity;
  }

  // Capacities depend only on the distance from the top, so a new top adds to the total just what
  // the lowest kept level is now due. With k_ = 200 a 13th level would leave level 0 only 2 slots,
  // so level 0 goes to the sampler instead.
  void AddLevel() {
    levels_.emplace_back();
    int h = sampler_ ? sampler_->log_capacity() : 0;
    if (h < 0 || h >= static_cast<int>(levels_.size())) {
      HandBottomToSampler();
      return;
    }
    int32_t capacity = LevelCapacity(h);
    if (capacity >= 3) {
      capacity_ += capacity;
    } else {
      HandBottomToSampler();
    }
  }

  void HandBottomToSampler() {
    int h = sampler_ ? sampler_->log_capacity() : 0;
    // Taken before anything moves, because compacting can add a level, and that changes the
    // capacity of this one.
    int32_t capacity =
        h >= 0 && h < static_cast<int>(levels_.size()) ? EffectiveCapacity(h) : 0;
    if (sampler_) {
      // The sampler grows before the level is emptied: AddLevel, reached from CompactLevelUp when
      // h is the top, reads the lowest kept level from it.
      sampler_->DoubleCapacity();
    } else {
      sampler_.emplace();
    }
    if (h >= 0 && h < static_cast<int>(levels_.size())) CompactLevelUp(h);
    capacity_ -= capacity;
  }

  // Moves every second value of the sorted level up, where it counts double. The coin picks odd or
  // even positions: of 5 values, 2 or 3 survive. The level above must already exist, which
  // CompactLevelUp sees to.
  void CompactLevel(int h) {
    std::vector<int64_t>& level = levels_[h];
    std::sort(level.begin(), level.end());
    size_t first = FairBit() ? 1 : 0;
    std::vector<int64_t>& above = levels_[h + 1];
    int64_t kept = 0;
    for (size_t i = first; i < level.size(); i += 2) {
      above.push_back(level[i]);
      ++kept;
    }
    int64_t dropped = static_cast<int64_t>(level.size()) - kept;
    // Only the dropped values leave the count; the others are still stored, one level higher.
    stored_ -= dropped;
    stored_bytes_ -= dropped * static_cast<int64_t>(sizeof(int64_t));
    level.clear();
  }

  void CompactLevelUp(int h) {
    // The new level comes first, since growing levels_ would invalidate the references
    // CompactLevel holds.
    if (h == static_cast<int>(levels_.size()) - 1) AddLevel();
    // An empty level is skipped, so it draws no random bit.
    if (!levels_[h].empty()) CompactLevel(h);
    std::vector<int64_t>().swap(levels_[h]);
  }

  absl::Status Compact() {
    while (stored_ >= capacity_) {
      bool compacted = false;
      // The size is read anew on each step because compacting the top level adds another. Work
      // stops as soon as the total is below capacity, so higher levels are left alone where
      // possible.
      for (int h = 0; h < static_cast<int>(levels_.size()); ++h) {
        if (levels_[h].empty()) continue;
        if (static_cast<int64_t>(levels_[h].size()) < EffectiveCapacity(h)) continue;
        CompactLevelUp(h);
        compacted = true;
        if (stored_ < capacity_) break;
      }
      // If no level was full, another pass would find the same state and the loop would not end.
      if (!compacted) break;
    }
    if (levels_.size() > kMaxLevels) return absl::OutOfRangeError("too many levels");
    return absl::OkStatus();
  }

  void Append(int h, int64_t value) {
    levels_[h].push_back(value);
    ++stored_;
    stored_bytes_ += sizeof(int64_t);
  }

  // Level i joins level i, as both hold values of the same weight. other_levels must not be this
  // stack's own, since inserting a vector into itself is not allowed.
  void AppendLevels(const std::vector<std::vector<int64_t>>& other_levels) {
    for (size_t i = 0; i < other_levels.size(); ++i) {
      while (i >= levels_.size()) AddLevel();
      levels_[i].insert(levels_[i].end(), other_levels[i].begin(), other_levels[i].end());
      stored_ += static_cast<int64_t>(other_levels[i].size());
      stored_bytes_ += static_cast<int64_t>(other_levels[i].size() * sizeof(int64_t));
    }
  }

  std::vector<std::vector<int64_t>> levels_;
  int64_t inv_eps_;
  int32_t k_;
  int32_t capacity_ = 0;
  int64_t stored_ = 0;
  int64_t stored_bytes_ = 0;
  // Refers to the caller's generator without owning it, so that must outlive the stack; copies of
  // the stack share it.
  absl::BitGenRef random_;
  std::optional<Sampler> sampler_;
};

inline absl::Status Sampler::Add(int64_t value, Stack& stack) {
  ++weight_;
  // The n-th value replaces the item with chance 1/n, which leaves all values seen so far equally
  // likely; the first is always taken.
  if (stack.UniformBelow(weight_) == 0) sampled_item_ = value;
  if (weight_ >= capacity_) return Flush(stack);
  return absl::OkStatus();
}

inline absl::Status Sampler::AddWeighted(int64_t value, int64_t weight, Stack& stack) {
  while (weight > 0) {
    int64_t room = capacity_ - weight_;
    if (weight < room) {
      weight_ += weight;
      // The chance matches the share of the new total: weight 2 joining 3 wins in 2 of 5 cases.
      if (stack.UniformBelow(weight_) < weight) sampled_item_ = value;
      return absl::OkStatus();
    }
    // Only the part that fits competes here. With 6 of 8 filled and weight 5 coming, the value
    // wins in 2 of 8 cases, the item is flushed and 3 remain for the next pass, which reads the
    // capacity again.
    if (stack.UniformBelow(capacity_) < room) sampled_item_ = value;
    weight_ = capacity_;
    if (absl::Status status = Flush(stack); !status.ok()) return status;
    weight -= room;
  }
  return absl::OkStatus();
}

inline absl::Status Sampler::Flush(Stack& stack) {
  // A full weight_ leaves no remainder, so this call feeds the sampler nothing and stores the item
  // once at the sampler's level.
  absl::Status status = stack.AddWeighted(sampled_item_, weight_);
  if (status.ok()) weight_ = 0;
  return status;
}

// The sketch around the stack: the count check, the range, and merges that
// work on a copy and keep it only whole.
// How many more values a state may decode into; taken one value at a time
// through a status, out of line, as the reader did.
struct Budget {
  int64_t remaining;
  __attribute__((noinline)) absl::Status Take(int64_t count) {
    // Checked before subtracting, so a refused request leaves remaining as it was.
    if (count > remaining) return absl::InvalidArgumentError("more values than num_values");
    remaining -= count;
    return absl::OkStatus();
  }
};

class Sketch {
 public:
  Sketch(int64_t inv_eps, int32_t k, absl::BitGenRef random) : stack_(inv_eps, k, random) {}

  absl::Status Add(int64_t value) {
    absl::StatusOr<int64_t> count = CheckedCount(num_values_, 1);
    if (!count.ok()) return count.status();
    if (absl::Status status = stack_.Add(value); !status.ok()) return status;
    // Count and range change only after the stack has accepted the value.
    TakeRange(1, value, value);
    return absl::OkStatus();
  }

  absl::Status MergeFrom(const Sketch& other) {
    // All changes go to the copy, so a failure leaves the levels, range and count untouched, and
    // other may even be this sketch. The random generator is shared, though, so draws made by a
    // failed merge are spent.
    Sketch merged(*this);
    if (absl::StatusOr<int64_t> count = CheckedCount(num_values_, other.num_values_);
        !count.ok()) {
      return count.status();
    }
    if (other.num_values_ == 0) return absl::OkStatus();
    merged.TakeRange(other.num_values_, other.min_, other.max_);
    if (absl::Status status = merged.stack_.MergeFrom(other.stack_); !status.ok()) return status;
    *this = std::move(merged);
    return absl::OkStatus();
  }

  // Reads a state written with packed values and merges it in.
  absl::Status MergeFromState(const tessarin::aggregation::AggregatorStateProto& state) {
    const auto& kll = state.GetExtension(tessarin::aggregation::kll_quantiles_state);
    std::vector<std::vector<int64_t>> levels(kll.compactors_size());
    // Whatever num_values claims, no more than 1,048,576 values are decoded.
    Budget budget{std::min<int64_t>(state.num_values(), int64_t{1} << 20)};
    int64_t min = 0;
    int64_t max = 0;
    ParseByteForm(kll.min(), &min);
    ParseByteForm(kll.max(), &max);
    for (int i = 0; i < kll.compactors_size(); ++i) {
      const std::string& bytes = kll.compactors(i).packed_values();
      const char* pos = bytes.data();
      const char* end = pos + bytes.size();
      while (pos < end) {
        uint64_t value = 0;
        pos = util::ParseVarint64Bounded(pos, end, &value);
        if (pos == nullptr) return absl::InvalidArgumentError("bad varint");
        if (absl::Status status = budget.Take(1); !status.ok()) return status;
        levels[i].push_back(static_cast<int64_t>(value));
        min = std::min(min, static_cast<int64_t>(value));
        max = std::max(max, static_cast<int64_t>(value));
      }
    }
    Sketch merged(*this);
    if (absl::StatusOr<int64_t> count = CheckedCount(num_values_, state.num_values());
        !count.ok()) {
      return count.status();
    }
    // Nothing is lost here: with num_values 0 the budget has already refused any packed value.
    if (state.num_values() == 0) return absl::OkStatus();
    merged.TakeRange(state.num_values(), min, max);
    const auto& sampler = kll.sampler();
    if (sampler.log_capacity() > 0) {
      int64_t item = 0;
      ParseByteForm(sampler.sampled_item(), &item);
      // Growing first guarantees that mutable_sampler() is not null in the next statement.
      merged.stack_.GrowSamplerTo(int64_t{1} << sampler.log_capacity());
      if (absl::Status status = merged.stack_.mutable_sampler()->AddWeighted(
              item, sampler.sampled_weight(), merged.stack_);
          !status.ok()) {
        return status;
      }
    }
    if (absl::Status status = merged.stack_.MergeLevels(kll.inv_eps(), kll.k(), levels);
        !status.ok()) {
      return status;
    }
    *this = std::move(merged);
    return absl::OkStatus();
  }

  const Stack& stack() const { return stack_; }
  int64_t num_values() const { return num_values_; }

 private:
  static absl::StatusOr<int64_t> CheckedCount(int64_t current, int64_t added) {
    int64_t sum = 0;
    if (__builtin_add_overflow(current, added, &sum)) return absl::OutOfRangeError("full");
    return sum;
  }

  // Leaves *out as it was when the bytes do not parse, so callers set their default beforehand.
  static void ParseByteForm(const std::string& bytes, int64_t* out) {
    uint64_t value = 0;
    if (util::ParseVarint64Bounded(bytes.data(), bytes.data() + bytes.size(), &value) != nullptr) {
      *out = static_cast<int64_t>(value);
    }
  }

  void TakeRange(int64_t other_num_values, int64_t min, int64_t max) {
    if (num_values_ == 0) {
      min_ = min;
      max_ = max;
    } else {
      min_ = std::min(min_, min);
      max_ = std::max(max_, max);
    }
    // Added last, because the test above uses the old count to tell whether min_ and max_ hold
    // real values yet.
    num_values_ += other_num_values;
  }

  int64_t min_ = 0;
  int64_t max_ = 0;
  int64_t num_values_ = 0;
  Stack stack_;
};

}  // namespace reference

#endif  // BENCH_KLL_REFERENCE_SKETCH_H_
