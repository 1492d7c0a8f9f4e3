/*
 * Creates the process-wide log writer on first use, through base::GetOrCreateSingleton, and prints
 * entries on standard error, flushing after each one.
 */
#include "kiln/port/log_entry_writer.h"

#include <atomic>
#include <iostream>

#include "kiln/base/logging.h"
#include "kiln/base/static_deleter.h"

namespace kiln::port {
namespace {

std::atomic<LogEntryWriter*> writer{nullptr};

}  // namespace

LogEntryWriter* LogEntryWriter::GetInstance() {
  return base::GetOrCreateSingleton(writer, "port::LogEntryWriter*",
                                    [] { return new CerrLogEntryWriter(); });
}

void CerrLogEntryWriter::Write(int32_t severity, const std::string& message) {
  // Joined into one string first, so the whole entry goes out in a single write.
  std::string line = base::LogSeverityName(severity);
  line += ' ';
  line += message;
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace kiln::port
