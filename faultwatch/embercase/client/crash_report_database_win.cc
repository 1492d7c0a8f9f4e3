// The `metadata` file (little-endian):
//
//   offset 0   u32 magic "EMBC" read as a big-endian number (bytes C, B, M, E)
//          4   u32 version 1
//          8   u32 num_records
//         12   u32 padding 0
//         16   num_records records of 56 bytes:
//                0 uuid (16)  16 u32 file_path_index  20 u32 id_index
//               24 i64 created_at  32 i64 last_attempt_at  40 i32 attempt_count
//               44 i32 state  48 u8 attributes (bit 0 uploaded, bit 1
//               upload_requested)  49 padding (7)
//          then the string table to the end of the file: each record's dump
//          file base name and id, in record order, each NUL-terminated.
//
// A file with no records is the header alone; an empty file is an empty
// index.
#include "embercase/client/crash_report_database_win.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "embercase/util/file/directory_reader.h"
#include "embercase/util/file/file_io.h"
#include "embercase/util/file/filesystem.h"
#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/error_text.h"
#include "platform/files.h"

namespace embercase {
namespace {

// Keeps crash dumps as files in one folder, their attachments in another, and a single index that
// records each report's state. An operation that needs the index builds a `Metadata`, which locks
// and reads the file, changes the records in memory, and writes them back when it is destroyed or
// flushed, so its lifetime is the length of the transaction. A report starts as a draft outside
// the index, is committed as pending, is marked uploading while a reader has it, and ends as
// completed or goes back to pending. The lock isn't held during an upload; the uploading state is
// what keeps others off the report. Code that already holds a `Metadata` must not call an
// operation that acquires its own. Pruning brings files and index back into step.
constexpr char16_t kReportsDirectory[] = u"reports";
constexpr char16_t kAttachmentsDirectory[] = u"attachments";
constexpr char16_t kMetadataFileName[] = u"metadata";
constexpr char16_t kSettingsFileName[] = u"settings.dat";
constexpr char16_t kDumpExtension[] = u".dmp";
constexpr char16_t kDamagedMetadataPrefix[] = u"metadata.damaged-";

// The value is 0x454D4243. Its top byte is below 0x80, so the shift fits in an int.
constexpr uint32_t kMetadataFileMagic = ('E' << 24) | ('M' << 16) | ('B' << 8) | 'C';
constexpr uint32_t kMetadataFileVersion = 1;

constexpr uint8_t kAttributeUploaded = 1 << 0;
constexpr uint8_t kAttributeUploadRequested = 1 << 1;

// Copied to and from the file as raw bytes, so the order and size of the fields are the file
// format; changing either makes existing indexes unreadable.
struct MetadataFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t num_records;
  uint32_t padding;
};
static_assert(sizeof(MetadataFileHeader) == 16, "the index header is 16 bytes");

// Raw file form of a report, turned into a `ReportRecord` by ReadRecords and back by Write. The
// fields up to `attributes` take 49 bytes; the explicit padding brings them to 56, a multiple of
// 8, so the compiler adds no hidden bytes and records can be read as one array.
struct MetadataFileReportRecord {
  UUID uuid;
  // A byte offset into the string table, not the ordinal of a string; the same holds for
  // `id_index`.
  uint32_t file_path_index;
  uint32_t id_index;
  int64_t created_at;
  int64_t last_attempt_at;
  int32_t attempt_count;
  int32_t state;
  uint8_t attributes;
  uint8_t padding[7];
};
static_assert(sizeof(MetadataFileReportRecord) == 56, "index records are 56 bytes");

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Utf8(const FilePath& path) { return mini_selvane::WideToUtf8(path.value()); }

// Why `path` could not be opened as the index; `error` is the open's.
absl::Status OpenFailure(const FilePath& path, DWORD error) {
  DWORD attributes = GetFileAttributesW(path.value().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return absl::FailedPreconditionError(absl::StrCat(Utf8(path), " is a folder"));
  }
  return absl::UnavailableError(
      absl::StrCat(Utf8(path), " cannot be opened: ", mini_selvane::SystemErrorText(error)));
}

// Appends `text` and its NUL; returns where it starts.
uint32_t AddStringToTable(std::string* table, const std::string& text) {
  // Checked before the cast, because an offset cut to 32 bits would point into some other record's
  // string.
  CHECK_LE(table->size(), static_cast<size_t>(std::numeric_limits<uint32_t>::max()));
  uint32_t offset = static_cast<uint32_t>(table->size());
  table->append(text);
  table->push_back('\0');
  return offset;
}

// Missing is kNoSuchReport, a folder kFileError.
CrashReportDatabase::OperationStatus VerifyReport(const ReportRecord& record) {
  // A failed query counts as a missing report whatever the cause, so a path that can't be queried
  // for lack of access also gives kNoSuchReport.
  DWORD attributes = GetFileAttributesW(record.dump_path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return CrashReportDatabase::kNoSuchReport;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return CrashReportDatabase::kFileError;
  return CrashReportDatabase::kOk;
}

bool DumpFileExists(const FilePath& path) {
  DWORD attributes = GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// kOk when `record` is in `wanted`; a report handed out for upload is in use,
// any other state counts as no such report.
CrashReportDatabase::OperationStatus CheckState(const ReportRecord& record, int32_t wanted) {
  if (record.state == wanted) return CrashReportDatabase::kOk;
  return record.state == kStateUploading ? CrashReportDatabase::kReportInUse
                                         : CrashReportDatabase::kNoSuchReport;
}

// The pending record with `uuid` whose dump file checks out, in `*record`;
// otherwise the status that says why there is none.
CrashReportDatabase::OperationStatus FindPendingReport(Metadata* metadata, const UUID& uuid,
                                                       ReportRecord** record) {
  *record = metadata->Find(uuid);
  // On failure `*record` may be null or may point to a record in the wrong state, so callers must
  // go by the status. On success the pointer leads into the metadata's own vector, and changes
  // made through it are what gets written.
  if (*record == nullptr) return CrashReportDatabase::kNoSuchReport;
  CrashReportDatabase::OperationStatus status = CheckState(**record, kStatePending);
  return status == CrashReportDatabase::kOk ? VerifyReport(**record) : status;
}

// `status`, once the index's changes are on disk; kFileError when they could
// not be written (logged), so that no caller takes a change for made that the
// file does not hold.
CrashReportDatabase::OperationStatus WrittenOr(Metadata* metadata,
                                               CrashReportDatabase::OperationStatus status) {
  return metadata->Flush().ok() ? status : CrashReportDatabase::kFileError;
}

// Logs that the report `uuid`, whose dump is `dump_path`, stays on disk
// without a record because of `cause`; returns `result`.
CrashReportDatabase::OperationStatus KeptUnrecorded(const UUID& uuid, const FilePath& dump_path,
                                                    const absl::Status& cause,
                                                    CrashReportDatabase::OperationStatus result) {
  LOG(ERROR) << "index not written (" << cause.message() << "); report " << uuid.ToText()
             << " kept unrecorded at " << dump_path;
  return result;
}

// Only checks, never creates. A plain file under that name fails just as a missing folder does.
bool EnsureDirectory(const FilePath& path) {
  DWORD attributes = GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    PLOG(ERROR) << "GetFileAttributes " << path;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    LOG(ERROR) << "GetFileAttributes " << path << ": not a directory";
    return false;
  }
  return true;
}

// Creates first and looks afterwards, so when two processes start together the one that comes
// second finds the folder there and succeeds too. CreateDirectoryW makes just the last part of the
// path; the parent must exist.
bool CreateDirectoryIfNecessary(const FilePath& path) {
  // Reports are copies of process memory: the folders are the owner's alone.
  if (CreateDirectoryW(path.value().c_str(), OwnerOnlySecurityAttributes())) return true;
  // The error code has to be read before another system call can replace it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return EnsureDirectory(path);
  PLOG(ERROR) << "CreateDirectory " << path;
  return false;
}

}  // namespace

// Takes over a handle that is already open and locked; the destructor unlocks and closes it.
Metadata::Metadata(FileHandle handle, const FilePath& metadata_file, const FilePath& reports_dir,
                   const FilePath& attachments_dir)
    : handle_(handle),
      metadata_file_(metadata_file),
      reports_dir_(reports_dir),
      attachments_dir_(attachments_dir) {}

absl::StatusOr<std::unique_ptr<Metadata>> Metadata::Create(const FilePath& metadata_file,
                                                           const FilePath& reports_dir,
                                                           const FilePath& attachments_dir) {
  // Opening for reading and writing never waits for a FIFO's other end.
  FileHandle handle =
      OpenReadWriteQuiet(metadata_file, FileWriteMode::kOpenAlways, FilePermissions::kOwnerOnly);
  if (handle == InvalidFileHandle()) return OpenFailure(metadata_file, GetLastError());
  // What goes into a FIFO, a socket or a device never reads back as the index.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CheckedCloseFile(handle);
    return absl::FailedPreconditionError(
        absl::StrCat(Utf8(metadata_file), " is not a regular file"));
  }
  if (LoggingLockFile(handle, FileLocking::kExclusiveLock, FileLockingBlocking::kWaitForLock) !=
      FileLockingResult::kLocked) {
    DWORD error = GetLastError();
    CheckedCloseFile(handle);
    return absl::UnavailableError(absl::StrCat(Utf8(metadata_file), " cannot be locked: ",
                                               mini_selvane::SystemErrorText(error)));
  }
  std::unique_ptr<Metadata> metadata(
      new Metadata(handle, metadata_file, reports_dir, attachments_dir));
  ReadOutcome outcome = metadata->Read();
  // A read that the system failed says nothing about the file; going on with
  // an empty list could rewrite a good index with nothing in it.
  if (outcome == ReadOutcome::kFailed) {
    return absl::UnavailableError(absl::StrCat(Utf8(metadata_file), " cannot be read: ",
                                               mini_selvane::SystemErrorText(GetLastError())));
  }
  metadata->damaged_ = outcome == ReadOutcome::kDamaged;
  return metadata;
}

Metadata::~Metadata() {
  Flush().IgnoreError();  // a failure is logged; nobody is left to tell
  LoggingUnlockFile(handle_);
  CheckedCloseFile(handle_);
}

// Searches in index order and gives the first match. The pointer goes stale once a record is added
// or erased, or the metadata is destroyed.
ReportRecord* Metadata::Find(const UUID& uuid) {
  for (ReportRecord& record : records_) {
    if (record.uuid == uuid) return &record;
  }
  return nullptr;
}

// Tells a system failure (kFailed) from bad content (kDamaged), because Create gives up on the
// first but carries on with an empty list after the second.
Metadata::ReadOutcome Metadata::Read() {
  FileOffset size = LoggingSeekFile(handle_, 0, 2);
  if (size < 0) return ReadOutcome::kFailed;
  if (size == 0) return ReadOutcome::kRead;
  if (LoggingSeekFile(handle_, 0, 0) != 0) {
    LOG(ERROR) << "failed to rewind to read";
    return ReadOutcome::kFailed;
  }
  MetadataFileHeader header;
  FileOperationResult got = ReadFullOrLogCount(handle_, &header, sizeof(header));
  // A negative count is a failed read, a short one a file that is too small: a file of 10 bytes
  // gives 10 instead of 16 and counts as damaged.
  if (got != static_cast<FileOperationResult>(sizeof(header))) {
    LOG(ERROR) << "failed to read header";
    return got < 0 ? ReadOutcome::kFailed : ReadOutcome::kDamaged;
  }
  if (header.magic != kMetadataFileMagic || header.version != kMetadataFileVersion) {
    LOG(ERROR) << "unexpected header";
    return ReadOutcome::kDamaged;
  }
  // Keeps the size of the records within 32 bits, so the later multiplication in size_t can't wrap
  // even where size_t is 32 bits wide. With 56 bytes a record the largest count let through is
  // 76,695,844.
  if (static_cast<uint64_t>(header.num_records) * sizeof(MetadataFileReportRecord) >
      std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "record size out of range";
    return ReadOutcome::kDamaged;
  }
  // Bytes after such a header are not looked at; the next write cuts them off.
  if (header.num_records == 0) return ReadOutcome::kRead;
  std::vector<ReportRecord> records;
  ReadOutcome outcome = ReadRecords(header.num_records, &records);
  // Records are taken over only when the whole file was good. Damage found at the third record
  // leaves the list empty, not holding the first two.
  if (outcome == ReadOutcome::kRead) records_ = std::move(records);
  return outcome;
}

// Expects the file position just after the header. Reads the records as one block and the rest of
// the file as the string table, then converts record by record. With 2 records and 200 bytes left,
// 112 are records and 88 are table.
Metadata::ReadOutcome Metadata::ReadRecords(uint32_t num_records,
                                            std::vector<ReportRecord>* records) {
  // The file cannot hold more records than bytes, so a damaged count never
  // makes this allocation large.
  std::vector<MetadataFileReportRecord> disk_records;
  FileOffset current = LoggingSeekFile(handle_, 0, 1);
  FileOffset end = LoggingSeekFile(handle_, 0, 2);
  // Measuring moved the position to the end, so it is put back before the records are read.
  if (current < 0 || end < 0 || LoggingSeekFile(handle_, current, 0) != current) {
    return ReadOutcome::kFailed;
  }
  size_t records_size = static_cast<size_t>(num_records) * sizeof(MetadataFileReportRecord);
  // Also guards the subtraction that sizes the string table below, which would wrap if fewer bytes
  // were left than the records need.
  if (static_cast<uint64_t>(end - current) < records_size) {
    LOG(ERROR) << "ReadExactly: expected " << records_size << ", observed " << (end - current);
    LOG(ERROR) << "failed to read records";
    return ReadOutcome::kDamaged;
  }
  disk_records.resize(num_records);
  FileOperationResult got = ReadFullOrLogCount(handle_, disk_records.data(), records_size);
  if (got != static_cast<FileOperationResult>(records_size)) {
    LOG(ERROR) << "failed to read records";
    return got < 0 ? ReadOutcome::kFailed : ReadOutcome::kDamaged;
  }
  std::string table(static_cast<size_t>(end - current) - records_size, '\0');
  got = ReadSomeOrLog(handle_, table.data(), table.size());
  if (got < 0) return ReadOutcome::kFailed;
  table.resize(static_cast<size_t>(got));
  // The closing NUL is what makes the `table.c_str() + index` reads below end inside the table:
  // from an index below its size, a NUL is met at the last byte at the latest.
  if (table.empty() || table.back() != '\0') {
    LOG(ERROR) << "bad string table";
    return ReadOutcome::kDamaged;
  }
  for (const MetadataFileReportRecord& disk : disk_records) {
    if (disk.file_path_index >= table.size() || disk.id_index >= table.size()) {
      LOG(ERROR) << "invalid string table index";
      return ReadOutcome::kDamaged;
    }
    std::u16string file_name = mini_selvane::Utf8ToUtf16(table.c_str() + disk.file_path_index);
    // The name is joined to the reports folder and later deleted or read:
    // one that would lead out of that folder is damage, not a report.
    if (!FilePath::IsSingleComponent(file_name)) {
      LOG(ERROR) << "invalid report file name " << (table.c_str() + disk.file_path_index);
      return ReadOutcome::kDamaged;
    }
    ReportRecord record;
    record.uuid = disk.uuid;
    record.dump_path = reports_dir_.Append(file_name);
    record.id = table.c_str() + disk.id_index;
    record.created_at = disk.created_at;
    record.last_attempt_at = disk.last_attempt_at;
    record.attempt_count = disk.attempt_count;
    record.state = disk.state;
    // An attributes byte of 2, for example, gives `uploaded` false and `upload_requested` true.
    // Other bits are ignored and are not written back.
    record.uploaded = (disk.attributes & kAttributeUploaded) != 0;
    record.upload_requested = (disk.attributes & kAttributeUploadRequested) != 0;
    // Not stored in the index but measured anew on each read, so acquiring the metadata costs file
    // system calls for every record, made while the lock is held.
    record.size_with_attachments =
        GetFileSize(record.dump_path) +
        GetDirectorySize(attachments_dir_.Append(record.uuid.ToWideText()));
    records->push_back(std::move(record));
  }
  return ReadOutcome::kRead;
}

// Copies the bytes through the handle already held instead of renaming the file, so the locked
// file stays the index and processes waiting for the lock still wait on the right one. Returning
// false makes Write refuse to touch the damaged file.
bool Metadata::SetAsideDamagedFile() {
  UUID suffix;
  suffix.NewRandom();
  FilePath aside =
      metadata_file_.DirName().Append(kDamagedMetadataPrefix + suffix.ToWideText());
  FileOffset size = LoggingSeekFile(handle_, 0, 2);
  if (size < 0 || LoggingSeekFile(handle_, 0, 0) != 0) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!ReadFullOrLog(handle_, bytes.data(), bytes.size())) return false;
  FileWriter writer;
  if (!writer.Open(aside, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly)) return false;
  bool written = writer.Write(bytes.data(), bytes.size());
  writer.Close();
  if (!written) {
    // A partial copy is removed, so a file with the damaged prefix holds the full contents.
    LoggingRemoveFile(aside);
    return false;
  }
  LOG(ERROR) << "damaged index kept as " << aside;
  return true;
}

absl::Status Metadata::Write() {
  if (damaged_ && !SetAsideDamagedFile()) {
    LOG(ERROR) << "damaged index could not be kept; not rewriting " << metadata_file_;
    return absl::UnavailableError(
        absl::StrCat(Utf8(metadata_file_), " is damaged and could not be kept aside"));
  }
  // Everything is built before anything is written, so a record that does
  // not belong here leaves the old file whole.
  std::vector<MetadataFileReportRecord> disk_records;
  std::string table;
  for (const ReportRecord& record : records_) {
    if (record.dump_path.DirName() != reports_dir_) {
      LOG(ERROR) << record.dump_path << " expected to start with " << reports_dir_;
      return absl::InternalError(absl::StrCat(Utf8(record.dump_path), " lies outside ",
                                              Utf8(reports_dir_)));
    }
    MetadataFileReportRecord disk = {};
    disk.uuid = record.uuid;
    disk.file_path_index =
        AddStringToTable(&table, mini_selvane::WideToUtf8(record.dump_path.BaseName().value()));
    disk.id_index = AddStringToTable(&table, record.id);
    disk.created_at = record.created_at;
    disk.last_attempt_at = record.last_attempt_at;
    disk.attempt_count = record.attempt_count;
    disk.state = record.state;
    disk.attributes = (record.uploaded ? kAttributeUploaded : 0) |
                      (record.upload_requested ? kAttributeUploadRequested : 0);
    disk_records.push_back(disk);
  }
  CHECK_LE(records_.size(), static_cast<size_t>(std::numeric_limits<uint32_t>::max()));
  MetadataFileHeader header = {kMetadataFileMagic, kMetadataFileVersion,
                               static_cast<uint32_t>(records_.size()), 0};
  std::string image(reinterpret_cast<const char*>(&header), sizeof(header));
  image.append(reinterpret_cast<const char*>(disk_records.data()),
               disk_records.size() * sizeof(MetadataFileReportRecord));
  image += table;
  // The new index goes over the old one and only then is the file cut to its
  // length: a write that fails never leaves a file emptied first. What lies
  // beyond the old end is written first, for it alone needs room the disk may
  // not have; when that fails, the old index is still whole.
  FileOffset old_size = LoggingSeekFile(handle_, 0, 2);
  if (old_size < 0) return WriteFailure(GetLastError());
  size_t overwritten = std::min(image.size(), static_cast<size_t>(old_size));
  if (image.size() > overwritten &&
      !LoggingWriteFile(handle_, image.data() + overwritten, image.size() - overwritten)) {
    DWORD error = GetLastError();
    LOG(ERROR) << "failed to write index";
    if (LoggingSeekFile(handle_, old_size, 0) == old_size) SetEndOfFile(handle_);
    return WriteFailure(error);
  }
  if (LoggingSeekFile(handle_, 0, 0) != 0) {
    LOG(ERROR) << "failed to rewind to write";
    return WriteFailure(GetLastError());
  }
  if (!LoggingWriteFile(handle_, image.data(), overwritten)) {
    DWORD error = GetLastError();
    LOG(ERROR) << "failed to write index";
    return WriteFailure(error);
  }
  if (LoggingSeekFile(handle_, static_cast<FileOffset>(image.size()), 0) !=
          static_cast<FileOffset>(image.size()) ||
      !SetEndOfFile(handle_)) {
    DWORD error = GetLastError();
    PLOG(ERROR) << "failed to truncate";
    return WriteFailure(error);
  }
  damaged_ = false;
  return absl::OkStatus();
}

absl::Status Metadata::WriteFailure(DWORD error) const {
  return absl::UnavailableError(absl::StrCat(Utf8(metadata_file_), " cannot be written: ",
                                             mini_selvane::SystemErrorText(error)));
}

absl::Status Metadata::Flush() {
  if (!dirty_) return absl::OkStatus();
  dirty_ = false;
  return Write();
}

// Only works out the paths; Initialize is what touches the disk and must succeed before the
// database is used.
CrashReportDatabaseWin::CrashReportDatabaseWin(const FilePath& path)
    : base_dir_(path),
      reports_dir_(path.Append(kReportsDirectory)),
      attachments_dir_(path.Append(kAttachmentsDirectory)) {}

CrashReportDatabaseWin::~CrashReportDatabaseWin() = default;

// `may_create` decides about the base folder alone; the two folders inside it are created in
// either case. The base comes first because the others can't be created without it.
bool CrashReportDatabaseWin::Initialize(bool may_create) {
  bool base_ready = may_create ? CreateDirectoryIfNecessary(base_dir_) : EnsureDirectory(base_dir_);
  return base_ready && CreateDirectoryIfNecessary(reports_dir_) &&
         CreateDirectoryIfNecessary(attachments_dir_);
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::OpenDatabase(const FilePath& path) {
  auto database = std::make_unique<CrashReportDatabaseWin>(path);
  if (!database->Initialize(/*may_create=*/true)) return nullptr;
  return database;
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::OpenExistingDatabase(
    const FilePath& path) {
  auto database = std::make_unique<CrashReportDatabaseWin>(path);
  if (!database->Initialize(/*may_create=*/false)) return nullptr;
  return database;
}

absl::StatusOr<std::unique_ptr<Metadata>> CrashReportDatabaseWin::OpenMetadata() {
  return Metadata::Create(base_dir_.Append(kMetadataFileName), reports_dir_, attachments_dir_);
}

std::unique_ptr<Metadata> CrashReportDatabaseWin::AcquireMetadata() {
  absl::StatusOr<std::unique_ptr<Metadata>> metadata = OpenMetadata();
  if (!metadata.ok()) {
    LOG(ERROR) << "index unusable: " << metadata.status().message();
    return nullptr;
  }
  return std::move(*metadata);
}

// The settings are set up on first use, once even if several threads arrive together. They live in
// a file of their own, so this can be called while the index is locked.
Settings* CrashReportDatabaseWin::AccessSettings() {
  absl::call_once(settings_once_,
                  [this] { settings_.Initialize(base_dir_.Append(kSettingsFileName)); });
  return &settings_;
}

FilePath CrashReportDatabaseWin::AttachmentsPath(const UUID& uuid) const {
  return attachments_dir_.Append(uuid.ToWideText());
}

// Takes no index lock and adds no record, so writing a long dump doesn't hold up other operations.
// The report is unknown to the index until CommitReport.
CrashReportDatabase::OperationStatus CrashReportDatabaseWin::BeginReport(
    std::unique_ptr<ReportDraft>* report) {
  auto draft = std::make_unique<ReportDraft>();
  if (!draft->uuid_.NewRandom()) return kFileError;
  FilePath path = reports_dir_.Append(draft->uuid_.ToWideText() + kDumpExtension);
  draft->writer_ = std::make_unique<FileWriter>();
  if (!draft->writer_->Open(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly)) {
    return kFileError;
  }
  // Set only after the new file was created, so a failed open doesn't lead to removing a file this
  // draft doesn't own. From here the dump goes away with the draft unless CommitReport releases
  // it.
  draft->dump_remover_ = ScopedRemoveFile(path);
  draft->attachments_dir_ = AttachmentsPath(draft->uuid_);
  *report = std::move(draft);
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::CommitReport(
    std::unique_ptr<ReportDraft> report, UUID* uuid) {
  // The report's files stay whether or not the index takes the report: a
  // dump that was written is never lost to its index.
  FilePath dump_path = report->dump_remover_.path();
  report->dump_remover_.release();
  for (std::unique_ptr<FileWriter>& writer : report->attachment_writers_) writer->Close();
  for (ScopedRemoveFile& remover : report->attachment_removers_) remover.release();
  absl::StatusOr<std::unique_ptr<Metadata>> metadata = OpenMetadata();
  if (!metadata.ok()) {
    return KeptUnrecorded(report->uuid_, dump_path, metadata.status(), kIndexError);
  }
  ReportRecord record;
  record.uuid = report->uuid_;
  record.dump_path = dump_path;
  record.created_at = Now();
  record.state = kStatePending;
  (*metadata)->records().push_back(std::move(record));
  (*metadata)->MarkDirty();
  absl::Status written = (*metadata)->Flush();
  if (!written.ok()) return KeptUnrecorded(report->uuid_, dump_path, written, kFileError);
  *uuid = report->uuid_;
  return kOk;
}

// Finds a report in any state, including one being uploaded, and hands back a copy that later
// index changes don't reach.
CrashReportDatabase::OperationStatus CrashReportDatabaseWin::FindReport(const UUID& uuid,
                                                                        Report* report) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kIndexError;
  ReportRecord* record = metadata->Find(uuid);
  if (record == nullptr) return kNoSuchReport;
  OperationStatus status = VerifyReport(*record);
  if (status != kOk) return status;
  *report = *record;
  return kOk;
}

// Adds to `reports` without clearing it. A record whose dump is gone is passed over silently and
// stays in the index until PruneDatabase drops it.
CrashReportDatabase::OperationStatus CrashReportDatabaseWin::ListReportsInState(
    int32_t state, std::vector<Report>* reports) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kIndexError;
  for (const ReportRecord& record : metadata->records()) {
    if (record.state == state && DumpFileExists(record.dump_path)) reports->push_back(record);
  }
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::ListPendingReports(
    std::vector<Report>* reports) {
  return ListReportsInState(kStatePending, reports);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::ListCompletedReports(
    std::vector<Report>* reports) {
  return ListReportsInState(kStateCompleted, reports);
}

// Only the dump decides the result. A missing attachments folder means no attachments, and an
// attachment that won't open is left out of the upload.
bool CrashReportDatabaseWin::OpenUploadReaders(const ReportRecord& record,
                                               UploadReport* upload) {
  FilePath attachments = AttachmentsPath(record.uuid);
  DirectoryReader reader;
  if (reader.Open(attachments)) {
    FilePath name;
    while (reader.NextFile(&name) == DirectoryReader::Result::kEntryRead) {
      auto attachment = std::make_unique<FileReader>();
      if (!attachment->Open(attachments.Append(name))) continue;
      // The map holds a plain pointer and `attachment_readers_` owns the reader. It is entered
      // before the move empties `attachment`; the reader itself stays at the same address.
      upload->attachment_map_[mini_selvane::WideToUtf8(name.value())] = attachment.get();
      upload->attachment_readers_.push_back(std::move(attachment));
    }
  }
  upload->reader_ = std::make_unique<FileReader>();
  return upload->reader_->Open(record.dump_path);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::TakeReportForUpload(
    const UUID& uuid, std::unique_ptr<UploadReport>* report, bool count_metrics) {
  auto upload = std::make_unique<UploadReport>();
  {
    std::unique_ptr<Metadata> metadata = AcquireMetadata();
    if (!metadata) return kIndexError;
    ReportRecord* record;
    OperationStatus status = FindPendingReport(metadata.get(), uuid, &record);
    if (status != kOk) return status;
    metadata->MarkDirty();
    record->state = kStateUploading;
    static_cast<Report&>(*upload) = *record;
    if (!OpenUploadReaders(*record, upload.get())) {
      // The upload ends before it starts. Its failure is recorded here, under
      // the lock this operation holds: an upload report that noted it on its
      // own would wait for that same lock for ever.
      RecordUploadOutcome(record, /*successful=*/false, std::string(), record->upload_requested);
      // A failure is logged; the answer is kFileError either way.
      metadata->Flush().IgnoreError();
      return kFileError;
    }
    // A report the index does not show as taken could never have its outcome
    // noted, so it is not handed out.
    if (!metadata->Flush().ok()) return kFileError;
  }
  // The report takes part in the bookkeeping only once the index is
  // released; so does the destruction of whatever `report` held.
  upload->database_ = this;
  upload->count_metrics_ = count_metrics;
  *report = std::move(upload);
  return kOk;
}

// Changes the record in memory only: the caller must hold the metadata and have marked it dirty.
// Success completes the report and clears the request; failure returns it to pending with the
// request as passed in, so a requested upload stays requested.
CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RecordUploadOutcome(
    ReportRecord* record, bool successful, const std::string& id, bool upload_requested) {
  int64_t now = Now();
  record->uploaded = successful;
  record->id = id;
  record->last_attempt_at = now;
  record->attempt_count += 1;
  record->state = successful ? kStateCompleted : kStatePending;
  record->upload_requested = successful ? false : upload_requested;
  // The record's changes stand even when the settings can't be stored; kIndexError then tells of
  // the settings alone.
  return AccessSettings()->StoreLastAttemptTime(now) ? kOk : kIndexError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::NoteUploadOutcome(
    UploadReport* report, bool successful, const std::string& id) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kIndexError;
  ReportRecord* record = metadata->Find(report->uuid);
  if (record == nullptr || record->state != kStateUploading) return kNoSuchReport;
  OperationStatus status = VerifyReport(*record);
  if (status != kOk) return status;
  metadata->MarkDirty();
  return WrittenOr(metadata.get(),
                   RecordUploadOutcome(record, successful, id, report->upload_requested));
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::MarkSkipped(const UUID& uuid,
                                                                         int32_t reason) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kIndexError;
  ReportRecord* record;
  OperationStatus status = FindPendingReport(metadata.get(), uuid, &record);
  if (status != kOk) return status;
  metadata->MarkDirty();
  record->state = kStateCompleted;
  record->upload_requested = false;
  return WrittenOr(metadata.get(), kOk);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::DeleteReport(const UUID& uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kIndexError;
  std::vector<ReportRecord>& records = metadata->records();
  auto it = records.begin();
  while (it != records.end() && it->uuid != uuid) ++it;
  if (it == records.end()) return kNoSuchReport;
  FilePath dump_path = it->dump_path;
  records.erase(it);
  metadata->MarkDirty();
  if (!LoggingRemoveFile(dump_path)) return WrittenOr(metadata.get(), kFileError);
  RemoveAttachmentsByUUID(uuid);
  return WrittenOr(metadata.get(), kOk);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::MarkUploadRequested(
    const UUID& uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kIndexError;
  ReportRecord* record = metadata->Find(uuid);
  if (record != nullptr && record->state == kStateUploading) return kReportInUse;
  OperationStatus status =
      record != nullptr && record->state == kStateCompleted ? VerifyReport(*record) : kNoSuchReport;
  if (status == kFileError) return kFileError;
  if (status != kOk) {
    // Not found, pending, or completed without its file: it must be a
    // pending report.
    status = FindPendingReport(metadata.get(), uuid, &record);
    if (status != kOk) return status;
  }
  metadata->MarkDirty();
  if (record->uploaded) return WrittenOr(metadata.get(), kAlreadyUploaded);
  record->upload_requested = true;
  record->state = kStatePending;
  return WrittenOr(metadata.get(), kOk);
}

int CrashReportDatabaseWin::PruneDatabase(int64_t min_age_seconds) {
  DirectoryReader reader;
  if (!reader.Open(reports_dir_)) return 0;
  int64_t now = Now();
  int removed_files = 0;
  int removed_records = 0;
  // Without the index nothing says which dumps still have a record, so no
  // dump or record is touched then.
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (metadata) {
    removed_files = RemoveStrayDumps(metadata.get(), &reader, now - min_age_seconds);
    removed_records = RemoveDanglingRecords(metadata.get());
  }
  CleanOrphanedAttachments();
  // A record whose removal the index could not take is still there.
  if (metadata && !metadata->Flush().ok()) removed_records = 0;
  return removed_files + removed_records;
}

int CrashReportDatabaseWin::RemoveStrayDumps(Metadata* metadata, DirectoryReader* reader,
                                             int64_t newest_seconds) {
  int removed = 0;
  FilePath name;
  while (reader->NextFile(&name) == DirectoryReader::Result::kEntryRead) {
    FilePath path = reports_dir_.Append(name);
    timespec modified;
    // Younger files may still be being written.
    if (!FileModificationTime(path, &modified) || modified.tv_sec > newest_seconds) continue;
    UUID uuid;
    if (!uuid.FromText(name.RemoveExtension().value())) continue;
    ReportRecord* record = metadata->Find(uuid);
    if (record != nullptr &&
        GetFileAttributesW(record->dump_path.value().c_str()) != INVALID_FILE_ATTRIBUTES) {
      continue;
    }
    if (LoggingRemoveFile(path)) {
      RemoveAttachmentsByUUID(uuid);
      ++removed;
    }
  }
  return removed;
}

int CrashReportDatabaseWin::RemoveDanglingRecords(Metadata* metadata) {
  int removed = 0;
  std::vector<ReportRecord>& records = metadata->records();
  for (auto it = records.begin(); it != records.end();) {
    if (IsRegularFile(it->dump_path)) {
      ++it;
      continue;
    }
    it = records.erase(it);
    metadata->MarkDirty();
    ++removed;
  }
  return removed;
}

// Empties the folder first, because Windows removes only empty ones. Goes one level deep and
// reports nothing; a folder that couldn't be removed is tried again by CleanOrphanedAttachments
// once its dump is gone.
void CrashReportDatabaseWin::RemoveAttachmentsByUUID(const UUID& uuid) {
  FilePath folder = AttachmentsPath(uuid);
  // A link in the folder's place is not followed, so files it leads to elsewhere are not deleted.
  if (!IsDirectory(folder, /*allow_symlinks=*/false)) return;
  DirectoryReader reader;
  if (!reader.Open(folder)) return;
  FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kEntryRead) {
    LoggingRemoveFile(folder.Append(name));
  }
  LoggingRemoveDirectory(folder);
}

// Removes attachment folders with no dump beside them. Plain files and folders not named by a UUID
// are kept.
void CrashReportDatabaseWin::CleanOrphanedAttachments() {
  DirectoryReader reader;
  if (!reader.Open(attachments_dir_)) return;
  FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kEntryRead) {
    if (!IsDirectory(attachments_dir_.Append(name), /*allow_symlinks=*/false)) continue;
    UUID uuid;
    if (!uuid.FromText(name.value())) {
      LOG(ERROR) << "unexpected attachment dir name " << name;
      continue;
    }
    // BeginReport creates the dump before it gives the draft its attachments path, so a report
    // still being written passes this test and keeps its folder.
    if (IsRegularFile(reports_dir_.Append(uuid.ToWideText() + kDumpExtension))) continue;
    RemoveAttachmentsByUUID(uuid);
  }
}

}  // namespace embercase
