#include "tools/embercase_report/report_store.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "embercase/util/file/file_writer.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/named_files.h"

namespace embercase_report {
namespace {

// Far above any dump the handler writes: 64 memory ranges of at most 4 MiB
// and string annotations of at most 1 MiB each.
constexpr uint64_t kMaxDumpBytes = uint64_t{4} << 30;

}  // namespace

absl::StatusOr<embercase::UUID> StoreReport(embercase::CrashReportDatabase& database,
                                            const CrashReport& report) {
  std::unique_ptr<embercase::CrashReportDatabase::ReportDraft> draft;
  embercase::CrashReportDatabase::OperationStatus status = database.BeginReport(&draft);
  if (status != embercase::CrashReportDatabase::kOk) {
    return absl::InternalError(absl::StrCat("BeginReport: ", status));
  }
  std::string bytes = SerializeReport(report);
  if (!draft->Writer()->Write(bytes.data(), bytes.size())) {
    return absl::InternalError("writing the report failed");  // the draft removes its file
  }
  embercase::UUID uuid;
  status = database.CommitReport(std::move(draft), &uuid);
  if (status != embercase::CrashReportDatabase::kOk) {
    return absl::InternalError(absl::StrCat("CommitReport: ", status));
  }
  return uuid;
}

absl::StatusOr<CrashReport> LoadReport(const embercase::FilePath& dump_path) {
  absl::StatusOr<std::string> bytes =
      named_files::ReadRegularFile(mini_selvane::WideToUtf8(dump_path.value()), kMaxDumpBytes);
  if (!bytes.ok()) {
    return absl::Status(bytes.status().code(),
                        absl::StrCat("the dump file cannot be read (", bytes.status().message(), ")"));
  }
  return ParseReport(*bytes);
}

}  // namespace embercase_report
