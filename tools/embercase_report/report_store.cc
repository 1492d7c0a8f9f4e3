#include "tools/embercase_report/report_store.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "embercase/util/file/file_reader.h"
#include "embercase/util/file/file_writer.h"
#include "tools/embercase_report/report_attachments.h"
#include "tools/embercase_report/report_writer.h"

namespace embercase_report {
namespace {

// A report's dump file, written through the database's writer.
class FileSink : public ReportSink {
 public:
  explicit FileSink(embercase::FileWriterInterface* file) : file_(file) {}

  bool Append(const void* data, size_t size) override {
    if (!file_->Write(data, size)) return false;
    end_ += size;
    return true;
  }
  bool Overwrite(uint64_t offset, uint32_t value) override {
    return file_->Seek(static_cast<embercase::FileOffset>(offset), SEEK_SET) >= 0 &&
           file_->Write(&value, sizeof(value)) &&
           file_->Seek(static_cast<embercase::FileOffset>(end_), SEEK_SET) >= 0;
  }
  bool Rewind(uint64_t offset) override {
    if (file_->Seek(static_cast<embercase::FileOffset>(offset), SEEK_SET) < 0) return false;
    end_ = offset;
    return true;
  }
  uint64_t end() const override { return end_; }

 private:
  embercase::FileWriterInterface* file_;
  uint64_t end_ = 0;
};

}  // namespace

absl::StatusOr<embercase::UUID> StoreReport(embercase::CrashReportDatabase& database,
                                            const CrashReport& report,
                                            const std::vector<std::string>& attachments,
                                            const HostMemory* host) {
  std::unique_ptr<embercase::CrashReportDatabase::ReportDraft> draft;
  embercase::CrashReportDatabase::OperationStatus status = database.BeginReport(&draft);
  if (status != embercase::CrashReportDatabase::kOk) {
    return absl::InternalError(absl::StrCat("BeginReport: ", status));
  }
  FileSink sink(draft->Writer());
  absl::Status written = WriteReport(report, host, &sink);
  if (!written.ok()) return written;  // the draft removes its file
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
