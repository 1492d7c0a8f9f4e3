// The bottom of a KLL compactor stack once its lowest level would be too small
// to keep: one weighted random representative of everything below its
// capacity. A value replaces the representative with probability equal to its
// share of the weight accumulated since the last flush; a full sampler hands its
// representative to the stack at level log_capacity.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_SAMPLER_H_
#define TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_SAMPLER_H_

#include <cstdint>

#include "absl/status/status.h"

namespace tessarin::aggregation {

class KLLCompactorStack;

// A sampler lives inside one KLLCompactorStack, which passes itself to the
// operations that draw random numbers or flush (so that a stack stays a plain
// copyable value).
class KLLSampler {
 public:
  // A new sampler: no item, weight 0, capacity 2, log_capacity 1.
  KLLSampler() = default;

  // Adds `value` with weight 1.
  absl::Status Add(int64_t value, KLLCompactorStack& stack);
  // The same, answering only whether the stack's level limit holds
  // afterwards; on false the stack's LevelLimitError() says what Add returns.
  bool AddOne(int64_t value, KLLCompactorStack& stack);
  // Adds `value` with `weight`; a weight of 0 or below does nothing.
  absl::Status AddWeighted(int64_t value, int64_t weight, KLLCompactorStack& stack);
  // One level more: twice the capacity.
  void DoubleCapacity();

  int64_t sampled_item() const { return sampled_item_; }
  int64_t weight() const { return weight_; }
  int64_t capacity() const { return capacity_; }
  int32_t log_capacity() const { return log_capacity_; }

 private:
  // Hands the representative to the stack with the full weight.
  absl::Status Flush(KLLCompactorStack& stack);

  int64_t sampled_item_ = 0;
  int64_t weight_ = 0;  // since the last flush, 0 to capacity_
  int64_t capacity_ = 2;
  int32_t log_capacity_ = 1;  // the level a full sampler flushes into
};

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_SAMPLER_H_
