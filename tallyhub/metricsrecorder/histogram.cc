#include "metricsrecorder/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace nimbra::games::metricsrecorder {

Histogram::Histogram(std::vector<int64_t> boundaries) : boundaries_(std::move(boundaries)) {
  for (size_t i = 0; i + 1 < boundaries_.size(); ++i) {
    buckets_.push_back({boundaries_[i], boundaries_[i + 1], 0});
  }
}

bool Histogram::Add(int64_t value) {
  if (value < 0 || buckets_.empty()) return false;
  empty_ = false;
  // With ascending boundaries the bucket that holds the value is the last one
  // starting at or below it: found by halving, since a host may count in the
  // busiest of its loops.
  auto after = std::upper_bound(buckets_.begin(), buckets_.end(), value,
                                [](int64_t v, const Bucket& bucket) { return v < bucket.range_start; });
  auto holder = after == buckets_.begin() ? buckets_.end() - 1 : after - 1;
  if (value >= holder->range_end) holder = buckets_.end() - 1;
  ++holder->count;
  return true;
}

Histogram ExponentialBucketBoundaries(int32_t count, int32_t min_step, int64_t lo, int64_t hi) {
  std::vector<int64_t> boundaries;
  boundaries.reserve(static_cast<size_t>(std::max(count, 0)) + 3);
  boundaries.push_back(0);
  int64_t current = lo >= 1 ? lo : min_step;
  int64_t remaining = lo >= 1 ? count : count - 1;
  boundaries.push_back(current);
  for (; remaining >= 2; --remaining) {
    // Spread what is left of the way to `hi` evenly on a log scale over the
    // remaining steps; below `min_step` the fixed step takes over.
    double log_current = std::log(static_cast<double>(current));
    double step = (std::log(static_cast<double>(hi)) - log_current) / static_cast<double>(remaining);
    int64_t next = std::llround(std::exp(log_current + step));
    if (next < current + min_step) next = current + min_step;
    boundaries.push_back(next);
    current = next;
  }
  boundaries.push_back(hi);
  boundaries.push_back(std::numeric_limits<int64_t>::max());
  return Histogram(std::move(boundaries));
}

}  // namespace nimbra::games::metricsrecorder
