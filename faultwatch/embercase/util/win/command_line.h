// Building a Windows command line one argument at a time, so that the
// program started with it receives each argument exactly (the quoting below is
// what the Windows argument parser undoes).
#ifndef EMBERCASE_UTIL_WIN_COMMAND_LINE_H_
#define EMBERCASE_UTIL_WIN_COMMAND_LINE_H_

#include <string>
#include <string_view>

namespace embercase {

// Appends `argument` to `command_line`, after a blank unless the line is
// empty. An argument without blanks, tabs, line feeds, vertical tabs and
// double quotes (and not empty) goes in bare; any other is put in double
// quotes, with a double quote inside written as \" and the backslashes right
// before a double quote or the closing quote doubled.
void AppendQuotedArgument(std::u16string_view argument, std::u16string* command_line);

// "--" + name + "=" + value.
std::u16string FormatSwitch(std::u16string_view name, std::u16string_view value);

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_COMMAND_LINE_H_
