// The report database: a folder shared by the crash handler, which writes,
// uploads and records reports, and this library, which reads the client id,
// switches uploads on and lists reports. All state is in files (see
// crash_report_database_win.h); two processes may use one database at once.
#ifndef EMBERCASE_CLIENT_CRASH_REPORT_DATABASE_H_
#define EMBERCASE_CLIENT_CRASH_REPORT_DATABASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "embercase/util/file/file_reader.h"
#include "embercase/util/file/file_writer.h"
#include "embercase/util/file/uuid.h"
#include "mini_selvane/base/file_path.h"

namespace embercase {

using mini_selvane::FilePath;

class Settings;

// Removes a file when it goes, unless released first.
class ScopedRemoveFile {
 public:
  ScopedRemoveFile() = default;
  explicit ScopedRemoveFile(const FilePath& path) : path_(path) {}
  ScopedRemoveFile(ScopedRemoveFile&& other) noexcept;
  ScopedRemoveFile& operator=(ScopedRemoveFile&& other) noexcept;
  ~ScopedRemoveFile() { reset(); }

  const FilePath& path() const { return path_; }
  // Removes the armed file now (LoggingRemoveFile) and disarms.
  void reset();
  // Disarms without removing.
  void release() { path_ = FilePath(); }

 private:
  FilePath path_;
};

class CrashReportDatabase {
 public:
  // One report as handed out.
  struct Report {
    UUID uuid = {};
    FilePath dump_path;
    std::string id;  // the crash server's id; empty until uploaded
    int64_t created_at = 0;
    bool uploaded = false;
    int64_t last_attempt_at = 0;  // 0 when never attempted
    int32_t attempt_count = 0;
    bool upload_requested = false;
    uint64_t size_with_attachments = 0;  // dump plus attachments, when the index was read
  };

  // A report being written: a new dump file (and attachment files), removed
  // again unless the report is committed.
  class ReportDraft {
   public:
    ReportDraft() = default;
    ~ReportDraft();
    ReportDraft(const ReportDraft&) = delete;
    ReportDraft& operator=(const ReportDraft&) = delete;

    FileWriter* Writer() const { return writer_.get(); }
    const UUID& ReportID() const { return uuid_; }

    // A writer on a new attachment file of this report. `name` must be one
    // plain file name: a name with a separator, "." or "..", a drive letter or
    // bytes that are not UTF-8 would leave the report's attachments folder and
    // is refused (logged, null), as is a name already used.
    FileWriter* AddAttachment(const std::string& name);
    // Drops an attachment that AddAttachment gave (a copy that could not be
    // completed): its file is removed and `writer` is destroyed. Anything
    // else is ignored.
    void RemoveAttachment(FileWriter* writer);

   private:
    friend class CrashReportDatabaseWin;

    std::unique_ptr<FileWriter> writer_;
    ScopedRemoveFile dump_remover_;
    std::vector<std::unique_ptr<FileWriter>> attachment_writers_;
    std::vector<ScopedRemoveFile> attachment_removers_;
    UUID uuid_ = {};
    FilePath attachments_dir_;
  };

  // A report handed out for upload, with readers on its dump and attachments.
  // Destroying it records a failed upload unless the outcome was noted.
  class UploadReport : public Report {
   public:
    UploadReport() = default;
    virtual ~UploadReport();
    UploadReport(const UploadReport&) = delete;
    UploadReport& operator=(const UploadReport&) = delete;

    FileReader* Reader() const { return reader_.get(); }
    // Attachment readers by file name (UTF-8).
    const std::map<std::string, FileReader*>& GetAttachments() const { return attachment_map_; }

   private:
    friend class CrashReportDatabaseWin;

    std::unique_ptr<FileReader> reader_;
    CrashReportDatabase* database_ = nullptr;
    std::vector<std::unique_ptr<FileReader>> attachment_readers_;
    std::map<std::string, FileReader*> attachment_map_;
    bool count_metrics_ = false;
  };

  enum OperationStatus : int {
    kOk = 0,
    // No record with that UUID, a record in the wrong state, or its dump file
    // is missing.
    kNoSuchReport = 1,
    // The dump file is a folder, or a file cannot be created, opened or
    // deleted.
    kFileError = 2,
    // The index cannot be opened, locked or read, is no regular file, or the
    // settings file cannot be updated. The operations log the cause.
    kIndexError = 3,
    kReportInUse = 4,  // handed out for upload and not yet recorded
    kAlreadyUploaded = 5,
  };

  // Opens the database at `path`, creating the folders that are missing;
  // null on failure.
  static std::unique_ptr<CrashReportDatabase> OpenDatabase(const FilePath& path);
  // The same, but `path` itself must exist already.
  static std::unique_ptr<CrashReportDatabase> OpenExistingDatabase(const FilePath& path);

  virtual ~CrashReportDatabase() = default;

  // The database's settings file, initialised on the first call.
  virtual Settings* AccessSettings() = 0;
  virtual OperationStatus BeginReport(std::unique_ptr<ReportDraft>* report) = 0;
  // Records the draft as a pending report and keeps its files. Whatever stops
  // the index from recording it, the dump and attachments are kept all the
  // same, unrecorded, and one ERROR line names the cause and the dump:
  // kIndexError when the index cannot be opened, locked or read, or is no
  // regular file (a folder, a FIFO, a device); kFileError when it cannot be
  // written (the old index stays as it was).
  virtual OperationStatus CommitReport(std::unique_ptr<ReportDraft> report, UUID* uuid) = 0;
  virtual OperationStatus FindReport(const UUID& uuid, Report* report) = 0;
  // Pending, respectively completed, reports whose dump file exists, in
  // index order.
  virtual OperationStatus ListPendingReports(std::vector<Report>* reports) = 0;
  virtual OperationStatus ListCompletedReports(std::vector<Report>* reports) = 0;
  // The operations below that change a record answer kFileError when the
  // index cannot be written, whatever they would have answered otherwise.
  //
  // Hands a pending report out for upload. `report` is replaced only on
  // success; what it held before is destroyed after the index is released.
  // A report the index could not record as taken is not handed out.
  virtual OperationStatus TakeReportForUpload(const UUID& uuid,
                                              std::unique_ptr<UploadReport>* report,
                                              bool count_metrics) = 0;
  // Completes a pending report without upload. `reason` is not stored.
  virtual OperationStatus MarkSkipped(const UUID& uuid, int32_t reason) = 0;
  // Removes the record, the dump file and the attachments. The dump goes
  // before the index is written: when that write fails the record is still
  // there, without its dump, and a later PruneDatabase removes it.
  virtual OperationStatus DeleteReport(const UUID& uuid) = 0;
  // Puts a pending or completed-but-not-uploaded report back to pending with
  // the explicit-request flag.
  virtual OperationStatus MarkUploadRequested(const UUID& uuid) = 0;
  // Removes dump files without a record (older than `min_age_seconds`),
  // records without a dump file and attachment folders without a dump;
  // returns how many files and records it removed. Records are counted only
  // when the index that drops them was written.
  virtual int PruneDatabase(int64_t min_age_seconds) = 0;
  virtual FilePath FolderPath() const = 0;
  // Records the outcome of an upload of `report` (handed out by
  // TakeReportForUpload) and the attempt time in the settings file;
  // kIndexError when only the settings file could not be updated.
  virtual OperationStatus NoteUploadOutcome(UploadReport* report, bool successful,
                                            const std::string& id) = 0;
};

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_CRASH_REPORT_DATABASE_H_
