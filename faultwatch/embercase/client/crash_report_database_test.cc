#include "embercase/client/crash_report_database.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embercase/client/settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mini_selvane/base/utf_conversion.h"
#include "test_support/test_support.h"

namespace embercase {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using test_support::LogCapture;
using test_support::ReadBytes;
using test_support::ScopedTempDir;
using test_support::WriteBytes;
using Database = CrashReportDatabase;

// Copies the value's bytes as they lie in memory. The index is little-endian, so the result
// matches it on a little-endian machine.
template <typename T>
std::string Le(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A text that does not parse fails the test but does not stop it, and the UUID is returned anyway.
UUID UuidFromText(const std::string& text) {
  UUID uuid;
  EXPECT_TRUE(uuid.FromText(text));
  return uuid;
}

// One 56-byte record of the index, field by field from its layout.
struct RecordFields {
  std::string uuid_text;
  // Both indexes are byte offsets into the string table that follows the records, not positions in
  // a list of strings.
  uint32_t file_path_index;
  uint32_t id_index;
  int64_t created_at;
  int64_t last_attempt_at;
  int32_t attempt_count;
  // The tests use 0 for a pending report and 2 for a completed one.
  int32_t state;
  // Bit 0x1 marks an uploaded report and bit 0x2 one whose upload was requested.
  uint8_t attributes;
};

// Appends the fields one by one instead of copying a struct, so compiler padding cannot slip into
// the expected bytes. The sum is 16 for the UUID, 4 + 4 + 8 + 8 + 4 + 4 for the numbers, 1 for the
// attributes and 7 of padding, 56 in all.
std::string RecordBytes(const RecordFields& f) {
  UUID uuid = UuidFromText(f.uuid_text);
  std::string bytes(reinterpret_cast<const char*>(&uuid), 16);
  bytes += Le(f.file_path_index) + Le(f.id_index) + Le(f.created_at) + Le(f.last_attempt_at) +
           Le(f.attempt_count) + Le(f.state);
  bytes += static_cast<char>(f.attributes);
  // The padding has to be zero, because whole index files are compared byte for byte.
  bytes += std::string(7, '\0');
  return bytes;
}

// The 16-byte header: magic, version, record count and a zero word. The defaults make a valid
// header; the damage tests override one value at a time.
std::string HeaderBytes(uint32_t num_records, uint32_t magic = 0x454D4243, uint32_t version = 1) {
  return Le(magic) + Le(version) + Le(num_records) + Le(uint32_t{0});
}

constexpr char kFirst[] = "00000000-0000-4000-8000-000000000001";
constexpr char kSecond[] = "00000000-0000-4000-8000-000000000002";

// Two reports: a pending one asked for upload, and an uploaded one.
std::string TwoReportIndex() {
  // The offsets follow from the lengths. The first name takes 36 + 4 characters and a NUL, so its
  // empty id is at 41 and the second name at 42; that name ends with its NUL at 82, which puts
  // "srv-1" at 83. The NULs are added as characters because appending a "\0" literal would add
  // nothing.
  std::string table = std::string(kFirst) + ".dmp" + '\0' + '\0' + kSecond + ".dmp" + '\0' +
                      "srv-1" + '\0';
  return HeaderBytes(2) +
         RecordBytes({kFirst, 0, 41, 1700000000, 0, 0, 0, 0x2}) +
         RecordBytes({kSecond, 42, 83, 1700000100, 1700000200, 3, 2, 0x1}) + table;
}

class CrashReportDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = Database::OpenDatabase(ScopedTempDir::ToFilePath(db_path()));
    ASSERT_NE(database_, nullptr);
  }

  fs::path db_path() const { return dir_.path() / "db"; }
  fs::path metadata() const { return db_path() / "metadata"; }
  fs::path dump(const std::string& uuid_text) const {
    return db_path() / "reports" / (uuid_text + ".dmp");
  }

  // Takes a report the whole way from draft to pending record with `contents` as its dump, and
  // returns the UUID it was recorded under.
  UUID Commit(const std::string& contents) {
    std::unique_ptr<Database::ReportDraft> draft;
    EXPECT_EQ(database_->BeginReport(&draft), Database::kOk);
    EXPECT_TRUE(draft->Writer()->Write(contents.data(), contents.size()));
    UUID uuid;
    EXPECT_EQ(database_->CommitReport(std::move(draft), &uuid), Database::kOk);
    return uuid;
  }

  // A report file with no record, written a minute ago: a file's time can
  // run up to a second ahead of time(), which would make a file written
  // just now too young for even a prune of age 0.
  UUID WriteStrayDump(const std::string& contents) {
    UUID stray;
    stray.NewRandom();
    WriteBytes(dump(stray.ToText()), contents);
    fs::last_write_time(dump(stray.ToText()),
                        fs::file_time_type::clock::now() - std::chrono::minutes(1));
    return stray;
  }

  std::vector<Database::Report> Pending() {
    std::vector<Database::Report> reports;
    EXPECT_EQ(database_->ListPendingReports(&reports), Database::kOk);
    return reports;
  }
  std::vector<Database::Report> Completed() {
    std::vector<Database::Report> reports;
    EXPECT_EQ(database_->ListCompletedReports(&reports), Database::kOk);
    return reports;
  }
  Database::Report Find(const UUID& uuid) {
    Database::Report report;
    EXPECT_EQ(database_->FindReport(uuid, &report), Database::kOk);
    return report;
  }

  std::vector<fs::path> DamagedCopies() const {
    std::vector<fs::path> copies;
    for (const fs::directory_entry& entry : fs::directory_iterator(db_path())) {
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test.
      if (entry.path().filename().string().rfind("metadata.damaged-", 0) == 0) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  }

  // Declared before the database so that it is destroyed after it: the folder outlives the object
  // working in it.
  ScopedTempDir dir_;
  std::unique_ptr<Database> database_;
};

TEST_F(CrashReportDatabaseTest, IndexIsWrittenInItsExactLayout) {
  time_t before = time(nullptr);
  UUID uuid = Commit("dump");
  std::string bytes = ReadBytes(metadata());
  // Header, one record, the 40-character file name with its NUL, and the lone NUL of the empty id.
  ASSERT_EQ(bytes.size(), 114u) << "16 + 56 + 40 + 1 + 1";
  int64_t created_at;
  // The creation time sits at offset 40: 16 bytes of header, 16 of UUID and two 4-byte indexes. It
  // is read back because the clock decides its value, and checked against the times around the
  // commit before it goes into the expected bytes.
  memcpy(&created_at, &bytes[40], 8);
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, time(nullptr));
  std::string text = uuid.ToText();
  EXPECT_EQ(bytes, HeaderBytes(1) + RecordBytes({text, 0, 41, created_at, 0, 0, 0, 0}) + text +
                       ".dmp" + '\0' + '\0');
  // The magic 0x454D4243 stored low byte first reads as these four letters.
  EXPECT_EQ(bytes.substr(0, 4), "CBME");

  EXPECT_EQ(database_->DeleteReport(uuid), Database::kOk);
  EXPECT_EQ(ReadBytes(metadata()), HeaderBytes(0)) << "no reports: the header alone";
}

TEST_F(CrashReportDatabaseTest, IndexFromItsLayoutReadsAndRewritesBitExactly) {
  // Written while the database is already open, so the listings below succeed only if the index is
  // read from the file at each call.
  WriteBytes(metadata(), TwoReportIndex());
  WriteBytes(dump(kFirst), "12345");
  WriteBytes(dump(kSecond), "1234567");
  fs::create_directories(db_path() / "attachments" / kSecond);
  WriteBytes(db_path() / "attachments" / kSecond / "log.txt", "abc");

  std::vector<Database::Report> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid.ToText(), kFirst);
  EXPECT_EQ(pending[0].dump_path.value(), mini_selvane::Utf8ToUtf16(dump(kFirst).string()));
  EXPECT_EQ(pending[0].id, "");
  EXPECT_EQ(pending[0].created_at, 1700000000);
  EXPECT_TRUE(pending[0].upload_requested);
  EXPECT_FALSE(pending[0].uploaded);
  // Only the five bytes of the dump, as this report has no attachment folder.
  EXPECT_EQ(pending[0].size_with_attachments, 5u);
  std::vector<Database::Report> completed = Completed();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].id, "srv-1");
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].last_attempt_at, 1700000200);
  EXPECT_EQ(completed[0].attempt_count, 3);
  // Seven bytes of dump and three of log.txt.
  EXPECT_EQ(completed[0].size_with_attachments, 10u) << "dump plus attachments";

  // Re-requesting the already requested pending report changes nothing but
  // rewrites the index.
  EXPECT_EQ(database_->MarkUploadRequested(UuidFromText(kFirst)), Database::kOk);
  EXPECT_EQ(ReadBytes(metadata()), TwoReportIndex());
}

// Each row breaks one property of an otherwise valid index, apart from the first two, which are
// valid ways to hold no reports. Both listings must come back empty and successful, with the
// matching message in the log.
TEST_F(CrashReportDatabaseTest, DamagedIndexesReadAsEmptyAndAListingLeavesThemAlone) {
  std::string table = std::string(kFirst) + ".dmp" + '\0' + '\0';
  std::string one_record = RecordBytes({kFirst, 0, 41, 1, 0, 0, 0, 0});
  // The numbers are chosen at the edges. A count of 0x4924925 times 56 bytes is 4294967320, which
  // is 24 beyond 2^32 and would wrap to a small size in 32 bits. The valid table is 42 bytes long,
  // so index 42 is the first one outside it. In the two bad-name rows the id indexes 14 and 12
  // point just past the name and its NUL, so only the name is at fault.
  const struct {
    const char* name;
    std::string contents;
    // The short header appears twice because one read logs two lines and each row checks a single
    // one.
    const char* message;  // empty: nothing logged
  } kCases[] = {
      {"empty file", "", ""},
      {"header without records", HeaderBytes(0), ""},
      {"settings magic", HeaderBytes(1, 0x454D6473) + one_record + table, "unexpected header"},
      {"newer version", HeaderBytes(1, 0x454D4243, 2) + one_record + table, "unexpected header"},
      {"short header", std::string(10, '\0'), "ReadExactly: expected 16, observed 10"},
      {"short header", std::string(10, '\0'), "failed to read header"},
      {"record count out of range", HeaderBytes(0x4924925), "record size out of range"},
      {"missing record", HeaderBytes(2) + one_record + table, "failed to read records"},
      {"unterminated table", HeaderBytes(1) + one_record + table + "x",
       "bad string table"},
      {"no table", HeaderBytes(1) + one_record, "bad string table"},
      {"index at the table's end",
       HeaderBytes(1) + RecordBytes({kFirst, 0, 42, 1, 0, 0, 0, 0}) + table,
       "invalid string table index"},
      {"name leading out of the reports folder",
       HeaderBytes(1) + RecordBytes({kFirst, 0, 14, 1, 0, 0, 0, 0}) + "../../outside" + '\0' +
           '\0',
       "invalid report file name ../../outside"},
      {"absolute name",
       HeaderBytes(1) + RecordBytes({kFirst, 0, 12, 1, 0, 0, 0, 0}) + "/etc/passwd" + '\0' + '\0',
       "invalid report file name /etc/passwd"},
  };
  // With the dump in place, a listing cannot come back empty merely because the report's file is
  // missing.
  WriteBytes(dump(kFirst), "x");
  for (const auto& c : kCases) {
    WriteBytes(metadata(), c.contents);
    LogCapture capture;
    EXPECT_TRUE(Pending().empty()) << c.name;
    EXPECT_TRUE(Completed().empty()) << c.name;
    std::string log = capture.Take();
    if (*c.message == '\0') {
      EXPECT_EQ(log, "") << c.name;
    } else {
      // The bracket and space end the log prefix, so the message must be the whole text of its
      // line.
      EXPECT_THAT(log, HasSubstr(std::string("] ") + c.message + "\n")) << c.name;
    }
    // A listing has no need to write, so even an unreadable index must keep its bytes.
    EXPECT_EQ(ReadBytes(metadata()), c.contents) << c.name;
    EXPECT_TRUE(DamagedCopies().empty()) << c.name;
  }
}

// A commit has to write a new index, which would destroy what is left of the damaged one; the copy
// must therefore exist first and hold the old bytes.
TEST_F(CrashReportDatabaseTest, DamagedIndexIsKeptAsideBeforeItIsRewritten) {
  std::string damaged = HeaderBytes(1, 0x454D6473) + std::string(60, 'x');
  WriteBytes(metadata(), damaged);
  LogCapture capture;
  UUID uuid = Commit("dump");
  std::string log = capture.Take();
  std::vector<fs::path> copies = DamagedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadBytes(copies[0]), damaged);
  EXPECT_THAT(log, HasSubstr("] damaged index kept as " + copies[0].string() + "\n"));
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].uuid, uuid);
  // This commit reads the index the previous one wrote, so no second copy may appear.
  Commit("another");
  EXPECT_EQ(DamagedCopies().size(), 1u) << "a sound index is not set aside";
}

TEST_F(CrashReportDatabaseTest, AFailedReadIsNotDamageAndLeavesTheIndexAlone) {
  // Reading the process's own memory file at offset 0 fails, and it cannot
  // be measured by seeking to its end: a real file the system fails to read.
  fs::create_symlink("/proc/self/mem", metadata());
  std::unique_ptr<Database::ReportDraft> draft;
  ASSERT_EQ(database_->BeginReport(&draft), Database::kOk);
  fs::path dump_file = dump(draft->ReportID().ToText());
  UUID uuid;
  EXPECT_EQ(database_->CommitReport(std::move(draft), &uuid), Database::kIndexError);
  EXPECT_TRUE(fs::exists(dump_file)) << "the dump is kept unrecorded";
  std::vector<Database::Report> reports;
  EXPECT_EQ(database_->ListPendingReports(&reports), Database::kIndexError);
  EXPECT_TRUE(fs::is_symlink(metadata()));
  EXPECT_TRUE(DamagedCopies().empty());
}

// Follows one report from pending through being handed out to uploaded, trying the other calls at
// each stage to pin down the status they give.
TEST_F(CrashReportDatabaseTest, ReportMovesThroughUploadOutcomes) {
  UUID uuid = Commit("dump");
  std::unique_ptr<Database::UploadReport> upload;
  ASSERT_EQ(database_->TakeReportForUpload(uuid, &upload, false), Database::kOk);
  char buffer[8];
  // Four bytes although eight were asked for: a read at the end of the file returns what is there.
  EXPECT_EQ(upload->Reader()->Read(buffer, sizeof(buffer)), 4);
  // While it is handed out the report is no longer listed as pending, so another uploader going by
  // the list will not pick it.
  EXPECT_TRUE(Pending().empty());
  std::unique_ptr<Database::UploadReport> second;
  // A report handed out can be neither taken again, skipped nor re-requested until its outcome is
  // noted.
  EXPECT_EQ(database_->TakeReportForUpload(uuid, &second, false), Database::kReportInUse);
  EXPECT_EQ(database_->MarkSkipped(uuid, 0), Database::kReportInUse);
  EXPECT_EQ(database_->MarkUploadRequested(uuid), Database::kReportInUse);

  time_t before = time(nullptr);
  EXPECT_EQ(database_->NoteUploadOutcome(upload.get(), true, "server-7"), Database::kOk);
  Database::Report report = Find(uuid);
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.id, "server-7");
  EXPECT_EQ(report.attempt_count, 1);
  EXPECT_GE(report.last_attempt_at, before);
  ASSERT_EQ(Completed().size(), 1u);
  int64_t settings_attempt;
  // The settings file holds the last attempt time at offset 16, and it must be the same value as
  // in the record, not a second reading of the clock.
  memcpy(&settings_attempt, ReadBytes(db_path() / "settings.dat").data() + 16, 8);
  EXPECT_EQ(settings_attempt, report.last_attempt_at);
  EXPECT_EQ(database_->MarkUploadRequested(uuid), Database::kAlreadyUploaded);
  // An uploaded report is in the wrong state for upload, which is reported like a missing one.
  EXPECT_EQ(database_->TakeReportForUpload(uuid, &second, false), Database::kNoSuchReport);
  // The outcome was noted above, so the destructor must not add a failed attempt; a second note
  // would raise the count to 2.
  upload.reset();
  EXPECT_EQ(Find(uuid).attempt_count, 1) << "an outcome already noted is not noted again";
}

TEST_F(CrashReportDatabaseTest, UnrecordedUploadSkipAndExplicitRequest) {
  UUID uuid = Commit("dump");
  std::unique_ptr<Database::UploadReport> upload;
  ASSERT_EQ(database_->TakeReportForUpload(uuid, &upload, true), Database::kOk);
  // Destroying the report without noting an outcome stands for an uploader that gave up halfway.
  upload.reset();
  Database::Report report = Find(uuid);
  EXPECT_EQ(report.attempt_count, 1);
  EXPECT_FALSE(report.uploaded);
  ASSERT_EQ(Pending().size(), 1u) << "an upload dropped unrecorded counts as failed";

  EXPECT_EQ(database_->MarkSkipped(uuid, 3), Database::kOk);
  EXPECT_TRUE(Pending().empty());
  ASSERT_EQ(Completed().size(), 1u);
  // The first skip completed the report, and only a pending one can be skipped.
  EXPECT_EQ(database_->MarkSkipped(uuid, 3), Database::kNoSuchReport);
  // A skipped report is completed but not uploaded, so an explicit request may bring it back,
  // unlike the uploaded one in the test before.
  EXPECT_EQ(database_->MarkUploadRequested(uuid), Database::kOk);
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(Pending()[0].upload_requested);

  ASSERT_EQ(database_->TakeReportForUpload(uuid, &upload, false), Database::kOk);
  EXPECT_EQ(database_->NoteUploadOutcome(upload.get(), false, ""), Database::kOk);
  EXPECT_TRUE(Find(uuid).upload_requested) << "a failed upload keeps the request";
  // One attempt from the dropped upload and one from the noted failure; the skip and the request
  // in between do not count.
  EXPECT_EQ(Find(uuid).attempt_count, 2);
}

// Three kinds of absence give different answers: no record, a record whose dump is gone, and a
// record whose dump path is a folder.
TEST_F(CrashReportDatabaseTest, MissingReportsAndFiles) {
  UUID unknown = UuidFromText(kFirst);
  Database::Report report;
  std::unique_ptr<Database::UploadReport> upload;
  EXPECT_EQ(database_->FindReport(unknown, &report), Database::kNoSuchReport);
  EXPECT_EQ(database_->TakeReportForUpload(unknown, &upload, false), Database::kNoSuchReport);
  EXPECT_EQ(database_->MarkSkipped(unknown, 0), Database::kNoSuchReport);
  EXPECT_EQ(database_->MarkUploadRequested(unknown), Database::kNoSuchReport);
  EXPECT_EQ(database_->DeleteReport(unknown), Database::kNoSuchReport);

  UUID gone = Commit("dump");
  fs::remove(dump(gone.ToText()));
  EXPECT_EQ(database_->FindReport(gone, &report), Database::kNoSuchReport);
  EXPECT_TRUE(Pending().empty()) << "listings skip reports without a dump";
  LogCapture capture;
  // The missing file makes the call report an error, yet the record is removed all the same.
  // Otherwise a report without a dump could never be deleted.
  EXPECT_EQ(database_->DeleteReport(gone), Database::kFileError);
  EXPECT_THAT(capture.Take(), HasSubstr("] DeleteFile " + dump(gone.ToText()).string() +
                                        ": The system cannot find the file specified. (2)\n"));
  EXPECT_EQ(database_->DeleteReport(gone), Database::kNoSuchReport) << "the record is gone";

  UUID folder = Commit("dump");
  fs::remove(dump(folder.ToText()));
  // Something exists at the dump's path but it is not a file, so the answer is kFileError rather
  // than kNoSuchReport.
  fs::create_directory(dump(folder.ToText()));
  EXPECT_EQ(database_->FindReport(folder, &report), Database::kFileError);
  EXPECT_EQ(database_->TakeReportForUpload(folder, &upload, false), Database::kFileError);
}

TEST_F(CrashReportDatabaseTest, UncommittedDraftsRemoveTheirFiles) {
  std::unique_ptr<Database::ReportDraft> draft;
  ASSERT_EQ(database_->BeginReport(&draft), Database::kOk);
  fs::path dump_file = dump(draft->ReportID().ToText());
  ASSERT_NE(draft->AddAttachment("log.txt"), nullptr);
  fs::path attachment = db_path() / "attachments" / draft->ReportID().ToText() / "log.txt";
  EXPECT_TRUE(fs::exists(dump_file));
  EXPECT_TRUE(fs::exists(attachment));
  // Runs the draft's destructor with every remover still armed, as when writing a report is
  // abandoned.
  draft.reset();
  EXPECT_FALSE(fs::exists(dump_file));
  EXPECT_FALSE(fs::exists(attachment));
}

// An attachment name becomes part of a path, so each name that could lead elsewhere must be
// refused before any file is created.
TEST_F(CrashReportDatabaseTest, AttachmentNamesStayInsideTheReportsAttachmentFolder) {
  std::unique_ptr<Database::ReportDraft> draft;
  ASSERT_EQ(database_->BeginReport(&draft), Database::kOk);
  // Besides the Linux forms the list holds a backslash and a drive letter, which are ordinary
  // characters in a Linux file name but not in a Windows path, and a byte that is not valid UTF-8.
  for (const char* name : {"../escape", "..", ".", "", "/tmp/abs", "a/b", "a\\b", "C:x",
                           "bad\xFF"}) {
    LogCapture capture;
    EXPECT_EQ(draft->AddAttachment(name), nullptr) << name;
    EXPECT_THAT(capture.Take(), HasSubstr(std::string("] invalid attachment name ") + name))
        << name;
  }
  // This is where "../escape" would land from the report's own attachment folder.
  EXPECT_FALSE(fs::exists(db_path() / "attachments" / "escape"));
  EXPECT_FALSE(fs::exists(dir_.path() / "abs"));
  FileWriter* writer = draft->AddAttachment("notes.txt");
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->Write("notes", 5));
  EXPECT_EQ(draft->AddAttachment("notes.txt"), nullptr) << "a name is used once";
  UUID uuid;
  ASSERT_EQ(database_->CommitReport(std::move(draft), &uuid), Database::kOk);

  std::unique_ptr<Database::UploadReport> upload;
  ASSERT_EQ(database_->TakeReportForUpload(uuid, &upload, false), Database::kOk);
  ASSERT_EQ(upload->GetAttachments().size(), 1u);
  char buffer[8];
  // Still five bytes: the refused second "notes.txt" neither truncated nor removed the first.
  EXPECT_EQ(upload->GetAttachments().at("notes.txt")->Read(buffer, sizeof(buffer)), 5);
  // The dump is empty, so the whole size comes from the attachment.
  EXPECT_EQ(upload->size_with_attachments, 5u);
  upload.reset();
  EXPECT_EQ(database_->DeleteReport(uuid), Database::kOk);
  EXPECT_FALSE(fs::exists(db_path() / "attachments" / uuid.ToText()));
}

// Runs `operation` in a child process that must finish within 20 seconds, so
// that a self-deadlock fails the test instead of hanging it.
bool FinishesInTime(const std::function<bool()>& operation) {
  return test_support::RunInChildren({[&operation] {
    // The default action of the alarm signal ends the child, so a call stuck on a lock turns into
    // a failed child.
    alarm(20);
    return operation();
  }});
}

// The call has to drop the upload report it was building, and dropping it notes a failed attempt,
// which needs the index again. If the index were still locked at that point the call would wait
// for itself.
TEST_F(CrashReportDatabaseTest, UploadThatCannotOpenItsDumpEndsWithoutWaitingOnItsOwnLock) {
  UUID uuid = Commit("dump");
  // A link to nowhere: the dump exists for the checks but cannot be opened.
  fs::remove(dump(uuid.ToText()));
  fs::create_symlink(dir_.path() / "nowhere", dump(uuid.ToText()));
  EXPECT_TRUE(FinishesInTime([&] {
    std::unique_ptr<Database::UploadReport> upload;
    // Only a successful call may replace the caller's pointer, so it must still be null.
    return database_->TakeReportForUpload(uuid, &upload, false) == Database::kFileError &&
           upload == nullptr;
  }));
  // Read in the parent, whose own database object took no part in the attempt; the record comes
  // from the file.
  Database::Report report = Find(uuid);
  EXPECT_EQ(report.attempt_count, 1) << "recorded as a failed attempt";
  ASSERT_EQ(Pending().size(), 1u) << "and pending again";
}

// The second take replaces a report that still has to note its failure in the index. That must
// wait until the second call has released the index, or the call would block on its own lock.
TEST_F(CrashReportDatabaseTest, TakingAnotherReportReplacesTheHeldOneAfterTheLockIsReleased) {
  UUID first = Commit("one");
  UUID second = Commit("two");
  EXPECT_TRUE(FinishesInTime([&] {
    std::unique_ptr<Database::UploadReport> upload;
    return database_->TakeReportForUpload(first, &upload, false) == Database::kOk &&
           database_->TakeReportForUpload(second, &upload, false) == Database::kOk &&
           upload->uuid == second;
  }));
  // Each upload report noted its failure when it went: the first when the
  // second replaced it, the second when the child ended.
  EXPECT_EQ(Find(first).attempt_count, 1);
  // Noted by the destructor of `upload` when the child's operation returned.
  EXPECT_EQ(Find(second).attempt_count, 1);
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(CrashReportDatabaseTest, PruneRemovesStraysAndDanglingRecordsOnly) {
  UUID live = Commit("live");
  UUID dangling = Commit("dangling");
  fs::remove(dump(dangling.ToText()));
  UUID stray = WriteStrayDump("stray");
  fs::create_directories(db_path() / "attachments" / stray.ToText());
  WriteBytes(db_path() / "attachments" / stray.ToText() / "a", "a");
  UUID future;
  future.NewRandom();
  WriteBytes(dump(future.ToText()), "future");
  fs::last_write_time(dump(future.ToText()),
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  WriteBytes(db_path() / "reports" / "notes.txt", "not a report");
  UUID orphan;
  orphan.NewRandom();
  fs::create_directories(db_path() / "attachments" / orphan.ToText());
  fs::create_directories(db_path() / "attachments" / "junk");

  EXPECT_EQ(database_->PruneDatabase(3600), 1) << "young strays stay; the dangling record goes";
  EXPECT_TRUE(fs::exists(dump(stray.ToText())));
  LogCapture capture;
  EXPECT_EQ(database_->PruneDatabase(0), 1) << "now the stray dump goes";
  EXPECT_THAT(capture.Take(), HasSubstr("] unexpected attachment dir name junk\n"));
  EXPECT_FALSE(fs::exists(dump(stray.ToText())));
  EXPECT_FALSE(fs::exists(db_path() / "attachments" / stray.ToText()));
  EXPECT_FALSE(fs::exists(db_path() / "attachments" / orphan.ToText()));
  EXPECT_TRUE(fs::exists(db_path() / "attachments" / "junk"));
  EXPECT_TRUE(fs::exists(dump(future.ToText())));
  EXPECT_TRUE(fs::exists(db_path() / "reports" / "notes.txt"));
  EXPECT_TRUE(fs::exists(dump(live.ToText())));
  std::vector<Database::Report> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, live);
}

// Opening an existing database never creates its folder, while the other call creates what is
// missing. A plain file at the path defeats it, and so does a missing parent folder.
TEST(CrashReportDatabaseOpenTest, FoldersAreCreatedOrMustExist) {
  ScopedTempDir dir;
  FilePath missing = ScopedTempDir::ToFilePath(dir.path() / "missing");
  LogCapture capture;
  EXPECT_EQ(Database::OpenExistingDatabase(missing), nullptr);
  WriteBytes(dir.path() / "file", "");
  EXPECT_EQ(Database::OpenDatabase(ScopedTempDir::ToFilePath(dir.path() / "file")), nullptr);
  std::string log = capture.Take();
  EXPECT_THAT(log, HasSubstr("] GetFileAttributes " + (dir.path() / "missing").string() +
                             ": The system cannot find the file specified. (2)\n"));
  EXPECT_THAT(log, HasSubstr("] GetFileAttributes " + (dir.path() / "file").string() +
                             ": not a directory\n"));
  // The parent "a" does not exist, and only the last part of the path is created.
  EXPECT_EQ(Database::OpenDatabase(ScopedTempDir::ToFilePath(dir.path() / "a" / "b")), nullptr);
  std::unique_ptr<Database> database = Database::OpenDatabase(missing);
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(fs::is_directory(dir.path() / "missing" / "reports"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "missing" / "attachments"));
  EXPECT_NE(Database::OpenExistingDatabase(missing), nullptr);
  EXPECT_EQ(database->FolderPath(), missing);
  UUID id;
  EXPECT_TRUE(database->AccessSettings()->ReadClientId(&id));
  // Repeated calls give the same object, so a caller can rely on the pointer.
  EXPECT_EQ(database->AccessSettings(), database->AccessSettings());
}

// Several processes, each with several threads and a database object per
// thread, commit reports and skip their own at once; a lock that did not
// hold across processes or across handles would lose or duplicate records.
TEST_F(CrashReportDatabaseTest, ConcurrentProcessesAndThreadsKeepEveryRecord) {
  constexpr int kProcesses = 4, kThreads = 4, kReportsPerThread = 10;
  FilePath path = ScopedTempDir::ToFilePath(db_path());
  // Every child gets its own copy of the path and opens its own databases, so the index file is
  // all they share.
  std::vector<std::function<bool()>> children(kProcesses, [path] {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        std::unique_ptr<Database> database = Database::OpenDatabase(path);
        // A database that failed to open skips the loop; the check after it turns that into a
        // failure.
        for (int i = 0; i < kReportsPerThread && database; ++i) {
          std::unique_ptr<Database::ReportDraft> draft;
          UUID uuid;
          // Each thread skips its reports with an even number, five of ten, so commits and state
          // changes contend for the index at the same time.
          if (database->BeginReport(&draft) != Database::kOk ||
              database->CommitReport(std::move(draft), &uuid) != Database::kOk ||
              (i % 2 == 0 && database->MarkSkipped(uuid, 0) != Database::kOk)) {
            ok = false;
          }
        }
        if (!database) ok = false;
      });
    }
    // The threads hold references to `ok` and `path`, so they must all have ended before this
    // function returns.
    for (std::thread& thread : threads) thread.join();
    return ok.load();
  });
  ASSERT_TRUE(test_support::RunInChildren(children));
  std::vector<Database::Report> pending = Pending();
  std::vector<Database::Report> completed = Completed();
  // 4 processes times 4 threads times 10 reports make 160, of which 80 were skipped and 80 are
  // still pending.
  constexpr size_t kTotal = kProcesses * kThreads * kReportsPerThread;
  EXPECT_EQ(pending.size(), kTotal / 2);
  EXPECT_EQ(completed.size(), kTotal / 2);
  std::set<std::string> unique;
  for (const auto& list : {pending, completed}) {
    for (const Database::Report& report : list) unique.insert(report.uuid.ToText());
  }
  // The set drops repeats, so 160 distinct UUIDs rule out a lost record hidden by a duplicate of
  // another.
  EXPECT_EQ(unique.size(), kTotal);
}

}  // namespace
}  // namespace embercase

namespace embercase {
namespace {

mode_t ModeOf(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  // Keeps the set-id and sticky bits along with the permissions, so a stray one would show up in
  // the comparison.
  return status.st_mode & 07777;
}

// Dumps are copies of process memory: no other user may read them, whatever
// the umask lets through.
TEST(CrashReportDatabaseFilesTest, ReportsAndTheirFoldersAreTheOwnersAlone) {
  // Under this umask a file made with default permissions would be readable by all: 0666 without
  // 022 is 0644. The 0600 and 0700 expected below must therefore come from the code. The mask
  // belongs to the whole process, so it is put back afterwards.
  mode_t saved = umask(022);
  ScopedTempDir dir;
  fs::path db = dir.path() / "db";
  std::unique_ptr<Database> database = Database::OpenDatabase(ScopedTempDir::ToFilePath(db));
  ASSERT_NE(database, nullptr);
  std::unique_ptr<Database::ReportDraft> draft;
  ASSERT_EQ(database->BeginReport(&draft), Database::kOk);
  ASSERT_NE(draft->AddAttachment("log.txt"), nullptr);
  std::string uuid = draft->ReportID().ToText();
  UUID committed;
  ASSERT_EQ(database->CommitReport(std::move(draft), &committed), Database::kOk);
  umask(saved);

  for (const fs::path& folder : {db, db / "reports", db / "attachments", db / "attachments" / uuid}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  for (const fs::path& file :
       {db / "reports" / (uuid + ".dmp"), db / "attachments" / uuid / "log.txt", db / "metadata"}) {
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }
}

struct ChildOutcome {
  int result;  // what the operation returned, 0 to 255; -1 when the child did not exit
  std::string log;
};

// From now on this process cannot make a file longer than `size` bytes: a
// write beyond fails (EFBIG) as on a disk that is full there.
bool LimitFileSize(off_t size) {
  signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(size);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Runs `operation` in a forked child that has 20 seconds to finish, and
// collects what it logs through a pipe, which a file-size limit does not
// touch.
ChildOutcome RunInBoundedChild(const std::function<int()>& operation) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    mini_selvane::LoggingSettings settings;
    settings.logging_dest = mini_selvane::LOG_TO_STDERR;
    mini_selvane::ConfigureLogging(settings);
    alarm(20);
    _exit(operation());
  }
  close(fds[1]);
  std::string log;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof(buffer))) != 0) {
    if (got > 0) log.append(buffer, static_cast<size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {-1, log};
  return {WEXITSTATUS(status), log};
}

// RunInBoundedChild with every write to a file failing as on a full disk.
ChildOutcome RunWithFileWritesFailing(const std::function<int()>& operation) {
  return RunInBoundedChild([&] { return LimitFileSize(0) ? operation() : 255; });
}

// Whatever keeps the index from taking a report, the dump stays where it was
// written, and the line that says so names the cause and the dump.
TEST_F(CrashReportDatabaseTest, ACommitTheIndexCannotTakeKeepsTheDumpAndSaysWhy) {
  const struct {
    const char* name;
    // False when this machine cannot make such an index (the case is left out).
    std::function<bool(const fs::path& index)> make_index;
    // Room on the disk beyond the index's present end; none: no limit.
    std::optional<off_t> room;
    Database::OperationStatus expected;
    std::string cause;  // after the index's path
  } kCases[] = {
      {"a folder", [](const fs::path& index) { return fs::create_directory(index); },
       std::nullopt, Database::kIndexError, " is a folder"},
      {"a FIFO without a writer",
       [](const fs::path& index) { return mkfifo(index.c_str(), 0600) == 0; }, std::nullopt,
       Database::kIndexError, " is not a regular file"},
      {"a device",
       [](const fs::path& index) {
         return mknod(index.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;  // /dev/full's
       },
       std::nullopt, Database::kIndexError, " is not a regular file"},
      // The index is never written through a link.
      {"a link to a device",
       [](const fs::path& index) {
         fs::create_symlink("/dev/full", index);
         return true;
       },
       std::nullopt, Database::kIndexError,
       " cannot be opened: The name of the file cannot be resolved by the system. (1921)"},
      {"a symbolic link loop",
       [](const fs::path& index) {
         fs::create_symlink(index.filename(), index);
         return true;
       },
       std::nullopt, Database::kIndexError,
       " cannot be opened: The name of the file cannot be resolved by the system. (1921)"},
      {"a full disk", [](const fs::path&) { return true; }, 0, Database::kFileError,
       " cannot be written: The file size exceeds the limit allowed and cannot be saved. (223)"},
      {"a disk that fills during the write", [](const fs::path&) { return true; }, 10,
       Database::kFileError,
       " cannot be written: The file size exceeds the limit allowed and cannot be saved. (223)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_.path() / c.name;
    std::unique_ptr<Database> database = Database::OpenDatabase(ScopedTempDir::ToFilePath(folder));
    ASSERT_NE(database, nullptr);
    fs::path index = folder / "metadata";
    const bool disk_fills = c.room.has_value();
    UUID earlier;
    if (disk_fills) {
      std::unique_ptr<Database::ReportDraft> draft;
      ASSERT_EQ(database->BeginReport(&draft), Database::kOk);
      ASSERT_EQ(database->CommitReport(std::move(draft), &earlier), Database::kOk);
    }
    if (!c.make_index(index)) {
      fprintf(stderr, "left out (cannot be made here): %s\n", c.name);
      continue;
    }
    const fs::file_type index_type = fs::symlink_status(index).type();
    const std::string index_bytes = disk_fills ? ReadBytes(index) : "";

    ChildOutcome outcome = RunInBoundedChild([&] {
      std::unique_ptr<Database::ReportDraft> draft;
      if (database->BeginReport(&draft) != Database::kOk ||
          !draft->Writer()->Write("the dump", 8)) {
        return 100;
      }
      if (disk_fills && !LimitFileSize(static_cast<off_t>(index_bytes.size()) + *c.room)) {
        return 101;
      }
      UUID uuid;
      Database::OperationStatus commit = database->CommitReport(std::move(draft), &uuid);
      std::vector<Database::Report> pending;
      Database::OperationStatus listing = database->ListPendingReports(&pending);
      fprintf(stderr, "commit %d, listing %d, %zu listed\n", commit, listing, pending.size());
      return 0;
    });
    ASSERT_EQ(outcome.result, 0) << outcome.log;
    std::vector<fs::path> dumps;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / "reports")) {
      if (entry.path().stem() != earlier.ToText()) dumps.push_back(entry.path());
    }
    EXPECT_EQ(dumps.size(), 1u) << "the new dump is kept\n" << outcome.log;
    if (dumps.size() != 1) continue;
    EXPECT_EQ(ReadBytes(dumps[0]), "the dump");
    EXPECT_THAT(outcome.log, HasSubstr("] index not written (" + index.string() + c.cause +
                                       "); report " + dumps[0].stem().string() +
                                       " kept unrecorded at " + dumps[0].string() + "\n"));
    // The listing answers as before: it cannot read such an index, or lists
    // only what the index holds.
    EXPECT_THAT(outcome.log, HasSubstr("commit " + std::to_string(c.expected) +
                                       (disk_fills ? ", listing 0, 1 listed\n"
                                                   : ", listing 3, 0 listed\n")));
    if (!disk_fills) {
      EXPECT_THAT(outcome.log, HasSubstr("] index unusable: " + index.string() + c.cause + "\n"));
    }
    EXPECT_EQ(fs::symlink_status(index).type(), index_type) << "the index is left as it was";
    if (disk_fills) {
      EXPECT_EQ(ReadBytes(index), index_bytes) << "the old index is left whole";
    }
  }
}

// A sound index is read whole and only its rewrite fails.
TEST_F(CrashReportDatabaseTest, OperationsWhoseIndexCannotBeWrittenSaySoAndLeaveItWhole) {
  UUID taken = Commit("taken");
  UUID skipped = Commit("skipped");
  UUID deleted = Commit("deleted");
  UUID requested = Commit("requested");
  UUID uploading = Commit("uploading");
  std::unique_ptr<Database::UploadReport> upload;
  ASSERT_EQ(database_->TakeReportForUpload(uploading, &upload, false), Database::kOk);
  UUID dangling = Commit("dangling");
  fs::remove(dump(dangling.ToText()));
  UUID stray = WriteStrayDump("stray");
  const std::string index = ReadBytes(metadata());

  const struct {
    const char* name;
    std::function<int()> operation;
    int expected;
  } kCases[] = {
      {"TakeReportForUpload",
       [&] {
         std::unique_ptr<Database::UploadReport> out;
         Database::OperationStatus status = database_->TakeReportForUpload(taken, &out, false);
         return out == nullptr ? status : 100;  // 100: handed out all the same
       },
       Database::kFileError},
      {"MarkSkipped", [&] { return database_->MarkSkipped(skipped, 0); }, Database::kFileError},
      {"DeleteReport", [&] { return database_->DeleteReport(deleted); }, Database::kFileError},
      {"MarkUploadRequested", [&] { return database_->MarkUploadRequested(requested); },
       Database::kFileError},
      {"NoteUploadOutcome", [&] { return database_->NoteUploadOutcome(upload.get(), true, "s"); },
       Database::kFileError},
      // The stray dump's removal counts; the dangling records' (and the one
      // DeleteReport left without its dump) do not.
      {"PruneDatabase", [&] { return database_->PruneDatabase(0); }, 1},
  };
  for (const auto& c : kCases) {
    ChildOutcome outcome = RunWithFileWritesFailing(c.operation);
    EXPECT_EQ(outcome.result, c.expected) << c.name;
    EXPECT_THAT(outcome.log, HasSubstr("] failed to write index\n")) << c.name;
    EXPECT_EQ(ReadBytes(metadata()), index) << c.name << ": the old index is left whole";
  }
  EXPECT_FALSE(fs::exists(dump(stray.ToText())));
  EXPECT_EQ(database_->PruneDatabase(0), 2) << "the records the failed prune kept";
}

TEST_F(CrashReportDatabaseTest, AShorterIndexIsWrittenOverTheOldAndCutToLength) {
  // Takes in whatever the calls below log; the text itself is not checked.
  LogCapture quiet;
  WriteBytes(metadata(), TwoReportIndex());
  WriteBytes(dump(kFirst), "1");
  WriteBytes(dump(kSecond), "2");
  ASSERT_EQ(database_->DeleteReport(UuidFromText(kSecond)), Database::kOk);
  std::string table = std::string(kFirst) + ".dmp" + '\0' + '\0';
  // The index shrinks from 16 + 2 * 56 + 89 = 217 bytes to 16 + 56 + 42 = 114. Without the cut the
  // last 103 old bytes would remain behind the new table. The surviving record keeps its offsets 0
  // and 41 because its strings come first in both tables.
  EXPECT_EQ(ReadBytes(metadata()),
            HeaderBytes(1) + RecordBytes({kFirst, 0, 41, 1700000000, 0, 0, 0, 0x2}) + table);
}

}  // namespace
}  // namespace embercase
