// Log lines for a thread that is crashing.
//
// Such a thread may have been stopped anywhere, holding the heap's lock, the
// stdio lock or the time-zone lock, so LOG cannot serve it. A CrashLogLine is
// a constant (its text fixed where it is written); WriteCrashLogLine formats
// the usual "[pid:tid:YYYYMMDD,HHMMSS.mmm:SEVERITY file.cc:line] message"
// line into a buffer on the stack and writes it to standard error with one
// write(2) when the destination includes standard error. It allocates
// nothing, takes no lock and keeps errno, so it may run in a signal handler.
// The debugger output is not served on this path.
#ifndef MINI_SELVANE_BASE_CRASH_LOG_H_
#define MINI_SELVANE_BASE_CRASH_LOG_H_

#include "mini_selvane/base/logging.h"
#include "platform/win_base.h"

namespace mini_selvane {

struct CrashLogLine {
  const char* file_path;
  int line;
  LogSeverity severity;
  const char* message;  // at most about 300 bytes are written
};

// Notes the local time's distance from UTC now, which the crash lines use
// (finding it at crash time would take the time-zone lock). Call it when the
// crash paths are installed; until then the lines show UTC.
void PrepareCrashLogging();

void WriteCrashLogLine(const CrashLogLine& line);
// The same line followed by ": " and the system's text for `error` with its
// number, as PLOG writes it.
void WriteCrashLogLineWithError(const CrashLogLine& line, DWORD error);

}  // namespace mini_selvane

// A CrashLogLine for this place in the source.
#define CRASH_LOG_LINE(severity, message) \
  ::mini_selvane::CrashLogLine { __FILE__, __LINE__, ::mini_selvane::LOG_##severity, message }

#endif  // MINI_SELVANE_BASE_CRASH_LOG_H_
