// Warnings of the stand-ins about what the machine or a setting gives them
// (a file that a setting names and that cannot be used, and why), which no
// Windows error number carries. Each library sends them into its own log.
#ifndef PLATFORM_DIAGNOSTICS_H_
#define PLATFORM_DIAGNOSTICS_H_

#include <string>

namespace platform_diagnostics {

// Writes one WARNING line with `text` at `file` and `line`.
using WarningSink = void (*)(const char* file, int line, const std::string& text);

// Where this library's copy of the stand-ins sends its warnings. Without a
// sink of its own they go to Abseil's internal log function (which the
// recorder library routes into its log, and which writes to standard error
// otherwise). REQUIRES: called while the library loads, before any stand-in
// runs.
void SetWarningSink(WarningSink sink);

// Sends one warning; may run on any thread.
void Warn(const char* file, int line, const std::string& text);

}  // namespace platform_diagnostics

#define PLATFORM_WARNING(text) ::platform_diagnostics::Warn(__FILE__, __LINE__, (text))

#endif  // PLATFORM_DIAGNOSTICS_H_
