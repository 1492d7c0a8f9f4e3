/*
 * Checks SortValues against std::sort in two ways: with every input of two distinct values at each
 * size the networks handle alone, and with six patterns of values at sizes on both sides of that
 * limit. Both tests compare whole vectors, so a lost or duplicated value fails just as a wrong
 * order does.
 */
#include "tessarin/aggregation/internal/kll_level_sort.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace tessarin::aggregation::internal {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A network that sorts every input of zeros and ones sorts every input of its
// size, so this proves each network whole.
TEST(KllLevelSortTest, NetworksSortEveryInputOfTwoValues) {
  for (size_t n = 0; n <= kMaxNetworkSort; ++n) {
    // Bit i of `bits` picks values[i], so the loop covers all 2^n patterns: one for n = 0, 65536
    // for n = 16.
    for (uint32_t bits = 0; bits < (uint32_t{1} << n); ++bits) {
      std::vector<int64_t> values(n);
      // The extremes as the two values, so that a compare that overflowed or
      // read the values as unsigned would show.
      for (size_t i = 0; i < n; ++i) values[i] = (bits >> i) & 1 ? kMax : kMin;
      std::vector<int64_t> expected = values;
      std::sort(expected.begin(), expected.end());
      SortValues(values.data(), values.size());
      ASSERT_EQ(values, expected) << "n=" << n << " bits=" << bits;
    }
  }
}

TEST(KllLevelSortTest, SortsLikeTheStandardSort) {
  struct Shape {
    const char* name;
    int64_t (*value)(std::mt19937_64& random, size_t i, size_t n);
  };
  // Past 16 values, the equal and the sorted shapes return at the is_sorted check in SortValues.
  // "sorted but the last" fails that check only at its final pair, and "few distinct" gives
  // QuickSort lopsided partitions that use up its depth.
  const Shape shapes[] = {
      {"random", [](std::mt19937_64& r, size_t, size_t) { return static_cast<int64_t>(r()); }},
      {"few distinct", [](std::mt19937_64& r, size_t, size_t) { return static_cast<int64_t>(r() % 3) - 1; }},
      {"all equal", [](std::mt19937_64&, size_t, size_t) { return int64_t{7}; }},
      {"sorted", [](std::mt19937_64&, size_t i, size_t) { return static_cast<int64_t>(i); }},
      {"reversed", [](std::mt19937_64&, size_t i, size_t n) { return static_cast<int64_t>(n - i); }},
      {"sorted but the last",
       [](std::mt19937_64&, size_t i, size_t n) { return i + 1 == n ? kMin : static_cast<int64_t>(i); }},
  };
  // The fixed seed gives the same values on every run.
  std::mt19937_64 random(11);
  for (const Shape& shape : shapes) {
    // 16 is the last size sorted by a network alone, 17 the first that can reach QuickSort.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{31},
                     size_t{33}, size_t{100}, size_t{257}, size_t{4096}, size_t{20000}}) {
      std::vector<int64_t> values(n);
      for (size_t i = 0; i < n; ++i) values[i] = shape.value(random, i, n);
      std::vector<int64_t> expected = values;
      std::sort(expected.begin(), expected.end());
      SortValues(values.data(), values.size());
      ASSERT_EQ(values, expected) << shape.name << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace tessarin::aggregation::internal
