#include "base/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace base_logging {
namespace {

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void WriteToStandardError(LogSeverity severity, std::string_view line) {
  // One fwrite per line keeps lines of concurrent threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (severity >= WARNING) std::fflush(stderr);
}

}  // namespace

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
  return 'E';
}

std::string FormatPrefix(LogSeverity severity, const char* file, int line) {
  absl::Duration since_epoch = absl::Now() - absl::UnixEpoch();
  int64_t micros = absl::ToInt64Microseconds(since_epoch);
  return absl::StrFormat("%c0000 00:00:%d.%06d %7d %s:%d] ", SeverityLetter(severity),
                         micros / 1000000, micros % 1000000, CurrentThreadId(), BaseName(file),
                         line);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, LogSink* sink,
                       bool log_normally)
    : file_(file), line_(line), severity_(severity), sink_(sink), log_normally_(log_normally) {}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  std::string text = FormatPrefix(severity_, file_, line_);
  text += stream_.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  if (sink_ != nullptr) sink_->Send(severity_, text);
  if (log_normally_ || sink_ == nullptr) WriteToStandardError(severity_, text);
  if (severity_ >= FATAL) {
    std::fflush(stderr);
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, FATAL) {}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // Flush already ended the process; this tells the compiler.
}

CheckOpMessage::CheckOpMessage(const char* file, int line, std::string* text)
    : LogMessageFatal(file, line) {
  stream() << "Check failed: " << *text << " ";
  delete text;
}

}  // namespace base_logging
