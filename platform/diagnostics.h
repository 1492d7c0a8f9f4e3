// Warnings of the stand-ins about what the machine or a setting gives them
// (a file that a setting names and that cannot be used, and why), which no
// Windows error number carries: each library that links the stand-ins
// writes them as its own WARNING lines.
//
// The library defines platform::WriteWarning; a program that links the
// stand-ins without one (their own tests and tools) gets the stand-ins'
// default, a weak definition that writes the text to standard error through
// Abseil's raw log. Any thread may call it.
#ifndef PLATFORM_DIAGNOSTICS_H_
#define PLATFORM_DIAGNOSTICS_H_

#include <string>

namespace platform {

// Writes one WARNING line with `text`, as from `file` and `line`.
void WriteWarning(const char* file, int line, const std::string& text);

}  // namespace platform

#define PLATFORM_WARNING(text) ::platform::WriteWarning(__FILE__, __LINE__, (text))

#endif  // PLATFORM_DIAGNOSTICS_H_
