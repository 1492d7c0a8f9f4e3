#include "tessarin/aggregation/internal/kll_sorted_runs.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace tessarin::aggregation::internal {
namespace {

// A sorted run of `size` values from a small range, so that the two sides of
// a merge share values, with the extremes now and then.
std::vector<int64_t> SortedRun(size_t size, std::mt19937_64& random) {
  std::vector<int64_t> run(size);
  for (int64_t& value : run) {
    switch (random() % 8) {
      case 0:
        value = INT64_MIN;
        break;
      case 1:
        value = INT64_MAX;
        break;
      default:
        value = static_cast<int64_t>(random() % 32) - 16;
    }
  }
  std::sort(run.begin(), run.end());
  return run;
}

TEST(KllSortedRunsTest, MergesAgreeWithTheStandardMergeForEverySizeAndStride) {
  std::mt19937_64 random(3);
  for (size_t own_size = 0; own_size <= 12; ++own_size) {
    for (size_t count = 0; count <= 12; ++count) {
      for (int repeat = 0; repeat < 20; ++repeat) {
        SCOPED_TRACE(absl::StrCat(own_size, " and ", count));
        const std::vector<int64_t> own = SortedRun(own_size, random);
        const std::vector<int64_t> theirs = SortedRun(count, random);
        std::vector<int64_t> merged;
        std::merge(own.begin(), own.end(), theirs.begin(), theirs.end(),
                   std::back_inserter(merged));

        for (size_t stride : {1, 2, 3}) {
          // Their values `stride` apart, with other values between them.
          std::vector<int64_t> spread(count * stride, 99);
          for (size_t j = 0; j < count; ++j) spread[j * stride] = theirs[j];
          std::vector<int64_t> out = own;
          out.resize(own_size + count);
          MergeBackward(out.data(), own_size, spread.data(), count, stride);
          EXPECT_EQ(out, merged) << "stride " << stride;
        }

        for (size_t first : {0, 1}) {
          std::vector<int64_t> expected;
          for (size_t i = first; i < merged.size(); i += 2) expected.push_back(merged[i]);
          std::vector<int64_t> out(expected.size() + 1);
          const size_t written = MergeEveryOther(own.data(), own.size(), theirs.data(),
                                                 theirs.size(), first, out.data());
          out.resize(written);
          EXPECT_EQ(out, expected) << "first " << first;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::aggregation::internal
