/*
 * Moves reports between memory and the report database. StoreReport begins a draft, streams the
 * dump through a FileSink, adds the attachments and commits last, since CommitReport takes the
 * draft over. LoadReport goes the other way: it reads a whole dump file, up to a size cap, and
 * lets ParseReport decode it.
 */
#include "tools/embercase_report/report_store.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "embercase/util/file/file_writer.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/named_files.h"
#include "tools/embercase_report/report_attachments.h"
#include "tools/embercase_report/report_writer.h"

namespace embercase_report {
namespace {

// Far above any dump the handler writes: 64 memory ranges of at most 4 MiB
// and string annotations of at most 1 MiB each.
constexpr uint64_t kMaxDumpBytes = uint64_t{4} << 30;

// A report's dump file, written through the database's writer.
class FileSink : public ReportSink {
 public:
  explicit FileSink(embercase::FileWriterInterface* file) : file_(file) {}

  // `end_` advances only after a complete write, so after a failure it still marks the end of the
  // last good data.
  bool Append(const void* data, size_t size) override {
    if (!file_->Write(data, size)) return false;
    end_ += size;
    return true;
  }
  // Seeks back to the end after the patch; otherwise the next Append would write over bytes that
  // follow `offset`.
  bool Overwrite(uint64_t offset, uint32_t value) override {
    return file_->Seek(static_cast<embercase::FileOffset>(offset), SEEK_SET) >= 0 &&
           file_->Write(&value, sizeof(value)) &&
           file_->Seek(static_cast<embercase::FileOffset>(end_), SEEK_SET) >= 0;
  }
  // Does not shorten the file. Later sections overwrite the abandoned bytes, and any that remain
  // lie beyond the header's section count, where ParseReport stops.
  bool Rewind(uint64_t offset) override {
    if (file_->Seek(static_cast<embercase::FileOffset>(offset), SEEK_SET) < 0) return false;
    end_ = offset;
    return true;
  }
  uint64_t end() const override { return end_; }

 private:
  // Not owned: it is the draft's writer, so the sink must not be used once the draft is gone.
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
  // Returns no status: an attachment that cannot be copied does not hold back the report.
  CopyAttachments(attachments, draft.get());
  // Read now because the move below empties `draft`, and the error message needs the id.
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
  absl::StatusOr<std::string> bytes =
      named_files::ReadRegularFile(mini_selvane::WideToUtf8(dump_path.value()), kMaxDumpBytes);
  if (!bytes.ok()) {
    // Keeps the code of the failed read, so callers can still tell the causes apart.
    return absl::Status(bytes.status().code(),
                        absl::StrCat("the dump file cannot be read (", bytes.status().message(), ")"));
  }
  return ParseReport(*bytes);
}

}  // namespace embercase_report
