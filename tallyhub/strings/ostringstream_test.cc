/*
 * Checks that each write reaches the caller's string at once, after what it already held, and that
 * a zero byte passes through uncut.
 */
#include "strings/ostringstream.h"

#include <iomanip>

#include "gtest/gtest.h"

namespace {

TEST(OStringStreamTest, WritesLandInTheTargetAtOnce) {
  std::string target = "x";
  strings::OStringStream stream(&target);
  stream << "ab";
  EXPECT_EQ(target, "xab");
  stream << 'c' << 42 << std::setw(4) << 7;
  EXPECT_EQ(target, "xabc42   7");
  stream.put('!');
  stream.write("\0z", 2);
  EXPECT_EQ(target, std::string("xabc42   7!\0z", 13));
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.str(), &target);
}

}  // namespace
