// What the handler saw, for tests that check what the crash library handed
// it: when EMBERCASE_HANDLER_TRACE names a file, lines are appended to it:
//   "argv <index> <argument>"        each argument, at start
//   "fd <number> <what it is>"       each open descriptor, at start
//   "message <pid> <hex bytes>"      each request read from the pipe
//   "registered <pid>"               each client taken on
//   "refused <reason>"               each request turned away
//   "report <pid> crash|dump <uuid>" each report written ("failed" for none)
//   "exit"                           when no client is left
// Unset, nothing is written. The file may be a regular file, a character
// device or a FIFO with a reader, opened for each line without waiting; the
// first line that cannot be written (a FIFO without a reader, a folder, ...)
// is a WARNING naming the file and why, and the trace ends there.
#ifndef TOOLS_EMBERCASE_HANDLER_HANDLER_TRACE_H_
#define TOOLS_EMBERCASE_HANDLER_HANDLER_TRACE_H_

#include <atomic>
#include <string>
#include <vector>

namespace embercase_handler {

class HandlerTrace {
 public:
  // Reads EMBERCASE_HANDLER_TRACE.
  HandlerTrace();

  bool enabled() const { return !path_.empty(); }
  // One line; any thread may write one at a time.
  void Line(const std::string& line) const;
  // The argument vector and the open descriptors of this process.
  void Startup(const std::vector<std::string>& argv) const;

 private:
  std::string path_;
  // Set when the file could not be opened: nothing more is written.
  mutable std::atomic<bool> refused_{false};
};

}  // namespace embercase_handler

#endif  // TOOLS_EMBERCASE_HANDLER_HANDLER_TRACE_H_
