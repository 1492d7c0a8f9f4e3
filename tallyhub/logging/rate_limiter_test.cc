/*
 * Checks that a maximum of zero turns limiting off: a hundred records of one code pass and no
 * overflow is counted.
 */
#include "logging/rate_limiter.h"

#include "gtest/gtest.h"

namespace tarnwick::logging {
namespace {

TEST(RecordBatcherTest, NoLimitWhenTheMaximumIsZero) {
  RecorderOptions options;
  options.max_events_per_code_per_batch = 0;
  absl::flat_hash_map<int64_t, int64_t> overflow;
  RateLimiter limiter(options, &overflow);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(limiter.ShouldDrop(5, std::nullopt));
  EXPECT_TRUE(overflow.empty());
}

}  // namespace
}  // namespace tarnwick::logging
