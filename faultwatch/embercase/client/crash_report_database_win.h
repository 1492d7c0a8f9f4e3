// The report database in its folder:
//
//   reports/        one dump file per report, "<uuid>.dmp"
//   attachments/    one folder per report with attachments, "<uuid>/"
//   metadata        the index of reports (layout in crash_report_database_win.cc)
//   settings.dat    the settings file (settings.h)
//
// There is no cache: every operation opens the index, takes an exclusive lock
// on the whole file, reads it, and rewrites it when it changed something, so
// the lock makes each operation atomic against the other process.
#ifndef EMBERCASE_CLIENT_CRASH_REPORT_DATABASE_WIN_H_
#define EMBERCASE_CLIENT_CRASH_REPORT_DATABASE_WIN_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "embercase/client/crash_report_database.h"
#include "embercase/util/file/directory_reader.h"
#include "embercase/client/settings.h"

namespace embercase {

enum RecordState : int32_t {
  kStatePending = 0,    // waiting for upload
  kStateUploading = 1,  // handed out for upload, outcome not yet recorded
  kStateCompleted = 2,  // uploaded, or upload skipped
};

// An entry of the index.
struct ReportRecord : CrashReportDatabase::Report {
  int32_t state = kStatePending;
};

// The index while it is held: open, exclusively locked, read. Written back
// (when dirty), unlocked and closed when it goes.
class Metadata {
 public:
  // An error naming the file and why when it cannot be opened, is not a
  // regular file (a folder, a FIFO, a device), or cannot be locked or read (a
  // read the system fails is not taken for damage: the index is left as it
  // is). Nothing is logged for those. A damaged file reads as an empty index
  // and is set aside before it is rewritten. Never waits for another end of
  // the file: only the lock waits.
  static absl::StatusOr<std::unique_ptr<Metadata>> Create(const FilePath& metadata_file,
                                                          const FilePath& reports_dir,
                                                          const FilePath& attachments_dir);
  ~Metadata();
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  std::vector<ReportRecord>& records() { return records_; }
  // The first record with `uuid`, or null.
  ReportRecord* Find(const UUID& uuid);
  void MarkDirty() { dirty_ = true; }
  // Writes the index now when it changed; an error naming the file and why
  // (also logged) when it could not be written. Either way the destructor does
  // not write it again.
  absl::Status Flush();

 private:
  enum class ReadOutcome { kRead, kDamaged, kFailed };

  Metadata(FileHandle handle, const FilePath& metadata_file, const FilePath& reports_dir,
           const FilePath& attachments_dir);

  ReadOutcome Read();
  ReadOutcome ReadRecords(uint32_t num_records, std::vector<ReportRecord>* records);
  // The records over the old index, then the file cut to their length.
  absl::Status Write();
  // Names the file and the system's `error`.
  absl::Status WriteFailure(DWORD error) const;
  // Copies the damaged file next to it under a new name.
  bool SetAsideDamagedFile();

  FileHandle handle_;
  FilePath metadata_file_;
  FilePath reports_dir_;
  FilePath attachments_dir_;
  bool dirty_ = false;
  bool damaged_ = false;
  std::vector<ReportRecord> records_;
};

class CrashReportDatabaseWin : public CrashReportDatabase {
 public:
  explicit CrashReportDatabaseWin(const FilePath& path);
  ~CrashReportDatabaseWin() override;

  // Creates (with `may_create`) or checks the folders.
  bool Initialize(bool may_create);

  Settings* AccessSettings() override;
  OperationStatus BeginReport(std::unique_ptr<ReportDraft>* report) override;
  OperationStatus CommitReport(std::unique_ptr<ReportDraft> report, UUID* uuid) override;
  OperationStatus FindReport(const UUID& uuid, Report* report) override;
  OperationStatus ListPendingReports(std::vector<Report>* reports) override;
  OperationStatus ListCompletedReports(std::vector<Report>* reports) override;
  OperationStatus TakeReportForUpload(const UUID& uuid, std::unique_ptr<UploadReport>* report,
                                      bool count_metrics) override;
  OperationStatus MarkSkipped(const UUID& uuid, int32_t reason) override;
  OperationStatus DeleteReport(const UUID& uuid) override;
  OperationStatus MarkUploadRequested(const UUID& uuid) override;
  int PruneDatabase(int64_t min_age_seconds) override;
  FilePath FolderPath() const override { return base_dir_; }
  OperationStatus NoteUploadOutcome(UploadReport* report, bool successful,
                                    const std::string& id) override;

 private:
  absl::StatusOr<std::unique_ptr<Metadata>> OpenMetadata();
  // The index, or null after logging why it cannot be had.
  std::unique_ptr<Metadata> AcquireMetadata();
  OperationStatus ListReportsInState(int32_t state, std::vector<Report>* reports);
  // Fills the readers of `upload` for `record`; false when the dump cannot
  // be opened.
  bool OpenUploadReaders(const ReportRecord& record, UploadReport* upload);
  // Records one upload attempt on `record` and in the settings file.
  OperationStatus RecordUploadOutcome(ReportRecord* record, bool successful,
                                      const std::string& id, bool upload_requested);
  // Removes the dumps in `reports` last written at or before `newest_seconds`
  // that have no record with a dump; returns how many it removed.
  int RemoveStrayDumps(Metadata* metadata, DirectoryReader* reader, int64_t newest_seconds);
  // Drops the records whose dump is not a regular file; returns how many.
  int RemoveDanglingRecords(Metadata* metadata);
  FilePath AttachmentsPath(const UUID& uuid) const;
  void RemoveAttachmentsByUUID(const UUID& uuid);
  void CleanOrphanedAttachments();

  FilePath base_dir_;
  FilePath reports_dir_;
  FilePath attachments_dir_;
  Settings settings_;
  absl::once_flag settings_once_;
};

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_CRASH_REPORT_DATABASE_WIN_H_
