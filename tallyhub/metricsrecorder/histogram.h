// A histogram metric: values counted into fixed buckets between ascending
// boundaries. Copied by value; each queue starts from a prototype per code.
#ifndef TALLYHUB_METRICSRECORDER_HISTOGRAM_H_
#define TALLYHUB_METRICSRECORDER_HISTOGRAM_H_

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace nimbra::games::metricsrecorder {

class Histogram {
 public:
  struct Bucket {
    int64_t range_start = 0;  // inclusive
    int64_t range_end = 0;    // exclusive
    int64_t count = 0;
  };

  // No boundaries, no buckets: counts nothing.
  Histogram() = default;
  // Bucket i spans [boundaries[i], boundaries[i + 1]); fewer than two
  // boundaries give no buckets.
  explicit Histogram(std::vector<int64_t> boundaries);

  // Counts `value` into the bucket that holds it, or into the last bucket when
  // none does. Returns false, changing nothing, for a negative value or a
  // histogram without buckets.
  bool Add(int64_t value);

  // True until a value has been counted.
  bool empty() const { return empty_; }
  const std::vector<int64_t>& boundaries() const { return boundaries_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }

 private:
  std::vector<int64_t> boundaries_;
  std::vector<Bucket> buckets_;
  bool empty_ = true;
};

// A histogram with boundaries 0, `lo`, then `count` - 1 steps that grow
// geometrically from `lo` towards `hi` (each at least `min_step`), then `hi`
// and the largest int64, so every value at or above `hi` has a bucket of its
// own. A `lo` of 0 starts at `min_step` and takes one step fewer.
Histogram ExponentialBucketBoundaries(int32_t count, int32_t min_step, int64_t lo, int64_t hi);

// Event code -> prototype histogram of that code.
using HistogramBucketTable = absl::flat_hash_map<int64_t, Histogram>;

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_HISTOGRAM_H_
