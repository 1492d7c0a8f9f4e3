// Feeds arbitrary bytes to the report database as its `metadata` file and its
// `settings.dat`, runs one database operation, and checks that whatever the
// database writes back reads cleanly.
//
// Input: byte 0 picks the operation, byte 1 (mod 64) is the length of the
// settings bytes that follow; the rest is the metadata file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "embercase/client/crash_report_database.h"
#include "embercase/client/settings.h"
#include "mini_selvane/base/utf_conversion.h"

namespace {

namespace fs = std::filesystem;
using embercase::CrashReportDatabase;
using embercase::Settings;
using embercase::UUID;

// Traps rather than asserting, so a broken rule stops the fuzzer in builds with NDEBUG as well.
void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The folder the databases are made in, removed when the run ends.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& Root() {
  static const ScratchFolder root = [] {
    std::string pattern = (fs::temp_directory_path() / "database_files_fuzzer.XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    return ScratchFolder{pattern};
  }();
  return root.path;
}

void WriteBytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A file that cannot be opened reads as an empty string, which the index check below takes as
// nothing to examine.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the bytes out because the offset need not be aligned. There is no bounds check here:
// callers establish the length first.
uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// A rewritten index is a header, whole records and a NUL-terminated table,
// and a damaged one that was replaced is kept whole beside it.
void RequireRewriteKeepsOrReplacesWhole(const fs::path& folder, const std::string& given) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("metadata.damaged-", 0) == 0) {
      Require(ReadBytes(entry.path()) == given);
    }
  }
  std::string bytes = ReadBytes(folder / "metadata");
  // An index left as it was may be any garbage the input held, so the layout is required only of
  // bytes the database wrote itself.
  if (bytes == given || bytes.empty()) return;
  Require(bytes.size() >= 16);
  Require(U32At(bytes, 0) == 0x454D4243 && U32At(bytes, 4) == 1);
  // Held in 64 bits so the size product below cannot wrap: 76,695,845 records of 56 bytes would
  // come out as 24 in 32 bits.
  uint64_t records = U32At(bytes, 8);
  if (records == 0) {
    Require(bytes.size() == 16);
    return;
  }
  // Strictly greater, because the table after the records holds at least its final NUL: two
  // records need more than 16 + 112 = 128 bytes.
  Require(bytes.size() > 16 + records * 56);
  Require(bytes.back() == '\0');
}

// Dump files for the reports a seed index may name.
void PlaceDumps(const fs::path& reports) {
  for (const char* name : {"00000000-0000-4000-8000-000000000001.dmp",
                           "00000000-0000-4000-8000-000000000002.dmp"}) {
    std::ofstream(reports / name) << "dump";
  }
}

// Both listings must succeed whatever the index holds, since a damaged one reads as empty. Case 0
// must succeed too, as it adds its own report. The other cases act on records from the input, so
// their results are not required.
void RunOperation(CrashReportDatabase* database, uint8_t operation) {
  std::vector<CrashReportDatabase::Report> pending, completed;
  Require(database->ListPendingReports(&pending) == CrashReportDatabase::kOk);
  Require(database->ListCompletedReports(&completed) == CrashReportDatabase::kOk);
  switch (operation % 6) {
    case 0: {
      std::unique_ptr<CrashReportDatabase::ReportDraft> draft;
      Require(database->BeginReport(&draft) == CrashReportDatabase::kOk);
      UUID uuid;
      Require(database->CommitReport(std::move(draft), &uuid) == CrashReportDatabase::kOk);
      CrashReportDatabase::Report found;
      Require(database->FindReport(uuid, &found) == CrashReportDatabase::kOk);
      break;
    }
    case 1:
      for (const CrashReportDatabase::Report& report : pending) {
        std::unique_ptr<CrashReportDatabase::UploadReport> upload;
        // This can fail for a listed report, for example when the index names a uuid that has no
        // dump file.
        if (database->TakeReportForUpload(report.uuid, &upload, false) ==
            CrashReportDatabase::kOk) {
          database->NoteUploadOutcome(upload.get(), true, "server-id");
        }
      }
      break;
    case 2:
      if (!pending.empty()) database->MarkSkipped(pending[0].uuid, 0);
      break;
    case 3:
      if (!pending.empty()) database->DeleteReport(pending[0].uuid);
      if (!completed.empty()) database->DeleteReport(completed[0].uuid);
      break;
    case 4:
      database->PruneDatabase(0);
      break;
    case 5:
      if (!completed.empty()) database->MarkUploadRequested(completed[0].uuid);
      break;
  }
}

void CheckSettings(CrashReportDatabase* database, const fs::path& file, const std::string& given) {
  Settings* settings = database->AccessSettings();
  UUID first;
  Require(settings->ReadClientId(&first));
  // The identifier is the last 16 of the 40 bytes, at offset 24. Only settings with the expected
  // first two fields must keep it; for others the database may choose a new one, which then has to
  // survive the write below.
  bool given_valid = given.size() >= 40 && U32At(given, 0) == Settings::Data::kSettingsMagic &&
                     U32At(given, 4) == 1;
  if (given_valid) Require(memcmp(&first, given.data() + 24, sizeof(first)) == 0);
  Require(settings->StoreUploadsEnabled(true));
  UUID second;
  Require(settings->ReadClientId(&second));
  Require(first == second);
  std::string stored = ReadBytes(file);
  Require(stored.size() == 40 && (U32At(stored, 8) & Settings::Data::kUploadsOn) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t operation = data[0];
  // Clamped to what is left: with byte 1 at 200 the wanted length is 200 mod 64 = 8, but a 5-byte
  // input has 3 bytes left, so the settings get 3 and the index none.
  size_t settings_size = std::min<size_t>(data[1] % 64, size - 2);
  const uint8_t* settings_bytes = data + 2;
  const uint8_t* metadata_bytes = settings_bytes + settings_size;
  size_t metadata_size = size - 2 - settings_size;

  fs::path database_path = Root() / "db";
  // Starting from an empty folder makes the result depend on this input alone, so a failure can be
  // replayed.
  fs::remove_all(database_path);
  fs::create_directories(database_path / "reports");
  PlaceDumps(database_path / "reports");
  WriteBytes(database_path / "metadata", metadata_bytes, metadata_size);
  // With no settings bytes the file is not created at all, which exercises the database's handling
  // of a missing file.
  if (settings_size > 0) WriteBytes(database_path / "settings.dat", settings_bytes, settings_size);

  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::OpenDatabase(
      mini_selvane::FilePath(mini_selvane::Utf8ToUtf16(database_path.string())));
  Require(database != nullptr);
  RunOperation(database.get(), operation);
  RequireRewriteKeepsOrReplacesWhole(
      database_path,
      std::string(reinterpret_cast<const char*>(metadata_bytes), metadata_size));
  CheckSettings(database.get(), database_path / "settings.dat",
                std::string(reinterpret_cast<const char*>(settings_bytes), settings_size));
  return 0;
}
