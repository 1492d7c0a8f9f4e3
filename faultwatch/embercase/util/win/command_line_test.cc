/*
 * Compares the quoting with fixed expected texts, then joins several arguments and expects
 * SplitCommandLine to return the same list. The first test pins the exact form, the second that
 * the form can be undone.
 */
#include "embercase/util/win/command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/process.h"

namespace embercase {
namespace {

TEST(CommandLineTest, QuotesWhatTheParserWouldSplitOrChange) {
  const struct {
    std::u16string argument;
    std::u16string quoted;
  } kCases[] = {
      {u"plain", u"plain"},
      {u"C:\\no\\spaces\\", u"C:\\no\\spaces\\"},
      {u"", u"\"\""},
      {u"has space", u"\"has space\""},
      {u"C:\\Program Files\\dir\\", u"\"C:\\Program Files\\dir\\\\\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"line\nfeed", u"\"line\nfeed\""},
      {u"v\vtab", u"\"v\vtab\""},
  };
  for (const auto& c : kCases) {
    // A new line for each case, so no separating blank appears in the expected text.
    std::u16string line;
    AppendQuotedArgument(c.argument, &line);
    EXPECT_EQ(line, c.quoted);
  }
}

TEST(CommandLineTest, TheWindowsParserGivesEveryArgumentBack) {
  // The list joins an empty argument, blanks before a closing backslash, quotes after backslashes,
  // and backslashes that stay bare.
  std::vector<std::u16string> arguments = {
      u"C:/handler dir/embercase_handler.exe", u"--no-rate-limit", u"",
      u"--database=C:\\Users\\a b\\", u"--annotation=ver=\"1.2\" \\\"x\\\\", u"\\\\server\\share",
      u"trailing\\\\", u"--url=https://h/cr/report"};
  std::u16string line;
  for (const std::u16string& argument : arguments) AppendQuotedArgument(argument, &line);
  EXPECT_EQ(SplitCommandLine(line), arguments);
  // The blank in the value stays unquoted, as FormatSwitch leaves quoting to AppendQuotedArgument.
  EXPECT_EQ(FormatSwitch(u"database", u"x y"), u"--database=x y");
}

}  // namespace
}  // namespace embercase
