#include "mini_selvane/base/logging.h"

#include <cstdio>
#include <cstdlib>
#include <locale>

#include "absl/base/attributes.h"
#include "mini_selvane/base/string_format.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/debug_output.h"
#include "platform/diagnostics.h"
#include "platform/error_text.h"

namespace mini_selvane {
namespace {

// Set once, before other threads log (by the first register or attach call).
uint32_t logging_destination = LOG_TO_FILE;

ABSL_CONST_INIT ForkSafeLock local_time_lock;

// Indexed by severity, so the order must match the constants LOG_INFO (0) to LOG_FATAL (4).
const char* const kSeverityNames[] = {"INFO", "WARNING", "ERROR", "ERROR_REPORT", "FATAL"};

// Returns a pointer into `path` itself, just past its last separator of either kind:
// "dir\sub/file.cc" gives "file.cc".
const char* BaseNameOf(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

[[noreturn]] void StopProcess() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("int3");
#else
  __builtin_debugtrap();
#endif
  // Reached when execution goes on after the breakpoint, for instance under a debugger; the
  // function must not return.
  __builtin_trap();
}

}  // namespace

bool ConfigureLogging(const LoggingSettings& settings) {
  logging_destination = settings.logging_dest;
  return true;
}

uint32_t GetLoggingDestination() { return logging_destination; }

ForkSafeLock& LocalTimeLock() { return local_time_lock; }

DWORD LastErrorForLogging() { return GetLastError(); }

std::string SystemErrorText(DWORD error) {
  WCHAR text[256];
  // No arguments are passed, so inserts such as %1 must be left as they are. The width mask drops
  // the text's own line breaks, which keeps the log entry on one line.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, text, sizeof(text) / sizeof(text[0]), nullptr);
  if (length == 0) {
    return FormatString("Error %lu while retrieving error %lu",
                        static_cast<unsigned long>(GetLastError()),
                        static_cast<unsigned long>(error));
  }
  // With the width mask the text can end in a space, which would otherwise stand before the
  // number.
  if (text[length - 1] == u' ') --length;
  return FormatString("%s (%lu)", WideToUtf8(std::u16string_view(text, length)).c_str(),
                      static_cast<unsigned long>(error));
}

LogMessage::LogMessage(const char* function, const char* file_path, int line,
                       LogSeverity severity)
    : file_path_(file_path), line_(line), severity_(severity) {
  stream_.imbue(std::locale::classic());
  WritePrefix(file_path, line);
}

LogMessage::LogMessage(const char* function, const char* file_path, int line,
                       const std::string& check_text)
    : file_path_(file_path), line_(line), severity_(LOG_FATAL) {
  stream_.imbue(std::locale::classic());
  WritePrefix(file_path, line);
  stream_ << "Check failed: " << check_text << ". ";
}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::WritePrefix(const char* file_path, int line) {
  SYSTEMTIME now;
  {
    ForkSafeLockHolder hold(local_time_lock);
    GetLocalTime(&now);
  }
  std::string severity_name =
      severity_ >= 0 && severity_ <= LOG_FATAL ? kSeverityNames[severity_]
      : severity_ < 0 ? FormatString("VERBOSE%d", -severity_)
                      : FormatString("%d", severity_);
  stream_ << FormatString("[%u:%u:%04u%02u%02u,%02u%02u%02u.%03u:", GetCurrentProcessId(),
                          GetCurrentThreadId(), now.wYear, now.wMonth, now.wDay, now.wHour,
                          now.wMinute, now.wSecond, now.wMilliseconds)
          << severity_name << ' ' << BaseNameOf(file_path) << ':' << line << "] ";
  message_start_ = static_cast<size_t>(stream_.tellp());
}

void LogMessage::Flush() {
  // A derived destructor flushes first and the base destructor calls this again; the flag makes
  // that second call do nothing.
  if (flushed_) return;
  flushed_ = true;
  SavedErrorState saved_error_state;
  stream_ << '\n';
  std::string line = stream_.str();
  uint32_t destination = logging_destination;
  if ((destination & LOG_TO_STDERR) != 0) {
    fputs(line.c_str(), stderr);
    // StopProcess ends in a trap, which does not flush stdio buffers, so the line must be out
    // before then.
    fflush(stderr);
  }
  if ((destination & LOG_TO_SYSTEM_DEBUG_LOG) != 0) {
    OutputDebugStringW(Utf8ToUtf16(line).c_str());
  }
  // Comes last, so that a fatal line has reached each chosen sink first.
  if (severity_ == LOG_FATAL) StopProcess();
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  // Flush returns if the object was built with a lower severity through an inherited constructor;
  // the process still stops here.
  StopProcess();
}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* function, const char* file_path, int line,
                                           LogSeverity severity, DWORD error)
    : LogMessage(function, file_path, line, severity), error_(error) {}

Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  // The error text has to go in before Flush adds the line break. Leaving it to the base
  // destructor would be too late, as error_ no longer exists there.
  AppendError();
  Flush();
}

void Win32ErrorLogMessage::AppendError() { stream() << ": " << SystemErrorText(error_); }

Win32ErrorLogMessageFatal::~Win32ErrorLogMessageFatal() {
  // The fatal line ends the process inside Flush, so the base destructor does not append the text
  // a second time.
  AppendError();
  Flush();
  StopProcess();
}

}  // namespace mini_selvane

// The platform stand-ins' warnings (a file a setting names that cannot be
// used) are this library's own WARNING lines, written where its lines go.
void platform::WriteWarning(const char* file, int line, const std::string& text) {
  mini_selvane::LogMessage("", file, line, mini_selvane::LOG_WARNING).stream() << text;
}
