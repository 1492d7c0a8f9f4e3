// The recorder library's LOG and CHECK macros.
//
// Every line at or above INFO goes to standard error as one write, and to the
// debugger output, prefixed the way an uninitialised logging library prefixes
// it:
//   I0000 00:00:1766837000.123456    4242 tarnwick_recorder.cc:88] text
// (severity letter, "0000 00:00:", seconds since the epoch with microseconds,
// thread id, source file base name and line). Lines of WARNING and above are
// flushed. A failed CHECK writes "Check failed: <condition> <message>" at FATAL,
// then the stack (unless a fatal raw-log line printed it already), and ends the
// process. VLOG is off: nothing sets a verbosity.
//
// Abseil's log hooks (the internal-log function, the raw-log prefix and abort
// hooks) are process-wide, and Debian's Abseil aborts when a second one is
// registered, so the library registers none of them: a host may take each,
// before or after loading the library. Two of the functions that would serve
// as those hooks (RawLogFilterAndPrefix, AbortWithStackTrace) serve this
// library's own raw lines instead: they go through RawLog, which gives them
// the same prefix and, for a fatal one, the stack before the process aborts.
// The third, ForwardRawLog, is installed nowhere, so Abseil's internal
// messages keep Abseil's own form. The functions run on any thread and keep
// no state of their own.
#ifndef TALLYHUB_BASE_LOGGING_H_
#define TALLYHUB_BASE_LOGGING_H_

#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "absl/base/attributes.h"
#include "absl/base/log_severity.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace base_logging {

enum LogSeverity : int {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  FATAL = 3,
};

// An extra destination for log lines (the status builder can send a line to one).
class LogSink {
 public:
  virtual ~LogSink() = default;
  // `line` is the whole prefixed line, ending in '\n'.
  virtual void Send(LogSeverity severity, std::string_view line) = 0;
};

// Counts the lines sent to it, per severity, and the text lines within them.
// Any thread may send and read at once. Nothing attaches one to the library's
// own output.
class MessageCounterSink : public LogSink {
 public:
  void Send(LogSeverity severity, std::string_view line) override;
  int64_t MessageCount(LogSeverity severity) const;
  int64_t LineCount(LogSeverity severity) const;

 private:
  struct Counts {
    int64_t messages = 0;
    int64_t lines = 0;
  };
  mutable absl::Mutex mutex_;
  absl::flat_hash_map<int, Counts> counts_ ABSL_GUARDED_BY(mutex_);
};

// The severity letter of a line: 'I', 'W', 'E' or 'F'.
char SeverityLetter(LogSeverity severity);

// The part of `path` after its last '/' or '\\'.
const char* BaseName(const char* path);

// Writes `text` as one line logged now from `file`:`line` at `severity`, as
// LOG writes it, but without a stream or the heap: for a caller that must not
// touch what other threads may hold (a forked child's first call; a thread of
// its parent may have held any lock at the fork). `text` is cut where the
// whole line would pass 1024 bytes.
void WriteStandaloneLine(LogSeverity severity, const char* file, int line, std::string_view text);

// Formats the line prefix for a message logged now from `file`:`line`.
std::string FormatPrefix(LogSeverity severity, const char* file, int line);
// The same into `buffer` without allocating (the raw-log path may run where
// the heap cannot be used); returns the length the prefix needs, which is
// `size` or more when it was cut.
int FormatPrefixTo(LogSeverity severity, const char* file, int line, char* buffer, int size);

// The logging library's state as the raw-log filter reads it. Nothing in this
// library initialises logging or changes a level, so these stay as they are:
// not initialised, minimum level INFO, standard-error threshold ERROR (which
// only an initialised library would apply).
bool IsLoggingInitialized();
LogSeverity MinLogLevel();
LogSeverity StderrThreshold();

// Records that the stack of the failure that is ending the process has been
// printed, so that the fatal path does not print it a second time.
void MarkStackTracePrinted();
bool StackTracePrinted();

// Abseil's internal messages as ordinary lines: severity 0 or below is INFO, 1
// to 3 keep their level, 4 and above are ERROR. A FATAL message ends the process.
void ForwardRawLog(absl::LogSeverity severity, const char* file, int line,
                   const std::string& message);

// Called by Abseil's raw logging before it writes a line: false drops the line;
// otherwise the standard prefix is written at *buffer, which then points past
// it, and *size shrinks by its length.
bool RawLogFilterAndPrefix(absl::LogSeverity severity, const char* file, int line, char** buffer,
                           int* size);

// Called by Abseil's raw logging after a fatal line: prints the stack to
// standard error and aborts.
[[noreturn]] void AbortWithStackTrace(const char* file, int line, const char* buffer_start,
                                      const char* prefix_end, const char* buffer_end);

// One raw line of this library, as Abseil's raw logging would write it with
// the hooks above: the prefix of RawLogFilterAndPrefix, the message formatted
// from `format` (cut to about 3000 bytes), a line feed, in one unbuffered
// write to standard error, without allocating or taking a lock. A FATAL line
// then ends the process through AbortWithStackTrace.
void RawLog(absl::LogSeverity severity, const char* file, int line, const char* format, ...)
    ABSL_PRINTF_ATTRIBUTE(4, 5);

// One log line; the text streamed into it is written when it is destroyed.
// A FATAL message ends the process after writing. The stream writes in the
// classic locale, whatever global locale the host set: numbers are never
// grouped and decimals keep their point.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // Sends the line to `sink` too, or only there when `log_normally` is false.
  LogMessage(const char* file, int line, LogSeverity severity, LogSink* sink, bool log_normally);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  // Writes the line now; the destructor then does nothing.
  void Flush();

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  LogSink* sink_ = nullptr;
  bool log_normally_ = true;
  bool flushed_ = false;
  std::ostringstream stream_;
};

// The message of a failed check: always fatal, and the compiler knows it.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  [[noreturn]] ~LogMessageFatal();
};

// Turns a streamed expression into void so that both branches of the macros'
// conditionals have the same type.
struct Voidify {
  void operator&(std::ostream&) {}
};

// Builds the "a == b (x vs. y)" text of a failed comparison check; null when
// the comparison holds.
template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* text) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << text << " (" << a << " vs. " << b << ")";
  return new std::string(out.str());
}

#define BASE_LOGGING_DEFINE_CHECK_OP(name, op)                                        \
  template <typename A, typename B>                                                   \
  inline std::string* name(const A& a, const B& b, const char* text) {                \
    if (a op b) return nullptr;                                                       \
    return MakeCheckOpString(a, b, text);                                             \
  }
BASE_LOGGING_DEFINE_CHECK_OP(CheckEqImpl, ==)
BASE_LOGGING_DEFINE_CHECK_OP(CheckNeImpl, !=)
BASE_LOGGING_DEFINE_CHECK_OP(CheckLtImpl, <)
BASE_LOGGING_DEFINE_CHECK_OP(CheckLeImpl, <=)
BASE_LOGGING_DEFINE_CHECK_OP(CheckGtImpl, >)
BASE_LOGGING_DEFINE_CHECK_OP(CheckGeImpl, >=)
#undef BASE_LOGGING_DEFINE_CHECK_OP

// Holds the text of a failed comparison until the fatal message takes it.
class CheckOpMessage : public LogMessageFatal {
 public:
  CheckOpMessage(const char* file, int line, std::string* text);
};

}  // namespace base_logging

#define LOG(severity) \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::severity).stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::Voidify() & LOG(severity)

// Verbose logging is never enabled in this library.
#define VLOG_IS_ON(level) false
#define VLOG(level) LOG_IF(INFO, VLOG_IS_ON(level))

#define CHECK(condition)                                      \
  (condition) ? (void)0                                       \
              : ::base_logging::Voidify() &                   \
                    ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream() \
                        << "Check failed: " #condition " "

#define BASE_LOGGING_CHECK_OP(impl, op, a, b)                                          \
  while (std::string* base_logging_check_text =                                        \
             ::base_logging::impl((a), (b), #a " " #op " " #b))                        \
  ::base_logging::CheckOpMessage(__FILE__, __LINE__, base_logging_check_text).stream()

#define CHECK_EQ(a, b) BASE_LOGGING_CHECK_OP(CheckEqImpl, ==, a, b)
#define CHECK_NE(a, b) BASE_LOGGING_CHECK_OP(CheckNeImpl, !=, a, b)
#define CHECK_LT(a, b) BASE_LOGGING_CHECK_OP(CheckLtImpl, <, a, b)
#define CHECK_LE(a, b) BASE_LOGGING_CHECK_OP(CheckLeImpl, <=, a, b)
#define CHECK_GT(a, b) BASE_LOGGING_CHECK_OP(CheckGtImpl, >, a, b)
#define CHECK_GE(a, b) BASE_LOGGING_CHECK_OP(CheckGeImpl, >=, a, b)

#define CHECK_OK(expression)                                                  \
  for (::absl::Status base_logging_status = (expression);                     \
       !base_logging_status.ok();)                                            \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()                \
      << "Check failed: " #expression " is OK (" << base_logging_status << ") "

#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#endif

#endif  // TALLYHUB_BASE_LOGGING_H_
