// What the crash handler takes out of a host process for one report.
#ifndef TOOLS_EMBERCASE_REPORT_HOST_CAPTURE_H_
#define TOOLS_EMBERCASE_REPORT_HOST_CAPTURE_H_

#include <cstdint>
#include <vector>

#include "tools/embercase_report/host_memory.h"
#include "tools/embercase_report/report_format.h"

namespace embercase_report {

// Largest copy of one registered memory range; a longer range is cut there.
inline constexpr uint64_t kMaxRangeCopy = 4 * 1024 * 1024;
// Largest string annotation value taken.
inline constexpr uint32_t kMaxStringAnnotation = 1024 * 1024;

// Builds the report of process `host` for the exception whose ExceptionHandoff
// lies at `handoff_address` in it: the exception record, context and thread
// from the hand-off, then, through the process's ModuleCrashInfo record, its
// annotation list, dictionary and registered memory ranges (their bytes are
// left in the host, to be copied as the report is written: WriteReport of
// report_writer.h). `annotations` are the handler's own (from its command
// line). Whatever cannot be read is left out with a note saying so; the
// report is made all the same.
CrashReport CaptureHostReport(const HostMemory& host, uint64_t handoff_address, ReportKind kind,
                              const std::vector<KeyValue>& annotations);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_HOST_CAPTURE_H_
