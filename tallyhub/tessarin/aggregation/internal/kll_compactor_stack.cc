#include "tessarin/aggregation/public/kll_compactor_stack.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/random/distributions.h"
#include "absl/strings/str_cat.h"

namespace tessarin::aggregation {
namespace {

// (2/3)^n by square-and-multiply over the bits of n, so that every build gets
// the same capacities bit for bit.
double TwoThirdsToThe(int n) {
  double result = 1.0;
  double base = 0.6666666666666666;
  for (; n > 0; n >>= 1) {
    if (n & 1) result *= base;
    base *= base;
  }
  return result;
}

constexpr int32_t kMinUsefulCapacity = 3;

}  // namespace

KLLCompactorStack::KLLCompactorStack(int64_t inv_eps, int32_t k, absl::BitGenRef random)
    : inv_eps_(inv_eps), k_(k), random_(random) {
  AddLevel();
}

KLLCompactorStack::KLLCompactorStack(int64_t inv_eps, int32_t k)
    : inv_eps_(inv_eps),
      k_(k),
      owned_generator_(std::make_shared<absl::BitGen>()),
      random_(*owned_generator_) {
  AddLevel();
}

void KLLCompactorStack::Reset() {
  levels_.clear();
  levels_.shrink_to_fit();
  sampler_.reset();
  stored_ = 0;
  stored_bytes_ = 0;
  capacity_ = 0;
  AddLevel();
}

bool KLLCompactorStack::FairBit() { return (random_() & 1) != 0; }

int64_t KLLCompactorStack::UniformBelow(int64_t n) {
  return absl::Uniform<int64_t>(absl::IntervalClosedOpen, random_, 0, n);
}

int32_t KLLCompactorStack::LevelCapacity(int h) const {
  int depth = static_cast<int>(levels_.size()) - 1 - h;
  return static_cast<int32_t>(std::ceil(static_cast<double>(k_) * TwoThirdsToThe(depth)));
}

int32_t KLLCompactorStack::EffectiveCapacity(int h) const {
  int32_t capacity = LevelCapacity(h);
  return capacity < kMinUsefulCapacity ? 0 : capacity;
}

void KLLCompactorStack::AddLevel() {
  levels_.emplace_back();
  int h = sampler_ ? sampler_->log_capacity() : 0;
  if (h < 0 || h >= static_cast<int>(levels_.size())) {
    HandBottomToSampler();
    return;
  }
  // Every level's capacity shrinks by one factor of 2/3 and the new top gets
  // k, so the sum of the capacities from level h up grows by exactly this.
  int32_t capacity = LevelCapacity(h);
  if (capacity >= kMinUsefulCapacity) {
    capacity_ += capacity;
  } else {
    HandBottomToSampler();
  }
}

void KLLCompactorStack::HandBottomToSampler() {
  int h = sampler_ ? sampler_->log_capacity() : 0;
  int32_t capacity = h >= 0 && h < static_cast<int>(levels_.size()) ? EffectiveCapacity(h) : 0;
  if (sampler_) {
    sampler_->DoubleCapacity();
  } else {
    sampler_.emplace();
  }
  if (h >= 0 && h < static_cast<int>(levels_.size())) CompactLevelUp(h);
  capacity_ -= capacity;
}

void KLLCompactorStack::GrowSamplerTo(int64_t capacity) {
  while (!sampler_ || sampler_->capacity() < capacity) HandBottomToSampler();
}

void KLLCompactorStack::CompactLevel(int h) {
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
  stored_ -= dropped;
  stored_bytes_ -= dropped * static_cast<int64_t>(sizeof(int64_t));
  level.clear();
}

void KLLCompactorStack::CompactLevelUp(int h) {
  if (h == static_cast<int>(levels_.size()) - 1) AddLevel();
  // Adding a level may have handed this very level to the sampler already.
  if (!levels_[h].empty()) CompactLevel(h);
  std::vector<int64_t>().swap(levels_[h]);
}

absl::Status KLLCompactorStack::Compact() {
  while (stored_ >= capacity_) {
    bool compacted = false;
    for (int h = 0; h < static_cast<int>(levels_.size()); ++h) {
      if (levels_[h].empty()) continue;
      if (static_cast<int64_t>(levels_[h].size()) < EffectiveCapacity(h)) continue;
      CompactLevelUp(h);
      compacted = true;
      if (stored_ < capacity_) break;
    }
    // Not reachable while the running capacity matches the levels; without
    // this a stale capacity could spin forever.
    if (!compacted) break;
  }
  if (levels_.size() > kMaxLevels) {
    return absl::OutOfRangeError(
        absl::StrCat("Exceeded capacity of the KLL aggregator: the resulting sketch would have ",
                     levels_.size(), " compactors but at most ", kMaxLevels, " are allowed."));
  }
  return absl::OkStatus();
}

void KLLCompactorStack::Append(int h, int64_t value) {
  levels_[h].push_back(value);
  ++stored_;
  stored_bytes_ += sizeof(int64_t);
}

absl::Status KLLCompactorStack::Add(int64_t value) {
  if (sampler_) return sampler_->Add(value, *this);
  Append(0, value);
  return Compact();
}

absl::Status KLLCompactorStack::AddWeighted(int64_t value, int64_t weight) {
  if (weight < 1) return absl::OkStatus();
  uint64_t multiples = static_cast<uint64_t>(weight);
  int level = 0;
  if (sampler_) {
    // Split by the capacity before the sampler may grow while it flushes.
    int64_t capacity = sampler_->capacity();
    level = sampler_->log_capacity();
    multiples = static_cast<uint64_t>(weight / capacity);
    if (absl::Status status = sampler_->AddWeighted(value, weight % capacity, *this);
        !status.ok()) {
      return status;
    }
    if (multiples == 0) return Compact();
  }
  // Bit i of the multiples stands for weight 2^i at `level` + i.
  for (; multiples != 0; multiples >>= 1, ++level) {
    while (level >= static_cast<int>(levels_.size())) AddLevel();
    if (multiples & 1) Append(level, value);
  }
  return Compact();
}

void KLLCompactorStack::AppendLevels(const std::vector<std::vector<int64_t>>& other_levels) {
  for (size_t i = 0; i < other_levels.size(); ++i) {
    while (i >= levels_.size()) AddLevel();
    levels_[i].insert(levels_[i].end(), other_levels[i].begin(), other_levels[i].end());
    stored_ += static_cast<int64_t>(other_levels[i].size());
    stored_bytes_ += static_cast<int64_t>(other_levels[i].size() * sizeof(int64_t));
  }
}

absl::Status KLLCompactorStack::MergeFrom(const KLLCompactorStack& other) {
  if (other.sampler_ && other.sampler_->weight() != 0) {
    GrowSamplerTo(other.sampler_->capacity());
    if (absl::Status status =
            sampler_->AddWeighted(other.sampler_->sampled_item(), other.sampler_->weight(), *this);
        !status.ok()) {
      return status;
    }
  }
  // A stack with a single level has never compacted, so its parameters say
  // nothing about the accuracy of its values.
  if (other.levels_.size() >= 2) {
    k_ = std::min(k_, other.k_);
    inv_eps_ = std::min(inv_eps_, other.inv_eps_);
  }
  AppendLevels(other.levels_);
  return Compact();
}

absl::Status KLLCompactorStack::MergeLevels(int64_t other_inv_eps, int32_t other_k,
                                            const std::vector<std::vector<int64_t>>& other_levels) {
  if (other_inv_eps < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("other_inv_eps needs to be >= ", 1, " but ", other_inv_eps, " was provided."));
  }
  if (other_k < kMinUsefulCapacity) {
    return absl::InvalidArgumentError(absl::StrCat("other_k needs to be >= ", kMinUsefulCapacity,
                                                   " but ", other_k, " was provided."));
  }
  if (other_levels.size() >= 2) {
    k_ = std::min(k_, other_k);
    inv_eps_ = std::min(inv_eps_, other_inv_eps);
  }
  AppendLevels(other_levels);
  return Compact();
}

void KLLCompactorStack::SortLevels() {
  for (std::vector<int64_t>& level : levels_) std::sort(level.begin(), level.end());
}

int64_t KLLCompactorStack::LevelMemoryUsage() const {
  int64_t bytes = static_cast<int64_t>(levels_.capacity() * sizeof(std::vector<int64_t>));
  for (const std::vector<int64_t>& level : levels_) {
    bytes += static_cast<int64_t>(level.capacity() * sizeof(int64_t));
  }
  return bytes;
}

}  // namespace tessarin::aggregation
