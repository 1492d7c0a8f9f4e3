#include "tools/embercase_report/report_store.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "embercase/util/file/file_reader.h"
#include "embercase/util/file/file_writer.h"
#include "tools/embercase_report/report_attachments.h"

namespace embercase_report {

absl::StatusOr<embercase::UUID> StoreReport(embercase::CrashReportDatabase& database,
                                            const CrashReport& report,
                                            const std::vector<std::string>& attachments) {
  std::unique_ptr<embercase::CrashReportDatabase::ReportDraft> draft;
  embercase::CrashReportDatabase::OperationStatus status = database.BeginReport(&draft);
  if (status != embercase::CrashReportDatabase::kOk) {
    return absl::InternalError(absl::StrCat("BeginReport: ", status));
  }
  std::string bytes = SerializeReport(report);
  if (!draft->Writer()->Write(bytes.data(), bytes.size())) {
    return absl::InternalError("writing the report failed");  // the draft removes its file
  }
  CopyAttachments(attachments, draft.get());
  const embercase::UUID drafted = draft->ReportID();
  embercase::UUID uuid;
  status = database.CommitReport(std::move(draft), &uuid);
  if (status != embercase::CrashReportDatabase::kOk) {
    return absl::InternalError(
        absl::StrCat("report ", drafted.ToText(), " kept unrecorded (CommitReport: ", status, ")"));
  }
  return uuid;
}

absl::StatusOr<CrashReport> LoadReport(const embercase::FilePath& dump_path) {
  embercase::FileReader reader;
  if (!reader.Open(dump_path)) return absl::NotFoundError("the dump file cannot be opened");
  std::string bytes;
  char buffer[65536];
  embercase::FileOperationResult count;
  while ((count = reader.Read(buffer, sizeof(buffer))) > 0) {
    bytes.append(buffer, static_cast<size_t>(count));
  }
  if (count < 0) return absl::InternalError("the dump file cannot be read");
  return ParseReport(bytes);
}

}  // namespace embercase_report
