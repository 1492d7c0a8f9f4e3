/*
 * Compares the boundaries that ExponentialBucketBoundaries computes with worked lists, then checks
 * which bucket Histogram::Add picks and when it refuses a value.
 */
#include "metricsrecorder/histogram.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace nimbra::games::metricsrecorder {
namespace {

using ::testing::ElementsAreArray;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Includes the end value when the steps land on it. The step must be positive, or the loop does
// not advance.
std::vector<int64_t> Range(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> values;
  for (int64_t value = from; value <= to; value += step) values.push_back(value);
  return values;
}

// After 0 and 2 come 48 steps of 2, reaching 98, then 100 and the maximum. The first logarithmic
// step would round to 2 again, so the minimum lifts it to 4.
TEST(ExponentialBucketBoundariesTest, MinimumStepDominatesSmallRanges) {
  std::vector<int64_t> expected = Range(0, 100, 2);
  expected.push_back(kMax);
  EXPECT_THAT(ExponentialBucketBoundaries(49, 2, 2, 100).boundaries(), ElementsAreArray(expected));
}

TEST(ExponentialBucketBoundariesTest, StepsTurnExponentialOnceTheyOutgrowTheMinimum) {
  std::vector<int64_t> boundaries = ExponentialBucketBoundaries(50, 1000, 1000, 150000).boundaries();
  // 0 and 1000, 49 computed steps, 150000 and the maximum make 53.
  ASSERT_EQ(boundaries.size(), 53u);
  std::vector<int64_t> linear = Range(0, 16000, 1000);
  EXPECT_THAT(std::vector<int64_t>(boundaries.begin(), boundaries.begin() + 17), ElementsAreArray(linear));
  // From 16000 with 35 steps remaining, the factor is about 1.066, giving 17057: the first step
  // longer than 1000.
  EXPECT_THAT(std::vector<int64_t>(boundaries.begin() + 17, boundaries.begin() + 20),
              ElementsAreArray({17057, 18183, 19384}));
  EXPECT_THAT(std::vector<int64_t>(boundaries.end() - 4, boundaries.end()),
              ElementsAreArray(std::vector<int64_t>{131994, 140709, 150000, kMax}));
}

TEST(ExponentialBucketBoundariesTest, ZeroLowerBoundStartsAtTheMinimumStep) {
  // With one step computed between 1 and 100, the logarithmic midpoint is 10.
  EXPECT_THAT(ExponentialBucketBoundaries(3, 1, 0, 100).boundaries(),
              ElementsAreArray(std::vector<int64_t>{0, 1, 10, 100, kMax}));
}

TEST(HistogramTest, AddCountsIntoTheBucketThatHoldsTheValue) {
  struct Case {
    int64_t value;
    bool counted;
    int64_t bucket_start;  // of the bucket that must have counted it
  };
  // 20 is the exclusive end of the last bucket, yet it lands there, as 5000 does.
  const Case cases[] = {
      {-1, false, 0}, {0, true, 0}, {9, true, 0}, {10, true, 10}, {19, true, 10}, {20, true, 10}, {5000, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Histogram histogram({0, 10, 20});
    EXPECT_EQ(histogram.Add(c.value), c.counted);
    EXPECT_EQ(histogram.empty(), !c.counted);
    for (const Histogram::Bucket& bucket : histogram.buckets()) {
      EXPECT_EQ(bucket.count, c.counted && bucket.range_start == c.bucket_start ? 1 : 0) << bucket.range_start;
    }
  }
}

TEST(HistogramTest, HistogramsWithoutBucketsCountNothing) {
  // Copies each histogram, since Add needs a mutable one. A single boundary spans no bucket.
  for (Histogram histogram : {Histogram(), Histogram({5})}) {
    EXPECT_TRUE(histogram.buckets().empty());
    EXPECT_FALSE(histogram.Add(1));
    EXPECT_TRUE(histogram.empty());
  }
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder
