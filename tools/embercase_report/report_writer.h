// Writes a report in the file format of report_format.h as it goes, so that
// the memory ranges a host registered pass from the host to the file in
// pieces of at most kRangePiece bytes: the handler's memory does not grow
// with the ranges' size.
#ifndef TOOLS_EMBERCASE_REPORT_REPORT_WRITER_H_
#define TOOLS_EMBERCASE_REPORT_REPORT_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "tools/embercase_report/host_memory.h"
#include "tools/embercase_report/report_format.h"

namespace embercase_report {

inline constexpr size_t kRangePiece = 64 * 1024;

// Where a report's bytes go: a file, or a string.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Appends all `size` bytes; false when they cannot all be written.
  virtual bool Append(const void* data, size_t size) = 0;
  // Overwrites the four bytes at `offset`, which lie below the end.
  virtual bool Overwrite(uint64_t offset, uint32_t value) = 0;
  // Makes `offset` (at most the end) the end: later appends go there. What
  // lay beyond may stay behind the report, where no reader looks (a reader
  // stops after the header's number of sections).
  virtual bool Rewind(uint64_t offset) = 0;
  // Where the next append goes.
  virtual uint64_t end() const = 0;
};

// Writes `report` into `sink`, from its end. Each memory range with
// `copy_from_host` set is copied from `host` (which must then be given)
// piece by piece; a range that stops short is kept with the bytes read and
// noted, and one whose bytes cannot be written is left out and noted, so
// that the report is not lost for it. INTERNAL when anything else cannot be
// written.
absl::Status WriteReport(const CrashReport& report, const HostMemory* host, ReportSink* sink);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_REPORT_WRITER_H_
