// Where the WinINet stand-in's warnings go (an extra CA file's bad block, an
// unreadable CA bundle): WinINet itself logs nothing, so the library that
// links the stand-in writes them as its own lines.
//
// The library defines WriteWininetWarning; a program that links the stand-in
// without one (the stand-in's own tests) gets the stand-in's default, which
// writes the text to standard error through Abseil's raw log. Any thread may
// call it.
#ifndef PLATFORM_WININET_WARNING_H_
#define PLATFORM_WININET_WARNING_H_

#include <string>

namespace platform {

void WriteWininetWarning(const char* file, int line, const std::string& text);

}  // namespace platform

#endif  // PLATFORM_WININET_WARNING_H_
