// Log lines and fatal checks of the crash library.
//
// A line reads "[pid:tid:YYYYMMDD,HHMMSS.mmm:SEVERITY file.cc:line] message":
// process and thread id, local time, severity name, the source file's base
// name and line. Where it goes is one process-wide destination set by
// ConfigureLogging; it starts as LOG_TO_FILE, a sink this library does not
// have, so nothing is written until the first register or attach call
// switches it to standard error.
//
//   LOG(ERROR) << "text";          one line at ERROR
//   PLOG(ERROR) << "CreateFile";   appends ": <system text> (<number>)" of the
//                                  thread's last error, read before the
//                                  message's own arguments run
//   CHECK(condition) << "more";    FATAL "Check failed: condition. more"
//   CHECK_EQ(a, b)                 "Check failed: a == b (1 vs. 2). "
//   NOTREACHED()                   FATAL "NOTREACHED hit. "
// A FATAL line is written, then the process stops with a breakpoint trap.
// Lines are built in the classic locale, whatever global locale the host set.
#ifndef MINI_SELVANE_BASE_LOGGING_H_
#define MINI_SELVANE_BASE_LOGGING_H_

#include <cstdint>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "mini_selvane/base/fork_safe_lock.h"
#include "platform/win_base.h"

namespace mini_selvane {

typedef int LogSeverity;
constexpr LogSeverity LOG_VERBOSE = -1;
constexpr LogSeverity LOG_INFO = 0;
constexpr LogSeverity LOG_WARNING = 1;
constexpr LogSeverity LOG_ERROR = 2;
constexpr LogSeverity LOG_ERROR_REPORT = 3;
constexpr LogSeverity LOG_FATAL = 4;

// Bits of the destination.
enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1,  // no such sink here: lines sent only there are dropped
  LOG_TO_SYSTEM_DEBUG_LOG = 2,
  LOG_TO_STDERR = 4,
};

struct LoggingSettings {
  uint32_t logging_dest = LOG_TO_FILE;
};

// Stores the destination; always true. Call it before other threads log.
bool ConfigureLogging(const LoggingSettings& settings);
uint32_t GetLoggingDestination();

// Held by a line's prefix while it asks the C library for the local time: the
// C library's own lock there stays held in a child forked while another
// thread held it, so the crash library's fork handlers hold this one across
// a fork (no line of the library is inside the C library then) and renew it
// in the child.
ForkSafeLock& LocalTimeLock();

// "The system cannot find the file specified. (2)": the system's text for a
// Windows error number and the number; "Error <n> while retrieving error <m>"
// when the system has no text.
std::string SystemErrorText(DWORD error);

// One log line: the constructor writes the prefix, the caller streams the
// message, the destructor writes the line.
class LogMessage {
 public:
  LogMessage(const char* function, const char* file_path, int line, LogSeverity severity);
  // A FATAL line that starts with "Check failed: ", `check_text` and ". ".
  LogMessage(const char* function, const char* file_path, int line, const std::string& check_text);
  virtual ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  // Writes the line to the destination once; ends the process after a FATAL
  // line.
  void Flush();

 private:
  void WritePrefix(const char* file_path, int line);

  std::ostringstream stream_;
  const char* file_path_;
  size_t message_start_ = 0;
  int line_;
  LogSeverity severity_;
  bool flushed_ = false;
};

class LogMessageFatal : public LogMessage {
 public:
  using LogMessage::LogMessage;
  LogMessageFatal(const char* function, const char* file_path, int line)
      : LogMessage(function, file_path, line, LOG_FATAL) {}
  ~LogMessageFatal() override;
};

// Appends ": " and SystemErrorText(error) to the line.
class Win32ErrorLogMessage : public LogMessage {
 public:
  Win32ErrorLogMessage(const char* function, const char* file_path, int line,
                       LogSeverity severity, DWORD error);
  ~Win32ErrorLogMessage() override;

 protected:
  void AppendError();

 private:
  DWORD error_;
};

class Win32ErrorLogMessageFatal : public Win32ErrorLogMessage {
 public:
  Win32ErrorLogMessageFatal(const char* function, const char* file_path, int line, DWORD error)
      : Win32ErrorLogMessage(function, file_path, line, LOG_FATAL, error) {}
  ~Win32ErrorLogMessageFatal() override;
};

// Lets the conditional macros below be an expression of type void.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

// The text "a == b (1 vs. 2)" of a failed comparison, or null when it holds.
// Numbers print in decimal, characters among them.
template <typename T>
const T& CheckOpValue(const T& value) {
  return value;
}
inline int CheckOpValue(char value) { return value; }
inline int CheckOpValue(signed char value) { return value; }
inline unsigned CheckOpValue(unsigned char value) { return value; }

template <typename A, typename B, typename Compare>
std::unique_ptr<std::string> CheckOpText(const A& a, const B& b, Compare compare,
                                         const char* text) {
  if (compare(a, b)) return nullptr;
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << text << " (" << CheckOpValue(a) << " vs. " << CheckOpValue(b) << ")";
  return std::make_unique<std::string>(out.str());
}

// The thread's last error, for PLOG.
DWORD LastErrorForLogging();

}  // namespace mini_selvane

#define MINI_SELVANE_LOG_MESSAGE(severity) \
  ::mini_selvane::LogMessage(__func__, __FILE__, __LINE__, ::mini_selvane::severity)
#define MINI_SELVANE_LOG_STREAM_INFO MINI_SELVANE_LOG_MESSAGE(LOG_INFO).stream()
#define MINI_SELVANE_LOG_STREAM_WARNING MINI_SELVANE_LOG_MESSAGE(LOG_WARNING).stream()
#define MINI_SELVANE_LOG_STREAM_ERROR MINI_SELVANE_LOG_MESSAGE(LOG_ERROR).stream()
#define MINI_SELVANE_LOG_STREAM_ERROR_REPORT MINI_SELVANE_LOG_MESSAGE(LOG_ERROR_REPORT).stream()
#define MINI_SELVANE_LOG_STREAM_FATAL \
  ::mini_selvane::LogMessageFatal(__func__, __FILE__, __LINE__).stream()

#define MINI_SELVANE_PLOG_MESSAGE(severity)                                          \
  ::mini_selvane::Win32ErrorLogMessage(__func__, __FILE__, __LINE__,                 \
                                       ::mini_selvane::severity,                     \
                                       ::mini_selvane::LastErrorForLogging())
#define MINI_SELVANE_PLOG_STREAM_INFO MINI_SELVANE_PLOG_MESSAGE(LOG_INFO).stream()
#define MINI_SELVANE_PLOG_STREAM_WARNING MINI_SELVANE_PLOG_MESSAGE(LOG_WARNING).stream()
#define MINI_SELVANE_PLOG_STREAM_ERROR MINI_SELVANE_PLOG_MESSAGE(LOG_ERROR).stream()
#define MINI_SELVANE_PLOG_STREAM_FATAL                                        \
  ::mini_selvane::Win32ErrorLogMessageFatal(__func__, __FILE__, __LINE__,     \
                                            ::mini_selvane::LastErrorForLogging()) \
      .stream()

#define LOG(severity) MINI_SELVANE_LOG_STREAM_##severity
#define PLOG(severity) MINI_SELVANE_PLOG_STREAM_##severity
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::mini_selvane::LogMessageVoidify() & LOG(severity)

#define CHECK(condition)                                                            \
  (condition) ? (void)0                                                             \
              : ::mini_selvane::LogMessageVoidify() &                               \
                    ::mini_selvane::LogMessageFatal(__func__, __FILE__, __LINE__,   \
                                                    std::string(#condition))        \
                        .stream()

// A for statement rather than an if, so that an else after the check binds
// to the caller's own if.
#define MINI_SELVANE_CHECK_OP(a, b, op)                                                       \
  for (std::unique_ptr<std::string> mini_selvane_check_text = ::mini_selvane::CheckOpText(    \
           (a), (b), [](const auto& x, const auto& y) { return x op y; }, #a " " #op " " #b); \
       mini_selvane_check_text; mini_selvane_check_text.reset())                              \
  ::mini_selvane::LogMessageFatal(__func__, __FILE__, __LINE__, *mini_selvane_check_text).stream()

#define CHECK_EQ(a, b) MINI_SELVANE_CHECK_OP(a, b, ==)
#define CHECK_NE(a, b) MINI_SELVANE_CHECK_OP(a, b, !=)
#define CHECK_LT(a, b) MINI_SELVANE_CHECK_OP(a, b, <)
#define CHECK_LE(a, b) MINI_SELVANE_CHECK_OP(a, b, <=)
#define CHECK_GT(a, b) MINI_SELVANE_CHECK_OP(a, b, >)
#define CHECK_GE(a, b) MINI_SELVANE_CHECK_OP(a, b, >=)

#define NOTREACHED() LOG(FATAL) << "NOTREACHED hit. "

#endif  // MINI_SELVANE_BASE_LOGGING_H_
