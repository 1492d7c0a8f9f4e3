// The kiln library's own log statements and fatal checks. Lines go through
// the process-wide log-entry writer (standard error by default) as
//   WARNING [path/to/file.cc:42] text
// (severity name, "[", the source path the compiler saw, ":", line, "] ").
// A FATAL line is followed by a stack dump and a breakpoint trap.
//
//   KILN_LOG(WARNING) << "Network error: " << code;
//   KILN_CHECK(handle != 0) << "Couldn't open it.";
//   KILN_CHECK_NOTNULL(worker);   // aborts after the line and the dump
#ifndef TALLYHUB_KILN_BASE_LOGGING_H_
#define TALLYHUB_KILN_BASE_LOGGING_H_

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"

namespace kiln::base {

enum LogSeverity : int32_t {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  FATAL = 3,
  DFATAL = 4,
};

// "INFO" ... "DFATAL"; "<Unknown severity>" for any other value.
const char* LogSeverityName(int32_t severity);

// Serialises every write through the writer and every stack dump.
absl::Mutex& KilnLogMutex();

// One log statement; the line is written when it is destroyed.
class KilnLogMessage {
 public:
  KilnLogMessage(const char* file, int line, int32_t severity);
  ~KilnLogMessage();
  KilnLogMessage(const KilnLogMessage&) = delete;
  KilnLogMessage& operator=(const KilnLogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  // Writes the line through the writer under the kiln log mutex.
  void WriteLine();
  int32_t severity() const { return severity_; }

 private:
  int32_t severity_;
  bool written_ = false;
  std::ostringstream stream_;
};

// The message of CHECK_NOTNULL: after the line and the stack dump it aborts.
class KilnFatalLogMessage : public KilnLogMessage {
 public:
  using KilnLogMessage::KilnLogMessage;
  [[noreturn]] ~KilnFatalLogMessage();
};

// "<macro> failed: expression='<expression>' ".
std::string KilnCheckFailure(const char* macro, const char* expression);

// Writes "Dumping stack:" and the calling thread's frames as one entry of
// `severity`.
void KilnDumpStack(int32_t severity);

// The text with the C escapes of BEL, BS, TAB, LF, VT, FF, CR, the quotes and
// the backslash; every other byte unchanged.
std::string EscapeText(const std::string& text);

struct KilnLogVoidify {
  void operator&(std::ostream&) {}
};

template <typename T>
T&& CheckNotNull(const char* expression, T&& value) {
  if (value == nullptr) {
    KilnFatalLogMessage(__FILE__, __LINE__, FATAL).stream()
        << KilnCheckFailure("CHECK_NOTNULL", expression);
  }
  return std::forward<T>(value);
}

}  // namespace kiln::base

#define KILN_LOG(severity) \
  ::kiln::base::KilnLogMessage(__FILE__, __LINE__, ::kiln::base::severity).stream()

#define KILN_STRINGIFY_TEXT(text) #text
// The check's expression text is the condition in double quotes.
#define KILN_CHECK(condition)                                                            \
  (condition) ? (void)0                                                                  \
              : ::kiln::base::KilnLogVoidify() &                                         \
                    ::kiln::base::KilnLogMessage(__FILE__, __LINE__, ::kiln::base::FATAL) \
                            .stream()                                                    \
                        << ::kiln::base::KilnCheckFailure("CHECK",                       \
                                                          KILN_STRINGIFY_TEXT(#condition))

#define KILN_CHECK_NOTNULL(value) \
  ::kiln::base::CheckNotNull("'" #value "' Must be non NULL", (value))

#endif  // TALLYHUB_KILN_BASE_LOGGING_H_
