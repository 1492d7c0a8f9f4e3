/*
 * Turns messages into prefixed lines by two routes that share one prefix formatter. LogMessage
 * gathers text in a stream and, when flushed, hands the line to its sink, standard error and the
 * debugger output. RawLog builds its line in a stack buffer and writes it straight to the
 * descriptor. A fatal line on either route dumps the stack and aborts, and one process-wide flag
 * records that the stack is already out.
 */
#include "base/logging.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "base/examine_stack.h"
#include "platform/debug_output.h"
#include "platform/diagnostics.h"
#include "platform/win_base.h"

namespace base_logging {
namespace {

// Nothing sets this back to false, as the process is about to end once it is true.
std::atomic<bool> stack_trace_printed{false};

void WriteToStandardError(LogSeverity severity, std::string_view line) {
  // One fwrite per line keeps lines of concurrent threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (severity >= WARNING) std::fflush(stderr);
}

void WriteStackToStandardError(const char* text, void*) { std::fputs(text, stderr); }

// The fatal path: the stack follows the line unless a raw-log abort printed it.
[[noreturn]] void EndProcessAfterFatalLine() {
  // The exchange lets one thread alone print the stack when several fail at once. The two skipped
  // callers stand for this function and LogMessage::Flush.
  if (!stack_trace_printed.exchange(true)) {
    base::DumpStackTraceTo(/*skip_frames=*/2, &WriteStackToStandardError, nullptr);
  }
  // abort need not flush stdio buffers, so the stack text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// A level of 4 becomes ERROR and not FATAL, so an out-of-range value cannot end the process.
LogSeverity SeverityOfRawLog(absl::LogSeverity severity) {
  int level = static_cast<int>(severity);
  if (level <= INFO) return INFO;
  if (level > FATAL) return ERROR;
  return static_cast<LogSeverity>(level);
}

// Raw-log writes go straight to the descriptor, unbuffered, as the raw-log
// path itself writes.
void WriteRawToStandardError(const char* text, void*) {
  absl::raw_logging_internal::AsyncSignalSafeWriteToStderr(text, std::strlen(text));
}

}  // namespace

// A last line without a line feed still counts: "a\nb" and "a\nb\n" are both 2 lines, and an empty
// text is 1. The counting is done before the lock is taken, to hold it briefly.
void MessageCounterSink::Send(LogSeverity severity, std::string_view line) {
  int64_t lines = 0;
  for (char c : line) lines += c == '\n';
  if (line.empty() || line.back() != '\n') ++lines;
  absl::MutexLock lock(&mutex_);
  Counts& counts = counts_[severity];
  ++counts.messages;
  counts.lines += lines;
}

int64_t MessageCounterSink::MessageCount(LogSeverity severity) const {
  absl::MutexLock lock(&mutex_);
  // A lookup with find adds no entry, so a severity that was never sent reads as 0.
  auto it = counts_.find(severity);
  return it == counts_.end() ? 0 : it->second.messages;
}

int64_t MessageCounterSink::LineCount(LogSeverity severity) const {
  absl::MutexLock lock(&mutex_);
  auto it = counts_.find(severity);
  return it == counts_.end() ? 0 : it->second.lines;
}

char SeverityLetter(LogSeverity severity) {
  switch (severity) {
    case INFO:
      return 'I';
    case WARNING:
      return 'W';
    case ERROR:
      return 'E';
    case FATAL:
      return 'F';
  }
  // Reached only by a value outside the enumeration.
  return 'E';
}

// Returns a pointer into `path`, so it lives only as long as `path` does. "a/b\\c.cc" gives
// "c.cc", and a path ending in a separator gives "".
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// The system's clock, not Abseil's: Abseil's calibrates itself under a spin
// lock, which a fork leaves held in the child when another thread held it,
// and which a raw-log line may be written under.
int FormatPrefixTo(LogSeverity severity, const char* file, int line, char* buffer, int size) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  // A negative size would turn into a huge unsigned one, so it counts as 0, which writes nothing
  // but still returns the length needed. Nanoseconds are cut to microseconds: 5000 prints as
  // 000005.
  return std::snprintf(buffer, static_cast<size_t>(size < 0 ? 0 : size),
                       "%c0000 00:00:%lld.%06ld %7lu %s:%d] ", SeverityLetter(severity),
                       static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                       static_cast<unsigned long>(GetCurrentThreadId()), BaseName(file), line);
}

void WriteStandaloneLine(LogSeverity severity, const char* file, int line, std::string_view text) {
  char buffer[1024];
  int prefix = FormatPrefixTo(severity, file, line, buffer, sizeof buffer);
  if (prefix < 0) return;
  // Two bytes stay free for the line feed and the terminator. A prefix of 100 leaves room for 922
  // bytes of text; one of 1100 is cut to 1022 and leaves none.
  size_t length = std::min(static_cast<size_t>(prefix), sizeof buffer - 2);
  size_t room = sizeof buffer - 2 - length;
  size_t kept = std::min(text.size(), room);
  std::memcpy(buffer + length, text.data(), kept);
  length += kept;
  buffer[length++] = '\n';
  buffer[length] = '\0';
  WriteToStandardError(severity, std::string_view(buffer, length));
  OutputDebugStringA(buffer);
}

std::string FormatPrefix(LogSeverity severity, const char* file, int line) {
  char buffer[512];
  int length = FormatPrefixTo(severity, file, line, buffer, sizeof buffer);
  // A length of 512 does not fit either, because the terminator needs a byte. The prefix is then
  // formatted again, with a fresh clock reading, into a string one byte longer than the prefix,
  // and that byte is dropped.
  if (length < static_cast<int>(sizeof buffer)) return std::string(buffer, length);
  std::string prefix(static_cast<size_t>(length) + 1, '\0');
  FormatPrefixTo(severity, file, line, prefix.data(), length + 1);
  prefix.resize(length);
  return prefix;
}

bool IsLoggingInitialized() { return false; }
LogSeverity MinLogLevel() { return INFO; }
LogSeverity StderrThreshold() { return ERROR; }

void MarkStackTracePrinted() { stack_trace_printed.store(true); }
bool StackTracePrinted() { return stack_trace_printed.load(); }

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : LogMessage(file, line, severity, /*sink=*/nullptr, /*log_normally=*/true) {}

// Only the pointers are kept, so the file name and the sink must outlive the message.
LogMessage::LogMessage(const char* file, int line, LogSeverity severity, LogSink* sink,
                       bool log_normally)
    : file_(file), line_(line), severity_(severity), sink_(sink), log_normally_(log_normally) {
  stream_.imbue(std::locale::classic());
}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  std::string text = FormatPrefix(severity_, file_, line_);
  text += stream_.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  // The sink comes first, so it receives a fatal line before the process ends.
  if (sink_ != nullptr) sink_->Send(severity_, text);
  // Without a sink the line goes to standard error even when `log_normally` is false, so it is not
  // lost.
  if (log_normally_ || sink_ == nullptr) {
    WriteToStandardError(severity_, text);
    OutputDebugStringA(text.c_str());
  }
  if (severity_ >= FATAL) EndProcessAfterFatalLine();
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, FATAL) {}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // Flush already ended the process; this tells the compiler.
}

CheckOpMessage::CheckOpMessage(const char* file, int line, std::string* text)
    : LogMessageFatal(file, line) {
  // Takes ownership of `text`, which is freed once copied into the stream. For 1 and 2 the line
  // starts "Check failed: a == b (1 vs. 2) ", and the caller's own text follows.
  stream() << "Check failed: " << *text << " ";
  delete text;
}

void ForwardRawLog(absl::LogSeverity severity, const char* file, int line,
                   const std::string& message) {
  // The temporary is destroyed at the end of the statement, which writes the line.
  LogMessage(file, line, SeverityOfRawLog(severity)).stream() << message;
}

bool RawLogFilterAndPrefix(absl::LogSeverity severity, const char* file, int line, char** buffer,
                           int* size) {
  LogSeverity level = SeverityOfRawLog(severity);
  if (level < MinLogLevel()) return false;
  if (level <= WARNING && level < StderrThreshold() && IsLoggingInitialized()) return false;
  // With 2999 bytes and a prefix of 60, the cursor moves 60 and 2939 remain. With 10 bytes it
  // moves 9, leaving 1 for the terminator. If formatting fails, the line goes on without a prefix.
  int length = FormatPrefixTo(level, file, line, *buffer, *size);
  if (length < 0) return true;
  // A prefix that did not fit fills the buffer; the message is then cut.
  int written = length < *size ? length : (*size > 0 ? *size - 1 : 0);
  *buffer += written;
  *size -= written;
  return true;
}

void AbortWithStackTrace(const char*, int, const char*, const char*, const char*) {
  base::DumpStackTraceTo(/*skip_frames=*/1, &WriteRawToStandardError, nullptr);
  MarkStackTracePrinted();
  std::abort();
}

void RawLog(absl::LogSeverity severity, const char* file, int line, const char* format, ...) {
  // The size of Abseil's own raw-log buffer.
  char buffer[3000];
  char* cursor = buffer;
  int size = sizeof buffer - 1;  // room for the line feed
  if (!RawLogFilterAndPrefix(severity, file, line, &cursor, &size)) return;
  const char* prefix_end = cursor;
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(cursor, static_cast<size_t>(size), format, arguments);
  va_end(arguments);
  if (length < 0) length = 0;
  // vsnprintf returns the length it needed, not what it wrote. With 2939 bytes left, a message of
  // 5000 counts as 2938. The line feed then replaces the terminator, so the write below goes by
  // length.
  if (length >= size) length = size > 0 ? size - 1 : 0;
  cursor += length;
  *cursor++ = '\n';
  absl::raw_logging_internal::AsyncSignalSafeWriteToStderr(buffer, static_cast<size_t>(cursor - buffer));
  // Tests the severity as given, so a level above kFatal is written but does not abort.
  if (severity == absl::LogSeverity::kFatal) AbortWithStackTrace(file, line, buffer, prefix_end, cursor);
}

}  // namespace base_logging

// The platform stand-ins' warnings (the WinINet stand-in's CA files, the
// registry file, the debugger output) are this library's WARNING lines.
void platform::WriteWarning(const char* file, int line, const std::string& text) {
  base_logging::LogMessage(file, line, base_logging::WARNING).stream() << text;
}
