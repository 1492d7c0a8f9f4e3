/*
 * Runs the crash client for one process: it starts a handler process or attaches to a running one,
 * keeps the annotations and memory ranges that the handler reads, and reports on the crash
 * database. The database is opened on first need through InitDatabase, and the start, client ID
 * and status paths share that one handle. Dictionary entries and ranges live inside the object,
 * and the process-wide info record holds their addresses once something has been stored. The
 * object must therefore outlive their use, and its destructor takes those addresses back.
 */
#include "crash_report/crash_handler_impl.h"

#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "crash_report/process_setup.h"
#include "embercase/client/settings.h"
#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/local_time_zone.h"
#include "platform/module.h"
#include "platform/named_files.h"

namespace crash_reporter {
namespace {

constexpr char16_t kHandlerFileName[] = u"embercase_handler.exe";
constexpr char kNoRateLimit[] = "--no-rate-limit";
// Room for any Linux path (PATH_MAX) and its NUL.
constexpr DWORD kModuleNameCapacity = 4096;

// Tally of one report list. What not_uploaded means depends on the list: pending for the pending
// list, skipped for the completed one.
struct UploadCount {
  int32_t uploaded = 0;
  int32_t not_uploaded = 0;
};

// A path that does not convert to UTF-8 is logged as "[failed]", so a bad name cannot stop the
// operation being logged.
std::string PathForLog(const FilePath& path) {
  return StrictWideToUtf8(path.value()).value_or("[failed]");
}

// The folder that holds this library; none (after the error is logged) when
// the library's own file cannot be found.
std::optional<FilePath> GetDllPath() {
  HMODULE module = nullptr;
  // The lookup goes by the address of a function in this library, which yields the library's
  // module even when the host program is a different file. The reference count stays unchanged, so
  // there is no handle to free on any return path.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&GetDllPath), &module)) {
    PLOG(ERROR) << "Failed to get module handle for crash reporting DLL";
    return std::nullopt;
  }
  std::u16string name(kModuleNameCapacity, u'\0');
  DWORD length = GetModuleFileNameW(module, name.data(), kModuleNameCapacity);
  // A name that fills the buffer was cut short, and its folder would be wrong.
  if (length == 0 || length >= kModuleNameCapacity) {
    PLOG(ERROR) << "Failed to get module file name for crash reporting DLL";
    return std::nullopt;
  }
  // Drops the unused NULs after the name, 4096 - length of them, so that they do not become part
  // of the path.
  name.resize(length);
  return FilePath(name).DirName();
}

// Whole seconds since the epoch as local time with its UTC offset; 0 reads
// 1970-01-01T00:00:00+00:00 in a UTC zone.
std::string LocalTimeText(int64_t seconds_since_epoch) {
  return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", absl::FromUnixSeconds(seconds_since_epoch),
                          platform::LocalTimeZone());
}

// Logs the reports as one INFO text and counts them by their uploaded flag.
UploadCount DumpReports(const std::vector<embercase::CrashReportDatabase::Report>& reports) {
  std::string text;
  UploadCount count;
  for (const embercase::CrashReportDatabase::Report& report : reports) {
    text += "\nDump: " + PathForLog(report.dump_path) + "\n";
    text += "Crash server ID: " + report.id + "\n";
    text += "Creation time: " + LocalTimeText(report.created_at) + "\n";
    text += std::string("Uploaded: ") + (report.uploaded ? "true" : "false") + "\n";
    text += "Last upload attempt: " + LocalTimeText(report.last_attempt_at) + "\n";
    text += "Upload attempts: " + std::to_string(report.attempt_count) + "\n";
    if (report.uploaded) {
      ++count.uploaded;
    } else {
      ++count.not_uploaded;
    }
  }
  LOG(INFO) << text;
  return count;
}

// Points the info record's `field` away from `own` when it still points
// there.
void ClearIfPointsAt(uint64_t* field, const void* own) {
  // The record is shared by the whole process, so the field may hold another object's address by
  // now; that one must stay.
  if (*field == reinterpret_cast<uint64_t>(own)) *field = 0;
}

}  // namespace

CrashHandlerImpl::CrashHandlerImpl(const FilePath& database_path, std::string_view version,
                                   std::string_view product_id,
                                   const absl::flat_hash_map<std::string, std::string>& annotations,
                                   std::vector<std::u16string> attachments)
    : database_path_(database_path), annotations_(annotations),
      attachments_(std::move(attachments)) {
  // Set after the caller's annotations are copied, so these two arguments win over "ver" and
  // "prod" entries in the map.
  annotations_["ver"] = std::string(version);
  annotations_["prod"] = std::string(product_id);
}

CrashHandlerImpl::~CrashHandlerImpl() {
  // The handler may read the record at any time: never leave it pointing
  // into freed memory.
  embercase::ModuleCrashInfo* info = embercase::ModuleCrashInfo::GetModuleCrashInfo();
  ClearIfPointsAt(&info->extra_memory_ranges, &memory_ranges_);
  ClearIfPointsAt(&info->simple_annotations, &simple_annotations_);
}

bool CrashHandlerImpl::StartHandler() {
  std::optional<FilePath> folder = GetDllPath();
  if (!folder) return false;
  return StartHandlerWithHandlerPath(folder->Append(kHandlerFileName));
}

// The file check only adds a log line that explains a likely failure; the start is still tried,
// and the client's result is what the caller gets. A database that cannot be opened or created
// does end the start early.
bool CrashHandlerImpl::StartHandlerWithHandlerPath(const FilePath& handler) {
  // Opening never waits (a FIFO opens at once), and only a regular file can
  // be the program.
  HANDLE handler_file = CreateFileW(handler.value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handler_file == INVALID_HANDLE_VALUE) {
    LOG(ERROR) << "Can't find crash handler " << PathForLog(handler);
  } else {
    absl::Status regular = named_files::CheckRegularFile(handler_file, UINT64_MAX);
    if (!regular.ok()) {
      LOG(ERROR) << "Can't find crash handler " << PathForLog(handler) << " ("
                 << regular.message() << ")";
    }
    CloseHandle(handler_file);
  }
  // This is the one path that may create the database. The conditional keeps database_ from being
  // used while it is null.
  embercase::Settings* settings = InitDatabase(true) ? database_->AccessSettings() : nullptr;
  if (settings == nullptr) {
    LOG(ERROR) << "Could not open embercase settings";
    return false;
  }
  settings->StoreUploadsEnabled(true);

  // The handler gets the annotations given at construction. Later updates go to the dictionary,
  // which it reads from this process's memory instead.
  std::map<std::string, std::string> ordered_annotations(annotations_.begin(), annotations_.end());
  std::vector<FilePath> attachments;
  attachments.reserve(attachments_.size());
  for (const std::u16string& attachment : attachments_) attachments.emplace_back(attachment);
  bool started = client_.StartHandler(handler, database_path_, FilePath(),
                                      FAULTWATCH_CRASH_REPORT_URL, ordered_annotations,
                                      {kNoRateLimit}, /*restartable=*/true,
                                      /*asynchronous_start=*/false, attachments);
  if (!started) LOG(ERROR) << "Failed to start crash handler process.";
  return started;
}

bool CrashHandlerImpl::AttachExistingHandler(std::u16string_view pipe_name) {
  LOG(INFO) << "AttachExistingHandler is called. Pipe name: "
            << StrictWideToUtf8(pipe_name).value_or("[failed]");
  bool attached = client_.AttachToHandlerPipe(std::u16string(pipe_name));
  if (!attached) LOG(ERROR) << "Failed attaching to existing crash handler.";
  return attached;
}

void CrashHandlerImpl::UpdateStackTraces(std::string_view text) {
  embercase::AnnotationChain::Get();
  ProcessStringAnnotation& exception_info = ExceptionInfoAnnotation();
  // The text ends at its first NUL, its own size or the capacity, whichever comes first: the 7
  // bytes "abc\0def" keep 3. The bound matters because a string_view need not end in a NUL.
  size_t length = strnlen(text.data(), std::min(text.size(), kStringAnnotationCapacity));
  memcpy(exception_info.buffer(), text.data(), length);
  // Clears what a longer earlier text left behind; after a 3-byte text that is 16381 bytes, after
  // a full one none.
  memset(exception_info.buffer() + length, 0, kStringAnnotationCapacity - length);
  exception_info.SetSize(static_cast<uint32_t>(length));
}

std::u16string CrashHandlerImpl::GetIpcPipeName() { return client_.HandlerPipeName(); }

// Reads the ID from an existing database and never creates one; every failure gives an empty
// string.
std::string CrashHandlerImpl::GetClientId() {
  embercase::Settings* settings = InitDatabase(false) ? database_->AccessSettings() : nullptr;
  embercase::UUID client_id;
  if (settings == nullptr || !settings->ReadClientId(&client_id)) {
    LOG(ERROR) << "Can't get client ID";
    return std::string();
  }
  return client_id.ToText();
}

bool CrashHandlerImpl::AddMemoryRange(const char* address, size_t size) {
  return NoteRangeChange(memory_ranges_.Insert(reinterpret_cast<uint64_t>(address), size),
                         "Failed to insert memory region, bag is likely full.");
}

bool CrashHandlerImpl::RemoveMemoryRange(const char* address, size_t size) {
  return NoteRangeChange(memory_ranges_.Remove(reinterpret_cast<uint64_t>(address), size),
                         "Failed to remove memory region, range not found.");
}

// The bag has already been changed, or has refused the change, when this runs. Success publishes
// the bag's address, which is the same each time, so repeating the store does no harm; failure
// leaves the record as it was.
bool CrashHandlerImpl::NoteRangeChange(bool changed, const char* failure) {
  if (!changed) {
    LOG(ERROR) << failure;
    return false;
  }
  embercase::ModuleCrashInfo::GetModuleCrashInfo()->extra_memory_ranges =
      reinterpret_cast<uint64_t>(&memory_ranges_);
  return true;
}

absl::flat_hash_map<std::string, std::string> CrashHandlerImpl::GetAnnotations() {
  absl::flat_hash_map<std::string, std::string> annotations = annotations_;
  for (const embercase::AnnotationDictionary::Entry& entry : simple_annotations_.entries) {
    // Dictionary entries overwrite construction-time ones of the same key in the returned copy;
    // annotations_ itself stays unchanged.
    if (entry.in_use()) annotations[std::string(entry.key_text())] = std::string(entry.value_text());
  }
  return annotations;
}

// Lists the completed reports, then the pending ones, logging both. Either list failing ends the
// call with an error, so counts are never partial.
absl::StatusOr<DatabaseStats> CrashHandlerImpl::DumpStatus() {
  if (!InitDatabase(false)) {
    return absl::FailedPreconditionError("Embercase database is missing");
  }
  std::vector<embercase::CrashReportDatabase::Report> completed;
  LOG(INFO) << "*** Completed (uploaded or skipped) reports";
  embercase::CrashReportDatabase::OperationStatus status =
      database_->ListCompletedReports(&completed);
  if (status != embercase::CrashReportDatabase::kOk) {
    LOG(ERROR) << "Can't read completed reports: " << static_cast<int>(status);
    return absl::InternalError("Can't read completed reports");
  }
  UploadCount completed_count = DumpReports(completed);

  std::vector<embercase::CrashReportDatabase::Report> pending;
  LOG(INFO) << "*** Pending reports";
  status = database_->ListPendingReports(&pending);
  if (status != embercase::CrashReportDatabase::kOk) {
    LOG(ERROR) << "Can't read pending reports: " << static_cast<int>(status);
    return absl::InternalError("Can't read pending reports");
  }
  UploadCount pending_count = DumpReports(pending);
  if (pending_count.uploaded > 0) {
    LOG(ERROR) << "Found " << pending_count.uploaded << " uploaded reports in pending list";
  }
  // With 5 completed reports, 3 of them uploaded, and 2 pending, this gives pending 2, uploaded 3,
  // skipped 2.
  return DatabaseStats{pending_count.not_uploaded, completed_count.uploaded,
                       completed_count.not_uploaded};
}

bool CrashHandlerImpl::RegisterWerModule(std::u16string path) {
  return client_.RegisterWerModule(path);
}

// UpdateAnnotation in the base class writes through this pointer and publishes it; it is valid
// only while this object lives.
embercase::AnnotationDictionary* CrashHandlerImpl::GetSimpleAnnotations() {
  return &simple_annotations_;
}

// The first success is kept, after which `create` no longer matters. A failure leaves database_
// null, so a later call tries again: GetClientId may fail before any database exists and work once
// StartHandler has created it.
bool CrashHandlerImpl::InitDatabase(bool create) {
  if (database_ != nullptr) return true;
  if (database_path_.empty()) {
    // The lines before say why the data folder is missing.
    LOG(ERROR) << "No crash reporting DB: the product's data folder could not be made";
    return false;
  }
  LOG(INFO) << "Initializing crash reporting DB at \"" << PathForLog(database_path_) << "\".";
  database_ = create ? embercase::CrashReportDatabase::OpenDatabase(database_path_)
                     : embercase::CrashReportDatabase::OpenExistingDatabase(database_path_);
  if (database_ == nullptr) {
    LOG(ERROR) << "Could not initialize crash reporting DB, create=" << (create ? 1 : 0);
    return false;
  }
  return true;
}

}  // namespace crash_reporter
