/*
 * Checks formatting on both sides of the stack buffer's size and that the caller's error values
 * survive.
 */
#include "mini_selvane/base/string_format.h"

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "platform/error_text.h"

namespace mini_selvane {
namespace {

TEST(StringFormatTest, FormatsShortAndLongResults) {
  EXPECT_EQ(FormatString("%s (%lu)", "text", 2ul), "text (2)");
  // Longer than the 1024-byte stack buffer, so this takes the heap path.
  std::string long_text(2000, 'y');
  EXPECT_EQ(FormatString("%s", long_text.c_str()), long_text);
  std::string appended = "a";
  AppendFormat(&appended, "%d-%s", 5, long_text.c_str());
  EXPECT_EQ(appended, "a5-" + long_text);
}

TEST(StringFormatTest, LeavesErrnoAndLastErrorAsTheyWere) {
  // Nonzero values tell a real restore from the clearing done during formatting.
  errno = EACCES;
  SetLastError(ERROR_FILE_NOT_FOUND);
  std::string long_text(5000, 'z');
  FormatString("%s", long_text.c_str());
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace mini_selvane
