// The debugger output, shaped like OutputDebugStringW.
//
// Linux has no system debug log, so the text goes to the file named by the
// environment variable PLATFORM_DEBUG_OUTPUT (appended, UTF-8), which stands
// for an attached debugger; with the variable unset the text is dropped, as
// on Windows when nothing listens. The file may be a regular file, a
// character device (/dev/stderr) or a FIFO with a reader, opened for each
// text without waiting (platform/named_files.h); anything else, a FIFO
// without a reader included, drops the text, and the first such refusal is
// a WARNING naming the file and why (platform/diagnostics.h). Any thread may
// call both at once: each text is one write, so texts of different threads
// stay whole.
#ifndef PLATFORM_DEBUG_OUTPUT_H_
#define PLATFORM_DEBUG_OUTPUT_H_

#include "platform/win_base.h"

void OutputDebugStringW(LPCWSTR text);
// The same for text in the process's narrow code page, which is UTF-8 here.
void OutputDebugStringA(LPCSTR text);

#endif  // PLATFORM_DEBUG_OUTPUT_H_
