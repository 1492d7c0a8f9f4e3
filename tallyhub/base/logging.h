// The recorder library's LOG and CHECK macros.
//
// Every line at or above INFO goes to standard error as one write, prefixed the
// way an uninitialised logging library prefixes it:
//   I0000 00:00:1766837000.123456    4242 tarnwick_recorder.cc:88] text
// (severity letter, "0000 00:00:", seconds since the epoch with microseconds,
// thread id, source file base name and line). Lines of WARNING and above are
// flushed. A failed CHECK writes "Check failed: <condition> <message>" at FATAL
// and ends the process. VLOG is off: nothing sets a verbosity.
#ifndef TALLYHUB_BASE_LOGGING_H_
#define TALLYHUB_BASE_LOGGING_H_

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "absl/status/status.h"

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

// The severity letter of a line: 'I', 'W', 'E' or 'F'.
char SeverityLetter(LogSeverity severity);

// Formats the line prefix for a message logged now from `file`:`line`.
std::string FormatPrefix(LogSeverity severity, const char* file, int line);

// One log line; the text streamed into it is written when it is destroyed.
// A FATAL message ends the process after writing.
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
