/*
 * Checks the int64 operations on exact bytes and on wrapping arithmetic, and that an empty
 * iterator starts at its end. In the arithmetic test one variable runs through the later calls, so
 * their expected numbers depend on the order.
 */
#include "tessarin/aggregation/public/default_ops.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "tessarin/aggregation/public/aggregator.h"

namespace tessarin::aggregation {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DefaultOpsTest, ByteFormRoundTrips) {
  const DefaultOps<int64_t> ops;
  struct Case {
    int64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {300, "\xac\x02"},
      {-1, std::string(9, '\xff') + "\x01"},
      {kMax, std::string(8, '\xff') + "\x7f"},
      {kMin, std::string(9, '\x80') + "\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The leading letter shows that AppendToString keeps what the string already held.
    std::string out = "x";
    ops.AppendToString(c.value, &out);
    EXPECT_EQ(out, "x" + c.bytes);
    int64_t parsed = 7;
    EXPECT_EQ(ops.ParseFromBytes(c.bytes + "tail", &parsed), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(parsed, c.value);
    EXPECT_TRUE(ParseExactByteForm(c.bytes, &parsed));
    EXPECT_FALSE(ParseExactByteForm(c.bytes + "\x01", &parsed));
  }
  int64_t untouched = 7;
  // A lone 0x80 announces a further byte that is not there, so parsing fails and the 7 survives.
  EXPECT_EQ(ops.ParseFromBytes("\x80", &untouched), -1);
  EXPECT_FALSE(ParseExactByteForm("", &untouched));
  EXPECT_EQ(untouched, 7);
}

TEST(DefaultOpsTest, ArithmeticWrapsAndOrderIsSigned) {
  const DefaultOps<int64_t> ops;
  int64_t out = 0;
  ops.Sum(kMax, 1, &out);
  EXPECT_EQ(out, kMin);
  // kMin - 1 wraps to kMax.
  ops.Difference(1, kMin, &out);  // b - a
  EXPECT_EQ(out, kMax);
  out = kMax;
  // kMax + kMax is 2^64 - 2, which wraps to -2; subtracting kMax again wraps back to kMax.
  ops.Accumulate(kMax, &out);
  EXPECT_EQ(out, -2);
  ops.Subtract(kMax, &out);
  EXPECT_EQ(out, kMax);
  ops.Scale(2, &out);
  EXPECT_EQ(out, -2);
  // Adds the product to the -2 left by Scale: -2 + 3 * -4 = -14.
  ops.AccumulateScaled(3, -4, &out);
  EXPECT_EQ(out, -14);
  EXPECT_TRUE(ops.LessThan(-1, 0));
  EXPECT_FALSE(ops.LessThan(0, -1));
  EXPECT_EQ(ops.TypeId(), 4);
  EXPECT_EQ(ops.ByteSize(0), 8);
  EXPECT_NE(ops.Hash(1), ops.Hash(2));
}

TEST(EmptyResultIteratorTest, IsAtItsEndAtOnce) {
  internal::EmptyResultIterator<int64_t, int> iterator;
  EXPECT_TRUE(iterator.Done());
  EXPECT_FALSE(iterator.Next());
  EXPECT_EQ(&iterator.metadata(), &SharedEmptyResult());
}

}  // namespace
}  // namespace tessarin::aggregation
