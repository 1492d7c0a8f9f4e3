// A report's attachments: the files a host registered with the crash library,
// which the handler copies into the report's own folder of the report
// database ("attachments/<uuid>/"), and which the reader lists. The database
// counts them in the report's size and removes them with the report.
#ifndef TOOLS_EMBERCASE_REPORT_REPORT_ATTACHMENTS_H_
#define TOOLS_EMBERCASE_REPORT_REPORT_ATTACHMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "embercase/client/crash_report_database.h"
#include "embercase/util/file/uuid.h"

namespace embercase_report {

// Copies each file named in `paths` (UTF-8), as it is now, into `draft`'s
// attachments, under the file's own name; a later file whose name is taken
// already gets " (2)", " (3)", ... before its extension. A file that is
// missing, is not a regular file or cannot be read, or whose copy cannot be
// made or written, is skipped with one WARNING line naming it and the reason
// (a copy cut short is removed). Opening never waits for anything (a FIFO is
// refused, not waited on); a file is read in pieces of 64 KiB and no further
// than the length it had when it was opened, so a file that keeps growing
// ends too. Logs through the crash library's logging.
void CopyAttachments(const std::vector<std::string>& paths,
                     embercase::CrashReportDatabase::ReportDraft* draft);

struct AttachmentEntry {
  std::string name;  // the file's name in the report's attachments folder
  uint64_t size = 0;
};

// The attachments of report `uuid` in the database at `database_folder`, by
// name; none when the report has no attachments folder.
std::vector<AttachmentEntry> ListAttachments(const embercase::FilePath& database_folder,
                                             const embercase::UUID& uuid);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_REPORT_ATTACHMENTS_H_
