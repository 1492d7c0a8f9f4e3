// Where the kiln library's log lines go: one process-wide writer, by default
// one that prints each entry on standard error.
#ifndef TALLYHUB_KILN_PORT_LOG_ENTRY_WRITER_H_
#define TALLYHUB_KILN_PORT_LOG_ENTRY_WRITER_H_

#include <cstdint>
#include <string>

namespace kiln::port {

class LogEntryWriter {
 public:
  virtual ~LogEntryWriter() = default;
  // Writes one entry of `severity` (a kiln::base::LogSeverity value).
  virtual void Write(int32_t severity, const std::string& message) = 0;

  // The process-wide writer, a CerrLogEntryWriter made on first use.
  static LogEntryWriter* GetInstance();
};

// Prints "<severity name> <message>" and a newline on standard error.
class CerrLogEntryWriter : public LogEntryWriter {
 public:
  void Write(int32_t severity, const std::string& message) override;
};

}  // namespace kiln::port

#endif  // TALLYHUB_KILN_PORT_LOG_ENTRY_WRITER_H_
