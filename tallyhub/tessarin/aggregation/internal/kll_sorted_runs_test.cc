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

// How the values of a merge's two sides lie.
enum class Spread {
  kShared,  // from a small range, so that the sides share values, with the extremes now and then
  kWide,    // from all of int64
  kApart,   // each side in a range of its own: one side's values all come first
};

// A sorted run of `size` values; with kApart, `side` (0 or 1) picks the range.
std::vector<int64_t> SortedRun(size_t size, Spread spread, int side, std::mt19937_64& random) {
  std::vector<int64_t> run(size);
  for (int64_t& value : run) {
    const uint64_t draw = random();
    if (spread == Spread::kApart) {
      value = static_cast<int64_t>(draw % 32) + side * 1000;
    } else if (draw % 8 == 0) {
      value = INT64_MIN;
    } else if (draw % 8 == 1) {
      value = INT64_MAX;
    } else {
      value = spread == Spread::kWide ? static_cast<int64_t>(random())
                                      : static_cast<int64_t>(random() % 32) - 16;
    }
  }
  std::sort(run.begin(), run.end());
  return run;
}

// Every pair of sizes up to 12, and pairs of larger and lopsided sizes
// around the size from which a merge runs as several chains.
std::vector<std::pair<size_t, size_t>> SizePairs() {
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t a = 0; a <= 12; ++a) {
    for (size_t b = 0; b <= 12; ++b) pairs.emplace_back(a, b);
  }
  const size_t larger[] = {0, 1, 2, 3, 15, 16, 17, 30, 31, 32, 33, 64, 101, 250};
  for (size_t a : larger) {
    for (size_t b : larger) {
      if (a > 12 || b > 12) pairs.emplace_back(a, b);
    }
  }
  return pairs;
}

TEST(KllSortedRunsTest, MergesAgreeWithTheStandardMergeForEverySizeAndStride) {
  std::mt19937_64 random(3);
  for (const auto& [own_size, count] : SizePairs()) {
    for (int repeat = 0; repeat < 20; ++repeat) {
      SCOPED_TRACE(absl::StrCat(own_size, " and ", count, ", repeat ", repeat));
      const Spread spread = repeat % 5 == 3   ? Spread::kWide
                            : repeat % 5 == 4 ? Spread::kApart
                                              : Spread::kShared;
      // Which side comes first when they lie apart.
      const int own_side = repeat % 2;
      const std::vector<int64_t> own = SortedRun(own_size, spread, own_side, random);
      const std::vector<int64_t> theirs = SortedRun(count, spread, 1 - own_side, random);
      std::vector<int64_t> merged;
      std::merge(own.begin(), own.end(), theirs.begin(), theirs.end(), std::back_inserter(merged));

      for (size_t stride : {1, 2, 3}) {
        // Their values `stride` apart, with other values between them.
        std::vector<int64_t> strided(count * stride, 99);
        for (size_t j = 0; j < count; ++j) strided[j * stride] = theirs[j];
        std::vector<int64_t> out = own;
        out.resize(own_size + count);
        MergeBackward(out.data(), own_size, strided.data(), count, stride);
        EXPECT_EQ(out, merged) << "stride " << stride;
        std::vector<int64_t> into(own_size + count + 1, 77);
        MergeInto(own.data(), own_size, strided.data(), count, stride, into.data());
        EXPECT_EQ(into.back(), 77) << "stride " << stride;
        into.pop_back();
        EXPECT_EQ(into, merged) << "stride " << stride;
      }

      for (size_t first : {0, 1}) {
        std::vector<int64_t> expected;
        for (size_t i = first; i < merged.size(); i += 2) expected.push_back(merged[i]);
        std::vector<int64_t> out(expected.size() + 1);
        const size_t written = MergeEveryOther(own.data(), own.size(), theirs.data(), theirs.size(),
                                               first, out.data());
        out.resize(written);
        EXPECT_EQ(out, expected) << "first " << first;
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::aggregation::internal
