#include "metricsrecorder/histogram.h"

#include <algorithm>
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
  auto holder = std::find_if(buckets_.begin(), buckets_.end(), [value](const Bucket& bucket) {
    return bucket.range_start <= value && value < bucket.range_end;
  });
  if (holder == buckets_.end()) holder = buckets_.end() - 1;
  ++holder->count;
  return true;
}

}  // namespace nimbra::games::metricsrecorder
