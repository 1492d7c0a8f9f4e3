// RateLimiter: the per-code limit of records in one batch, and the count of
// what it dropped.
#ifndef TALLYHUB_LOGGING_RATE_LIMITER_H_
#define TALLYHUB_LOGGING_RATE_LIMITER_H_

#include <cstdint>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "logging/recorder_options.h"

namespace tarnwick::logging {

// Counts records per event code within one batch and says which to drop. One
// limiter serves every kind of record of a batch, so the limit is per code
// across kinds. Not thread-safe; made afresh for each batch.
class RateLimiter {
 public:
  // `options` and `overflow_counts` must outlive the limiter. `overflow_counts`
  // receives, per code, the number of records dropped (reports about dropped
  // reports excepted).
  RateLimiter(const RecorderOptions& options, absl::flat_hash_map<int64_t, int64_t>* overflow_counts);

  // True when the record of `code` (with `descriptor`) is to be dropped.
  bool ShouldDrop(int64_t code, std::optional<int64_t> descriptor);

 private:
  const RecorderOptions& options_;
  absl::flat_hash_map<int64_t, int64_t> record_counts_;
  absl::flat_hash_map<int64_t, int64_t>* overflow_counts_;
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_RATE_LIMITER_H_
