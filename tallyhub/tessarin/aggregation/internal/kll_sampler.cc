#include "tessarin/aggregation/public/kll_sampler.h"

#include <limits>

#include "tessarin/aggregation/public/kll_compactor_stack.h"

namespace tessarin::aggregation {

absl::Status KLLSampler::Add(int64_t value, KLLCompactorStack& stack) {
  if (AddOne(value, stack)) return absl::OkStatus();
  return stack.LevelLimitError();
}

bool KLLSampler::AddOne(int64_t value, KLLCompactorStack& stack) {
  ++weight_;
  if (stack.UniformBelow(weight_) == 0) sampled_item_ = value;
  if (weight_ < capacity_) return true;
  if (!stack.PlaceAt(log_capacity_, sampled_item_)) return false;
  weight_ = 0;
  return true;
}

absl::Status KLLSampler::AddWeighted(int64_t value, int64_t weight, KLLCompactorStack& stack) {
  // Callers never pass more than one capacity's worth, so this runs at most
  // twice; the loop only spells out "the rest goes in again".
  while (weight > 0) {
    int64_t room = capacity_ - weight_;
    if (weight < room) {
      weight_ += weight;
      if (stack.UniformBelow(weight_) < weight) sampled_item_ = value;
      return absl::OkStatus();
    }
    if (stack.UniformBelow(capacity_) < room) sampled_item_ = value;
    weight_ = capacity_;
    if (absl::Status status = Flush(stack); !status.ok()) return status;
    weight -= room;
  }
  return absl::OkStatus();
}

void KLLSampler::DoubleCapacity() {
  // Above level 62 the stack is past its level limit, so the operation that
  // got here fails; until then the capacity stays at 2^62 instead of
  // overflowing.
  if (capacity_ <= std::numeric_limits<int64_t>::max() / 2) capacity_ *= 2;
  ++log_capacity_;
}

absl::Status KLLSampler::Flush(KLLCompactorStack& stack) {
  // The full weight is the capacity, 2^log_capacity: the item goes to level
  // log_capacity as a weighted add of that weight would put it, without the
  // division a weighted add spends on splitting it.
  if (!stack.PlaceAt(log_capacity_, sampled_item_)) return stack.LevelLimitError();
  weight_ = 0;
  return absl::OkStatus();
}

}  // namespace tessarin::aggregation
