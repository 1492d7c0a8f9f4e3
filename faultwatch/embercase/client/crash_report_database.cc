/*
 * Ties report files on disk to the lifetime of C++ objects. A ReportDraft deletes its dump and
 * attachments when destroyed, through ScopedRemoveFile members that each delete one path unless
 * released first. An UploadReport destroyed with its database pointer still set is recorded there
 * as a failed upload.
 */
#include "embercase/client/crash_report_database.h"

#include <utility>

#include "embercase/util/file/filesystem.h"
#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/error_text.h"
#include "platform/files.h"

namespace embercase {

ScopedRemoveFile::ScopedRemoveFile(ScopedRemoveFile&& other) noexcept
    : path_(std::move(other.path_)) {
  // A moved-from path need not be empty, so it is released explicitly; otherwise both objects
  // could remove the same file.
  other.release();
}

ScopedRemoveFile& ScopedRemoveFile::operator=(ScopedRemoveFile&& other) noexcept {
  reset();
  path_ = std::move(other.path_);
  other.release();
  return *this;
}

void ScopedRemoveFile::reset() {
  if (path_.empty()) return;
  LoggingRemoveFile(path_);
  release();
}

CrashReportDatabase::ReportDraft::~ReportDraft() {
  // Files are removed before their writers close; Linux allows that.
  for (ScopedRemoveFile& remover : attachment_removers_) remover.reset();
  attachment_writers_.clear();
  dump_remover_.reset();
  writer_.reset();
}

// Gives null on any failure. The draft owns the returned writer, whose address stays valid as more
// attachments are added.
FileWriter* CrashReportDatabase::ReportDraft::AddAttachment(const std::string& name) {
  bool well_formed;
  std::u16string wide_name = mini_selvane::Utf8ToUtf16(name, &well_formed);
  if (!well_formed || !FilePath::IsSingleComponent(wide_name)) {
    LOG(ERROR) << "invalid attachment name " << name;
    return nullptr;
  }
  if (!CreateDirectoryW(attachments_dir_.value().c_str(), OwnerOnlySecurityAttributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    PLOG(ERROR) << "CreateDirectory " << attachments_dir_;
    return nullptr;
  }
  FilePath path = attachments_dir_.Append(wide_name);
  auto writer = std::make_unique<FileWriter>();
  if (!writer->Open(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly)) {
    return nullptr;
  }
  // Registered only after kCreateNew succeeded: a second "log.txt" fails above and leaves the
  // first one's file alone.
  attachment_removers_.emplace_back(path);
  attachment_writers_.push_back(std::move(writer));
  return attachment_writers_.back().get();
}

void CrashReportDatabase::ReportDraft::RemoveAttachment(FileWriter* writer) {
  // AddAttachment keeps a file's remover and its writer at the same index.
  for (size_t i = 0; i < attachment_writers_.size(); ++i) {
    if (attachment_writers_[i].get() != writer) continue;
    attachment_removers_[i].reset();
    // Erasing index 1 of 3 moves index 2 down in both vectors, which keeps the pairs aligned.
    attachment_removers_.erase(attachment_removers_.begin() + static_cast<ptrdiff_t>(i));
    attachment_writers_.erase(attachment_writers_.begin() + static_cast<ptrdiff_t>(i));
    return;
  }
}

CrashReportDatabase::UploadReport::~UploadReport() {
  if (database_ != nullptr) database_->NoteUploadOutcome(this, /*successful=*/false, "");
}

}  // namespace embercase
