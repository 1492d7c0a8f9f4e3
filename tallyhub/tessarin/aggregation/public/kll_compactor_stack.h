// The levels of a KLL quantile sketch. A value at level h stands for 2^h of the
// values added. New values enter at the bottom; whenever the stack holds as many
// values as its running capacity, a full level is sorted and halved by a fair
// coin and the surviving half moves one level up. With H levels, level h has
// capacity ceil(k * (2/3)^(H-1-h)); once the lowest level would get a capacity
// below 3, a KLLSampler takes over the bottom.
//
// Each level keeps a sorted prefix: compaction merges the sorted survivors of
// one level into the sorted level above instead of sorting it again, so only
// the bottom level (and whatever a weighted add or a merge left unsorted) is
// ever sorted. Which values a level holds, and every draw from the random
// source, are exactly those of sorting each level whole; so is what the
// sketch writes. A level keeps its storage across compactions.
//
// A stack is a copyable value: copies share the random source (an owned
// generator is shared between copies), which lets a caller try an operation on
// a copy and keep the copy only when it succeeds.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_COMPACTOR_STACK_H_
#define TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_COMPACTOR_STACK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/random/bit_gen_ref.h"
#include "absl/random/distributions.h"
#include "absl/random/random.h"
#include "absl/status/status.h"
#include "tessarin/aggregation/public/default_ops.h"
#include "tessarin/aggregation/public/kll_sampler.h"

namespace tessarin::aggregation {

// Levels read from a state, each a view into storage the caller owns, with
// whether its values are sorted.
struct LevelSpans {
  struct Level {
    const int64_t* values;
    size_t size;
    bool sorted;
  };
  // Room for as many levels as a stack may have (see kMaxLevels) without
  // an allocation.
  absl::InlinedVector<Level, 64> levels;
};

class KLLCompactorStack {
 public:
  // The most levels a stack may have after an operation.
  static constexpr int kMaxLevels = 62;

  // Draws from `random`, which must outlive the stack and all its copies.
  KLLCompactorStack(int64_t inv_eps, int32_t k, absl::BitGenRef random);
  // Draws from a generator of its own, seeded from the operating system.
  KLLCompactorStack(int64_t inv_eps, int32_t k);
  // A copy keeps each level's storage size, so that merging into it grows
  // nothing the original would not have grown.
  KLLCompactorStack(const KLLCompactorStack& other);
  KLLCompactorStack& operator=(const KLLCompactorStack& other);
  KLLCompactorStack(KLLCompactorStack&&) = default;
  KLLCompactorStack& operator=(KLLCompactorStack&&) = default;

  // Drops every level and the sampler and starts again with one empty level.
  // inv_eps and k keep their current values.
  void Reset();

  // Adds one value with weight 1.
  absl::Status Add(int64_t value);
  // Adds one value with weight 1 to a stack without a sampler, as Add does,
  // but answers only whether the level limit holds afterwards (the value is
  // placed either way); LevelLimitError() then says what Add would have.
  bool AddToBottom(int64_t value) {
    std::vector<int64_t>& bottom = levels_[0];
    if (bottom.size() == bottom.capacity()) [[unlikely]] GrowForOne(bottom);
    // Room is certain here; saying so keeps push_back's growth code, and the
    // registers it needs, out of every add.
    if (bottom.size() == bottom.capacity()) __builtin_unreachable();
    bottom.push_back(value);
    ++stored_;
    stored_bytes_ += sizeof(int64_t);
    if (stored_ >= capacity_) CompactLevels<false>();
    return levels_.size() <= kMaxLevels;
  }
  absl::Status LevelLimitError() const;
  // Adds one value with weight 1, as Add does, answering only whether the
  // level limit holds afterwards (see AddToBottom).
  bool AddOne(int64_t value) {
    if (sampler_) return sampler_->AddOne(value, *this);
    return AddToBottom(value);
  }
  // Places `value` at level h (adding levels up to it) and compacts, as a
  // weighted add of exactly 2^h does; answers whether the level limit holds.
  bool PlaceAt(int h, int64_t value) {
    while (h >= static_cast<int>(levels_.size())) AddLevel();
    Append(h, value);
    if (stored_ >= capacity_) CompactLevels<false>();
    return levels_.size() <= kMaxLevels;
  }
  // Adds `value` with `weight`; a weight below 1 does nothing.
  absl::Status AddWeighted(int64_t value, int64_t weight);

  // Folds `other` in. Fails with OUT_OF_RANGE when the result would have more
  // than kMaxLevels levels (the stack is then partly merged). `other` must be
  // another stack, unchanged until the call returns: its levels are read
  // while this one changes (and so must the levels handed to MergeLevels and
  // MergeLevelSpans lie outside this stack).
  absl::Status MergeFrom(const KLLCompactorStack& other);
  // Folds in the levels read from a state with the given parameters.
  absl::Status MergeLevels(int64_t other_inv_eps, int32_t other_k,
                           const std::vector<std::vector<int64_t>>& other_levels);
  absl::Status MergeLevelSpans(int64_t other_inv_eps, int32_t other_k,
                               const LevelSpans& other_levels);

  // True when folding in `other` (a stack, or a state's levels of that shape)
  // can neither fail nor leave this stack without any stored value, so that
  // a merge needs no copy to roll back. `other_sampler_log` is the log
  // capacity the merge grows this sampler to (0: none); `top_holds_values`
  // says whether the other's top level is non-empty.
  bool MergeCannotFail(size_t other_levels, int32_t other_sampler_log, int64_t other_stored,
                       bool top_holds_values) const;
  bool MergeCannotFail(const KLLCompactorStack& other) const;

  // Hands the bottom level to the sampler (creating one) until the sampler's
  // capacity is at least `capacity`.
  void GrowSamplerTo(int64_t capacity);

  // Sorts every level in place (ascending, signed).
  void SortLevels();
  // True when level h is sorted.
  bool LevelIsSorted(int h) const { return sorted_[h] == levels_[h].size(); }

  // Random draws: a fair bit, and a uniform integer in [0, n) for n >= 1.
  bool FairBit() { return (random_() & 1) != 0; }
  int64_t UniformBelow(int64_t n) {
    return absl::Uniform<int64_t>(absl::IntervalClosedOpen, random_, 0, n);
  }

  int64_t inv_eps() const { return inv_eps_; }
  int32_t k() const { return k_; }
  int32_t capacity() const { return capacity_; }
  int64_t stored() const { return stored_; }
  int64_t stored_bytes() const { return stored_bytes_; }
  const std::vector<std::vector<int64_t>>& levels() const { return levels_; }
  const std::optional<KLLSampler>& sampler() const { return sampler_; }
  KLLSampler* mutable_sampler() { return sampler_ ? &*sampler_ : nullptr; }
  bool owns_generator() const { return owned_generator_ != nullptr; }
  // Bytes allocated for the level table and the levels' values.
  int64_t LevelMemoryUsage() const;

  // Capacity of level h under the current number of levels; below 3 it is
  // returned as is (callers compare with EffectiveCapacity).
  int32_t LevelCapacity(int h) const;

 private:
  // A capacity below 3 counts as 0 wherever a level's size is compared with it.
  int32_t EffectiveCapacity(int h) const { return effective_capacities_[h]; }
  // Recomputes effective_capacities_ after the levels or k changed.
  void RefreshCapacities();
  void AddLevel();
  void HandBottomToSampler();
  // Sorts level h, keeps every other value by a fair coin, merges the
  // survivors into level h+1 (which must exist) and empties level h.
  void CompactLevel(int h);
  // Moves a level up: adds a level when h is the top one and compacts h.
  void CompactLevelUp(int h);
  // Makes level h sorted whole: sorts the unsorted tail and merges it into
  // the sorted prefix.
  void SortLevel(int h) {
    if (sorted_[h] != levels_[h].size()) SortUnsortedTail(h);
  }
  void SortUnsortedTail(int h);
  // Merges `count` sorted values, `stride` apart from `values` on, into the
  // sorted level h; on an unsorted level they are appended as they are.
  void MergeSortedRun(int h, const int64_t* values, size_t count, size_t stride);
  // Compacts until the stored values fit the running capacity, then checks
  // the level limit.
  absl::Status Compact();
  // The compaction loop; with `kPending`, a level's size counts its pending
  // run too.
  template <bool kPending>
  void CompactLevels();
  void Append(int h, int64_t value);
  // A merge leaves the sorted runs it takes pending at their levels instead
  // of merging them in: a level that then compacts merges its run straight
  // into the values it keeps, so neither is merged into the level first.
  // What is pending counts as stored. Only a merge has pending runs; they
  // point into what it merges from and are merged in before it returns.
  struct PendingRun {
    const int64_t* values = nullptr;
    size_t size = 0;
  };
  size_t PendingSize(int h) const {
    return static_cast<size_t>(h) < pending_.size() ? pending_[h].size : 0;
  }
  // Compacts level h together with its pending run (see CompactLevel).
  void CompactLevelWithPending(int h);
  // Empties level h after a compaction that dropped `dropped` values.
  void EmptyCompacted(int h, size_t dropped);
  // Merges every pending run into its level.
  void MergePendingRuns();
  // Grows a full level as push_back would, out of line.
  static void GrowForOne(std::vector<int64_t>& level);
  // Appends other levels; `sorted(i)` says whether level i is sorted.
  template <typename Levels, typename IsSorted>
  void AppendLevels(const Levels& other_levels, IsSorted sorted);

  std::vector<std::vector<int64_t>> levels_;
  // levels_[h][0, sorted_[h]) is sorted; the rest is in arrival order.
  std::vector<size_t> sorted_;
  // EffectiveCapacity of each level under the current levels and k.
  std::vector<int32_t> effective_capacities_;
  int64_t inv_eps_;
  int32_t k_;
  int32_t capacity_ = 0;  // running total of the level capacities
  int64_t stored_ = 0;    // values in all levels (the sampler's item not included)
  int64_t stored_bytes_ = 0;
  std::vector<PendingRun> pending_;  // by level; empty outside a merge
  std::vector<int64_t> survivors_;   // room for what a pending compaction keeps
  std::vector<int64_t> merged_;      // room for a level merged during a merge
  std::shared_ptr<absl::BitGen> owned_generator_;
  absl::BitGenRef random_;
  std::optional<KLLSampler> sampler_;
};

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_COMPACTOR_STACK_H_
