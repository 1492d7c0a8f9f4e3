// The levels of a KLL quantile sketch. A value at level h stands for 2^h of the
// values added. New values enter at the bottom; whenever the stack holds as many
// values as its running capacity, a full level is sorted and halved by a fair
// coin and the surviving half moves one level up. With H levels, level h has
// capacity ceil(k * (2/3)^(H-1-h)); once the lowest level would get a capacity
// below 3, a KLLSampler takes over the bottom.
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

#include "absl/random/bit_gen_ref.h"
#include "absl/random/random.h"
#include "absl/status/status.h"
#include "tessarin/aggregation/public/default_ops.h"
#include "tessarin/aggregation/public/kll_sampler.h"

namespace tessarin::aggregation {

class KLLCompactorStack {
 public:
  // The most levels a stack may have after an operation.
  static constexpr int kMaxLevels = 62;

  // Draws from `random`, which must outlive the stack and all its copies.
  KLLCompactorStack(int64_t inv_eps, int32_t k, absl::BitGenRef random);
  // Draws from a generator of its own, seeded from the operating system.
  KLLCompactorStack(int64_t inv_eps, int32_t k);

  // Drops every level and the sampler and starts again with one empty level.
  // inv_eps and k keep their current values.
  void Reset();

  // Adds one value with weight 1.
  absl::Status Add(int64_t value);
  // Adds `value` with `weight`; a weight below 1 does nothing.
  absl::Status AddWeighted(int64_t value, int64_t weight);

  // Folds `other` in. Fails with OUT_OF_RANGE when the result would have more
  // than kMaxLevels levels (the stack is then partly merged).
  absl::Status MergeFrom(const KLLCompactorStack& other);
  // Folds in the levels read from a state with the given parameters.
  absl::Status MergeLevels(int64_t other_inv_eps, int32_t other_k,
                           const std::vector<std::vector<int64_t>>& other_levels);

  // Hands the bottom level to the sampler (creating one) until the sampler's
  // capacity is at least `capacity`.
  void GrowSamplerTo(int64_t capacity);

  // Sorts every level in place (ascending, signed).
  void SortLevels();

  // Random draws: a fair bit, and a uniform integer in [0, n) for n >= 1.
  bool FairBit();
  int64_t UniformBelow(int64_t n);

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
  int32_t EffectiveCapacity(int h) const;
  void AddLevel();
  void HandBottomToSampler();
  // Sorts level h, keeps every other value by a fair coin, appends the
  // survivors to level h+1 (which must exist) and empties level h.
  void CompactLevel(int h);
  // Moves a level up: adds a level when h is the top one, compacts h, and
  // releases its storage.
  void CompactLevelUp(int h);
  // Compacts until the stored values fit the running capacity, then checks
  // the level limit.
  absl::Status Compact();
  void Append(int h, int64_t value);
  void AppendLevels(const std::vector<std::vector<int64_t>>& other_levels);

  std::vector<std::vector<int64_t>> levels_;
  int64_t inv_eps_;
  int32_t k_;
  int32_t capacity_ = 0;  // running total of the level capacities
  int64_t stored_ = 0;    // values in all levels (the sampler's item not included)
  int64_t stored_bytes_ = 0;
  std::shared_ptr<absl::BitGen> owned_generator_;
  absl::BitGenRef random_;
  std::optional<KLLSampler> sampler_;
};

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_COMPACTOR_STACK_H_
