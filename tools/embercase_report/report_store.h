// Reports in the report database: the handler adds them as pending reports
// (the library's own database code, so both processes keep one format and
// one locking), the reader reads them back.
#ifndef TOOLS_EMBERCASE_REPORT_REPORT_STORE_H_
#define TOOLS_EMBERCASE_REPORT_REPORT_STORE_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "embercase/client/crash_report_database.h"
#include "embercase/util/file/uuid.h"
#include "tools/embercase_report/host_memory.h"
#include "tools/embercase_report/report_format.h"

namespace embercase_report {

// Writes `report` as a new report's dump file, copying the memory ranges it
// leaves in the host from `host` as it goes (report_writer.h; null for a
// report that holds all its bytes), copies the files named in `attachments`
// into it (CopyAttachments: one that cannot be copied is skipped) and
// commits it as pending; the new report's UUID. INTERNAL naming the
// database's result when the dump could not be made or written (it is then
// removed), or when the index could not record it: the report's files are
// then kept unrecorded, and the message says so with the report's UUID.
absl::StatusOr<embercase::UUID> StoreReport(embercase::CrashReportDatabase& database,
                                            const CrashReport& report,
                                            const std::vector<std::string>& attachments = {},
                                            const HostMemory* host = nullptr);

// Reads back the report of a dump file.
absl::StatusOr<CrashReport> LoadReport(const embercase::FilePath& dump_path);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_REPORT_STORE_H_
