/*
 * Counts records per code and drops those past the batch limit, tallying them in the caller's map.
 */
#include "logging/rate_limiter.h"

namespace tarnwick::logging {

RateLimiter::RateLimiter(const RecorderOptions& options,
                         absl::flat_hash_map<int64_t, int64_t>* overflow_counts)
    : options_(options), overflow_counts_(overflow_counts) {}

bool RateLimiter::ShouldDrop(int64_t code, std::optional<int64_t> descriptor) {
  if (options_.max_events_per_code_per_batch == 0) return false;
  // Counts before comparing: with a limit of 3, the third record of a code passes and the fourth
  // is dropped.
  if (++record_counts_[code] <= options_.max_events_per_code_per_batch) return false;
  // A dropped report about dropped reports is not counted again.
  bool report_about_reports = code == options_.rate_limit_code && descriptor.has_value() &&
                              *descriptor == options_.rate_limit_code;
  if (options_.report_rate_limit && !report_about_reports) ++(*overflow_counts_)[code];
  return true;
}

}  // namespace tarnwick::logging
