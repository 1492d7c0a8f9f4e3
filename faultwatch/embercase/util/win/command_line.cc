/*
 * Builds a command line argument by argument, quoted so that the Windows parser gives each one
 * back. FormatSwitch only joins text, so a switch whose value has blanks still needs
 * AppendQuotedArgument.
 */
#include "embercase/util/win/command_line.h"

namespace embercase {

void AppendQuotedArgument(std::u16string_view argument, std::u16string* command_line) {
  if (!command_line->empty()) command_line->push_back(u' ');
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    command_line->append(argument);
    return;
  }
  command_line->push_back(u'"');
  // Each pass takes a run of backslashes and the character after it. Backslashes matter only
  // before a quote: a\"b is written a\\\"b, while C:\x keeps its single one.
  for (size_t at = 0;; ++at) {
    size_t backslashes = 0;
    while (at < argument.size() && argument[at] == u'\\') {
      ++at;
      ++backslashes;
    }
    // An empty argument stops here on the first pass and becomes "".
    if (at == argument.size()) {
      // Doubled, so that the closing quote stays a quote.
      command_line->append(backslashes * 2, u'\\');
      break;
    }
    if (argument[at] == u'"') {
      command_line->append(backslashes * 2 + 1, u'\\');
    } else {
      command_line->append(backslashes, u'\\');
    }
    command_line->push_back(argument[at]);
  }
  command_line->push_back(u'"');
}

std::u16string FormatSwitch(std::u16string_view name, std::u16string_view value) {
  std::u16string text = u"--";
  text.append(name);
  text.push_back(u'=');
  text.append(value);
  return text;
}

}  // namespace embercase
