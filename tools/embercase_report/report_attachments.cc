#include "tools/embercase_report/report_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "embercase/util/file/directory_reader.h"
#include "embercase/util/file/file_writer.h"
#include "embercase/util/file/filesystem.h"
#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/error_text.h"
#include "platform/named_files.h"

namespace embercase_report {
namespace {

using embercase::CrashReportDatabase;

constexpr size_t kPieceSize = 64 * 1024;

std::string ErrnoText(int error) { return mini_selvane::SystemErrorText(Win32ErrorFromErrno(error)); }

// A regular file opened to read, and its length then.
struct OpenedFile {
  named_files::OpenFile file;
  uint64_t size = 0;
};

// Opens `path` without waiting (a FIFO would wait for a writer, a device for
// whatever it serves); `*reason` says why not when it cannot be attached.
std::optional<OpenedFile> OpenRegularFile(const std::string& path, std::string* reason) {
  named_files::OpenFile file(named_files::OpenWithoutWaiting(path, O_RDONLY, 0));
  struct stat status;
  if (file.fd() < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      *reason = "missing";
    } else if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      *reason = "not a regular file";  // a socket, say, which cannot be opened at all
    } else {
      *reason = "unreadable: " + ErrnoText(error);
    }
    return std::nullopt;
  }
  if (fstat(file.fd(), &status) != 0) {
    *reason = "unreadable: " + ErrnoText(errno);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = "not a regular file";
    return std::nullopt;
  }
  return OpenedFile{std::move(file), static_cast<uint64_t>(status.st_size)};
}

// Copies the first `size` bytes of `fd` (fewer when the file has become
// shorter) in pieces; false with `*reason` when a read or write fails.
bool CopyBytes(int fd, uint64_t size, embercase::FileWriter* writer, std::string* reason) {
  std::unique_ptr<char[]> piece(new char[kPieceSize]);
  while (size > 0) {
    ssize_t got = read(fd, piece.get(), static_cast<size_t>(std::min<uint64_t>(size, kPieceSize)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = "unreadable: " + ErrnoText(errno);
      return false;
    }
    if (got == 0) return true;
    if (!writer->Write(piece.get(), static_cast<size_t>(got))) {
      *reason = "its copy cannot be written: " + mini_selvane::SystemErrorText(GetLastError());
      return false;
    }
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `name`, or the first of "stem (2).ext", "stem (3).ext", ... not in `taken`.
std::string UnusedName(const std::string& name, const std::set<std::string>& taken) {
  if (taken.count(name) == 0) return name;
  size_t dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  for (int n = 2;; ++n) {
    std::string candidate = name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
    if (taken.count(candidate) == 0) return candidate;
  }
}

// Copies one file; false with `*reason` when it is not attached.
bool CopyAttachment(const std::string& path, std::set<std::string>* taken,
                    CrashReportDatabase::ReportDraft* draft, std::string* reason) {
  std::optional<OpenedFile> file = OpenRegularFile(path, reason);
  if (!file) return false;
  std::string name = UnusedName(BaseName(path), *taken);
  embercase::FileWriter* writer = draft->AddAttachment(name);
  if (writer == nullptr) {
    *reason = "its copy cannot be made";  // AddAttachment has said why
    return false;
  }
  if (!CopyBytes(file->file.fd(), file->size, writer, reason)) {
    draft->RemoveAttachment(writer);
    return false;
  }
  taken->insert(name);
  return true;
}

}  // namespace

void CopyAttachments(const std::vector<std::string>& paths,
                     CrashReportDatabase::ReportDraft* draft) {
  std::set<std::string> taken;
  for (const std::string& path : paths) {
    std::string reason;
    if (!CopyAttachment(path, &taken, draft, &reason)) {
      LOG(WARNING) << "attachment " << path << " skipped: " << reason;
    }
  }
}

std::vector<AttachmentEntry> ListAttachments(const embercase::FilePath& database_folder,
                                             const embercase::UUID& uuid) {
  embercase::FilePath folder = database_folder.Append(u"attachments").Append(uuid.ToWideText());
  std::vector<AttachmentEntry> entries;
  embercase::DirectoryReader reader;
  if (!reader.Open(folder)) return entries;
  embercase::FilePath name;
  while (reader.NextFile(&name) == embercase::DirectoryReader::Result::kEntryRead) {
    entries.push_back({mini_selvane::WideToUtf8(name.value()),
                       embercase::GetFileSize(folder.Append(name))});
  }
  std::sort(entries.begin(), entries.end(),
            [](const AttachmentEntry& a, const AttachmentEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace embercase_report
