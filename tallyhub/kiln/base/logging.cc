#include "kiln/base/logging.h"

#include <cstdlib>
#include <locale>

#include "kiln/base/stack_trace.h"
#include "kiln/port/log_entry_writer.h"
#include "platform/stack_walk.h"

namespace kiln::base {

const char* LogSeverityName(int32_t severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL", "DFATAL"};
  // Compared as unsigned, so negative values are unknown too.
  if (static_cast<uint32_t>(severity) >= sizeof(kNames) / sizeof(kNames[0])) {
    return "<Unknown severity>";
  }
  return kNames[severity];
}

absl::Mutex& KilnLogMutex() {
  // Never destroyed: lines may still be written while the process exits.
  static auto* mutex = new absl::Mutex();
  return *mutex;
}

KilnLogMessage::KilnLogMessage(const char* file, int line, int32_t severity)
    : severity_(severity) {
  // Lines read the same whatever global locale the host set.
  stream_.imbue(std::locale::classic());
  stream_ << "[" << file << ":" << line << "] ";
}

void KilnLogMessage::WriteLine() {
  // Lets a derived destructor write first without the base destructor repeating the line.
  if (written_) return;
  written_ = true;
  absl::MutexLock lock(&KilnLogMutex());
  port::LogEntryWriter::GetInstance()->Write(severity_, stream_.str());
}

KilnLogMessage::~KilnLogMessage() {
  WriteLine();
  // Only FATAL traps; DFATAL (4) is written like an ordinary line. WriteLine has released the
  // mutex by now, which the dump needs because absl::Mutex is not reentrant.
  if (severity_ == FATAL) {
    KilnDumpStack(FATAL);
    DebugBreak();
  }
}

// Runs before the base destructor, and abort never returns, so the base's trap is not reached.
KilnFatalLogMessage::~KilnFatalLogMessage() {
  WriteLine();
  KilnDumpStack(severity());
  std::abort();
}

std::string KilnCheckFailure(const char* macro, const char* expression) {
  std::string text = macro;
  text += " failed: expression='";
  text += expression;
  text += "' ";
  return text;
}

// Works byte by byte, so an embedded NUL is kept. A newline becomes two characters, a backslash
// and n, so the result can outgrow the reservation.
std::string EscapeText(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\a': escaped += "\\a"; break;
      case '\b': escaped += "\\b"; break;
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\v': escaped += "\\v"; break;
      case '\f': escaped += "\\f"; break;
      case '\r': escaped += "\\r"; break;
      case '"': escaped += "\\\""; break;
      case '\'': escaped += "\\'"; break;
      case '\\': escaped += "\\\\"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace kiln::base
