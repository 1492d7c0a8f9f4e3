#include "tessarin/aggregation/public/kll_compactor_stack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "tessarin/aggregation/internal/kll_level_sort.h"
#include "tessarin/aggregation/internal/kll_sorted_runs.h"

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

// Appends `count` values, `stride` apart from `values` on. The storage grows
// at most once, as a resize would grow it.
void AppendRun(std::vector<int64_t>& level, const int64_t* values, size_t count, size_t stride) {
  if (stride == 1) {
    level.insert(level.end(), values, values + count);
    return;
  }
  const size_t size = level.size();
  if (level.capacity() < size + count) level.reserve(size + std::max(size, count));
  for (size_t j = 0; j < count; ++j) level.push_back(values[j * stride]);
}

const int64_t* ValuesOf(const std::vector<int64_t>& level) { return level.data(); }
size_t SizeOf(const std::vector<int64_t>& level) { return level.size(); }
const int64_t* ValuesOf(const LevelSpans::Level& level) { return level.values; }
size_t SizeOf(const LevelSpans::Level& level) { return level.size; }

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

KLLCompactorStack::KLLCompactorStack(const KLLCompactorStack& other)
    : sorted_(other.sorted_),
      effective_capacities_(other.effective_capacities_),
      inv_eps_(other.inv_eps_),
      k_(other.k_),
      capacity_(other.capacity_),
      stored_(other.stored_),
      stored_bytes_(other.stored_bytes_),
      owned_generator_(other.owned_generator_),
      random_(other.random_),
      sampler_(other.sampler_) {
  levels_.reserve(other.levels_.capacity());
  for (const std::vector<int64_t>& level : other.levels_) {
    std::vector<int64_t>& copy = levels_.emplace_back();
    copy.reserve(level.capacity());
    copy.assign(level.begin(), level.end());
  }
}

KLLCompactorStack& KLLCompactorStack::operator=(const KLLCompactorStack& other) {
  if (this != &other) *this = KLLCompactorStack(other);
  return *this;
}

void KLLCompactorStack::Reset() {
  levels_.clear();
  levels_.shrink_to_fit();
  sorted_.clear();
  effective_capacities_.clear();
  sampler_.reset();
  stored_ = 0;
  stored_bytes_ = 0;
  capacity_ = 0;
  AddLevel();
}

int32_t KLLCompactorStack::LevelCapacity(int h) const {
  int depth = static_cast<int>(levels_.size()) - 1 - h;
  return static_cast<int32_t>(std::ceil(static_cast<double>(k_) * TwoThirdsToThe(depth)));
}

void KLLCompactorStack::RefreshCapacities() {
  effective_capacities_.resize(levels_.size());
  for (int h = 0; h < static_cast<int>(levels_.size()); ++h) {
    int32_t capacity = LevelCapacity(h);
    effective_capacities_[h] = capacity < kMinUsefulCapacity ? 0 : capacity;
  }
}

void KLLCompactorStack::AddLevel() {
  levels_.emplace_back();
  sorted_.push_back(0);
  RefreshCapacities();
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
  if (h >= 0 && h < static_cast<int>(levels_.size())) {
    CompactLevelUp(h);
    // The sampler stands in for this level from now on.
    std::vector<int64_t>().swap(levels_[h]);
  }
  capacity_ -= capacity;
}

void KLLCompactorStack::GrowSamplerTo(int64_t capacity) {
  while (!sampler_ || sampler_->capacity() < capacity) HandBottomToSampler();
}

void KLLCompactorStack::SortUnsortedTail(int h) {
  std::vector<int64_t>& level = levels_[h];
  size_t sorted = sorted_[h];
  auto middle = level.begin() + static_cast<std::ptrdiff_t>(sorted);
  internal::SortValues(&*middle, level.size() - sorted);
  if (sorted > 0 && *middle < *(middle - 1)) std::inplace_merge(level.begin(), middle, level.end());
  sorted_[h] = level.size();
}

void KLLCompactorStack::MergeSortedRun(int h, const int64_t* values, size_t count,
                                       size_t stride) {
  std::vector<int64_t>& level = levels_[h];
  const size_t old_size = level.size();
  const bool was_sorted = sorted_[h] == old_size;
  if (was_sorted && old_size > 0 && level[old_size - 1] > values[0]) {
    if (pending_.empty()) {
      // Zeroing the room is cheaper than copying the run there first.
      level.resize(old_size + count);
      internal::MergeBackward(level.data(), old_size, values, count, stride);
    } else {
      // A merge keeps scratch room anyway: merging into it runs as several
      // chains at once, which a merge in place cannot. The merged values
      // become the level, and its old storage the scratch room.
      merged_.resize(old_size + count);
      internal::MergeInto(level.data(), old_size, values, count, stride, merged_.data());
      level.swap(merged_);
    }
  } else {
    AppendRun(level, values, count, stride);
  }
  if (was_sorted) sorted_[h] = level.size();
}

void KLLCompactorStack::CompactLevel(int h) {
  if (PendingSize(h) > 0) {
    CompactLevelWithPending(h);
    return;
  }
  SortLevel(h);
  std::vector<int64_t>& level = levels_[h];
  size_t first = FairBit() ? 1 : 0;
  size_t kept = level.size() > first ? (level.size() - first + 1) / 2 : 0;
  // The level above takes the survivors in order; sorting it first keeps it
  // sorted whole (what it is unsorted came from weighted adds and merges).
  SortLevel(h + 1);
  if (kept > 0) MergeSortedRun(h + 1, level.data() + first, kept, 2);
  EmptyCompacted(h, level.size() - kept);
}

void KLLCompactorStack::EmptyCompacted(int h, size_t dropped) {
  stored_ -= static_cast<int64_t>(dropped);
  stored_bytes_ -= static_cast<int64_t>(dropped * sizeof(int64_t));
  // The storage stays: the next fill reuses it.
  levels_[h].clear();
  sorted_[h] = 0;
}

void KLLCompactorStack::CompactLevelWithPending(int h) {
  // As CompactLevel, over the level and its run together: the same draw, the
  // same values kept.
  SortLevel(h);
  const PendingRun run = std::exchange(pending_[h], PendingRun{});
  std::vector<int64_t>& level = levels_[h];
  const size_t total = level.size() + run.size;
  const size_t first = FairBit() ? 1 : 0;
  SortLevel(h + 1);
  if (survivors_.size() < total / 2 + 2) survivors_.resize(total / 2 + 2);
  const size_t kept = internal::MergeEveryOther(level.data(), level.size(), run.values, run.size,
                                                first, survivors_.data());
  if (kept > 0) MergeSortedRun(h + 1, survivors_.data(), kept, 1);
  EmptyCompacted(h, total - kept);
}

void KLLCompactorStack::MergePendingRuns() {
  for (size_t h = 0; h < pending_.size(); ++h) {
    if (pending_[h].size > 0) {
      MergeSortedRun(static_cast<int>(h), pending_[h].values, pending_[h].size, 1);
    }
  }
  pending_.clear();
  // Kept only for the merge: a stack holds no more than its levels between
  // operations.
  std::vector<int64_t>().swap(survivors_);
  std::vector<int64_t>().swap(merged_);
}

void KLLCompactorStack::CompactLevelUp(int h) {
  if (h == static_cast<int>(levels_.size()) - 1) AddLevel();
  // Adding a level may have handed this very level to the sampler already.
  if (levels_[h].size() + PendingSize(h) > 0) CompactLevel(h);
}

absl::Status KLLCompactorStack::Compact() {
  if (pending_.empty()) {
    CompactLevels<false>();
  } else {
    CompactLevels<true>();
    MergePendingRuns();
  }
  if (levels_.size() > kMaxLevels) return LevelLimitError();
  return absl::OkStatus();
}

absl::Status KLLCompactorStack::LevelLimitError() const {
  return absl::OutOfRangeError(
      absl::StrCat("Exceeded capacity of the KLL aggregator: the resulting sketch would have ",
                   levels_.size(), " compactors but at most ", kMaxLevels, " are allowed."));
}

template <bool kPending>
void KLLCompactorStack::CompactLevels() {
  while (stored_ >= capacity_) {
    bool compacted = false;
    for (int h = 0; h < static_cast<int>(levels_.size()); ++h) {
      const size_t size = levels_[h].size() + (kPending ? PendingSize(h) : 0);
      if (size == 0) continue;
      if (static_cast<int64_t>(size) < EffectiveCapacity(h)) continue;
      CompactLevelUp(h);
      compacted = true;
      if (stored_ < capacity_) break;
    }
    // Not reachable while the running capacity matches the levels; without
    // this a stale capacity could spin forever.
    if (!compacted) break;
  }
}

template void KLLCompactorStack::CompactLevels<false>();
template void KLLCompactorStack::CompactLevels<true>();

void KLLCompactorStack::GrowForOne(std::vector<int64_t>& level) {
  level.reserve(level.empty() ? 1 : 2 * level.size());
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

template <typename Levels, typename IsSorted>
void KLLCompactorStack::AppendLevels(const Levels& other_levels, IsSorted sorted) {
  // Sorted runs wait at their levels until the compaction that follows (see
  // PendingRun); Compact merges in what is still pending.
  pending_.assign(other_levels.size(), PendingRun{});
  for (size_t i = 0; i < other_levels.size(); ++i) {
    while (i >= levels_.size()) AddLevel();
    const int64_t* values = ValuesOf(other_levels[i]);
    size_t count = SizeOf(other_levels[i]);
    if (count == 0) continue;
    if (sorted(i)) {
      pending_[i] = {values, count};
    } else {
      levels_[i].insert(levels_[i].end(), values, values + count);
    }
    stored_ += static_cast<int64_t>(count);
    stored_bytes_ += static_cast<int64_t>(count * sizeof(int64_t));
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
    RefreshCapacities();
  }
  AppendLevels(other.levels_, [&other](size_t i) { return other.LevelIsSorted(static_cast<int>(i)); });
  return Compact();
}

absl::Status KLLCompactorStack::MergeLevels(int64_t other_inv_eps, int32_t other_k,
                                            const std::vector<std::vector<int64_t>>& other_levels) {
  LevelSpans spans;
  for (const std::vector<int64_t>& level : other_levels) {
    spans.levels.push_back(
        {level.data(), level.size(), std::is_sorted(level.begin(), level.end())});
  }
  return MergeLevelSpans(other_inv_eps, other_k, spans);
}

absl::Status KLLCompactorStack::MergeLevelSpans(int64_t other_inv_eps, int32_t other_k,
                                                const LevelSpans& other_levels) {
  if (other_inv_eps < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("other_inv_eps needs to be >= ", 1, " but ", other_inv_eps, " was provided."));
  }
  if (other_k < kMinUsefulCapacity) {
    return absl::InvalidArgumentError(absl::StrCat("other_k needs to be >= ", kMinUsefulCapacity,
                                                   " but ", other_k, " was provided."));
  }
  if (other_levels.levels.size() >= 2) {
    k_ = std::min(k_, other_k);
    inv_eps_ = std::min(inv_eps_, other_inv_eps);
    RefreshCapacities();
  }
  AppendLevels(other_levels.levels,
               [&other_levels](size_t i) { return other_levels.levels[i].sorted; });
  return Compact();
}

void KLLCompactorStack::SortLevels() {
  for (int h = 0; h < static_cast<int>(levels_.size()); ++h) SortLevel(h);
}

bool KLLCompactorStack::MergeCannotFail(size_t other_levels, int32_t other_sampler_log,
                                        int64_t other_stored, bool top_holds_values) const {
  // Levels are added by growing the sampler, by taking the other's levels,
  // and by compacting the top level; each compaction of the top at least
  // halves what moves on, so the stored values bound how often it happens.
  size_t levels = std::max({levels_.size(), other_levels, static_cast<size_t>(other_sampler_log) + 1});
  uint64_t values = static_cast<uint64_t>(stored_) + static_cast<uint64_t>(other_stored) + 2;
  size_t compactions = static_cast<size_t>(std::bit_width(values));
  if (levels + compactions + 3 > kMaxLevels) return false;
  // Only handing levels to the sampler outside a compaction can drop a
  // stack's last values: it compacts the bottom level whatever it holds. It
  // happens only while the sampler grows or levels are added, and never
  // reaches the other's top level, which is appended last.
  bool sampler_grows =
      other_sampler_log > 0 && (!sampler_ || sampler_->log_capacity() < other_sampler_log);
  bool levels_added = other_levels > levels_.size();
  if ((sampler_grows || levels_added) && !top_holds_values) return false;
  // A compaction keeps at least one value of a level that reached its
  // capacity, as long as the running capacity is a real one.
  return stored_ + other_stored > 0 && capacity_ >= kMinUsefulCapacity;
}

bool KLLCompactorStack::MergeCannotFail(const KLLCompactorStack& other) const {
  int32_t sampler_log =
      other.sampler_ && other.sampler_->weight() != 0 ? other.sampler_->log_capacity() : 0;
  return MergeCannotFail(other.levels_.size(), sampler_log, other.stored_,
                         !other.levels_.back().empty());
}

int64_t KLLCompactorStack::LevelMemoryUsage() const {
  int64_t bytes = static_cast<int64_t>(levels_.capacity() * sizeof(std::vector<int64_t>));
  for (const std::vector<int64_t>& level : levels_) {
    bytes += static_cast<int64_t>(level.capacity() * sizeof(int64_t));
  }
  return bytes;
}

}  // namespace tessarin::aggregation
