// The calling thread's stack as text, one line per frame, for fatal failures
// and for log lines that ask for it.
//
// Each frame is one line, "    @ 0x<return address>  <symbol>". The flags
// dump_stack_frames_limit (128) and symbolize_stacktrace (true) bound and name
// the frames; nothing changes them, since no command line is parsed. Both calls
// may run on any thread at once.
#ifndef TALLYHUB_BASE_EXAMINE_STACK_H_
#define TALLYHUB_BASE_EXAMINE_STACK_H_

#include <string>

namespace base {

// Receives one rendered piece of the stack at a time.
using StackTraceWriter = void (*)(const char* text, void* argument);

// Renders the current stack through `writer`, leaving out this call and the
// `skip_frames` callers below it.
void DumpStackTraceTo(int skip_frames, StackTraceWriter writer, void* argument);

// "Stack trace:\n" followed by the frames of the caller's stack (the caller's
// own frame first). The heading is there even when no frame can be captured.
std::string CurrentStackTraceString();

// The path prefix of a process-maps reader (the procfs_prefix flag), as last
// set; the flag's update hook stores it.
std::string ProcfsPrefix();

}  // namespace base

#endif  // TALLYHUB_BASE_EXAMINE_STACK_H_
