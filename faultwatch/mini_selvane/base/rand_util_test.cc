/*
 * Checks the integer draw for bounds and coverage, and the byte fill on a buffer of one mebibyte.
 */
#include "mini_selvane/base/rand_util.h"

#include <climits>
#include <set>

#include "gtest/gtest.h"

namespace mini_selvane {
namespace {

TEST(RandUtilTest, RandomInRangeStaysInsideAndReachesEveryValue) {
  std::set<int> seen;
  for (int i = 0; i < 5000; ++i) {
    int value = RandomInRange(65, 90);
    ASSERT_GE(value, 65);
    ASSERT_LE(value, 90);
    seen.insert(value);
  }
  // With 5000 draws over 26 values, missing one by chance is negligible.
  EXPECT_EQ(seen.size(), 26u);
  // A range of one always leaves remainder 0.
  EXPECT_EQ(RandomInRange(7, 7), 7);
  int wide = RandomInRange(INT_MIN, INT_MAX);
  EXPECT_GE(wide, INT_MIN);
}

TEST(RandUtilTest, RandBytesFillsLargeBuffers) {
  std::vector<unsigned char> bytes(1 << 20, 0);
  RandBytes(bytes.data(), bytes.size());
  std::set<unsigned char> distinct(bytes.begin(), bytes.end());
  EXPECT_EQ(distinct.size(), 256u);
}

}  // namespace
}  // namespace mini_selvane
