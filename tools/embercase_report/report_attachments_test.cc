/*
 * Checks, by storing real reports through StoreReport, that an attachment is either copied whole
 * or skipped with one logged reason. Each store runs in a child process, so a case can drop
 * privileges, cap file sizes or hang without disturbing the test process. The parent then judges
 * only the child's wait status, its log and the files left on disk. One test walks through the
 * ways a single file can fail, the other through the numbering of files that share a name.
 */
#include "tools/embercase_report/report_attachments.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/test_support.h"
#include "tools/embercase_report/report_store.h"

namespace embercase_report {
namespace {

namespace fs = std::filesystem;
using embercase::CrashReportDatabase;
using testing::HasSubstr;
using test_support::ReadBytes;
using test_support::WriteBytes;

constexpr uid_t kNobody = 65534;

// The files in the attachments folder of each report of the database at
// `folder`, by name, with their bytes.
std::map<std::string, std::string> AttachedFiles(const fs::path& folder) {
  // The key is the bare file name, so equal names in two reports would overwrite one another; each
  // database in these tests holds a single report.
  std::map<std::string, std::string> files;
  // Iterating over a folder that does not exist would throw, and a report without attachments may
  // leave none.
  if (!fs::exists(folder / "attachments")) return files;
  for (const fs::directory_entry& report : fs::directory_iterator(folder / "attachments")) {
    for (const fs::directory_entry& file : fs::directory_iterator(report.path())) {
      files[file.path().filename().string()] = ReadBytes(file.path());
    }
  }
  return files;
}

struct Stored {
  int status = -1;  // the child's wait status
  std::string log;
};

// Stores one report with `attachments` into a new database at `folder`, in
// a child process that has 20 seconds, after `prepare` ran in it.
Stored StoreInChild(const fs::path& folder, const std::vector<std::string>& attachments,
                    const std::function<bool()>& prepare) {
  // The log lies beside the database folder ("db0" gives "db0.log"), not inside it.
  fs::path log = folder.string() + ".log";
  Stored stored;
  stored.status = test_support::RunInChildLoggingTo(log, [&] {
    // SIGALRM ends the child by default, so a copy that blocks or never ends shows up as a death
    // by signal instead of hanging the test.
    alarm(20);
    // Runs before the database is opened, so the database is made by the user the child has become
    // and under its limits. The exit codes 100, 101 and 102 tell which step failed.
    if (!prepare()) return 100;
    std::unique_ptr<CrashReportDatabase> database =
        CrashReportDatabase::OpenDatabase(test_support::ScopedTempDir::ToFilePath(folder));
    if (database == nullptr) return 101;
    CrashReport report;
    report.process_id = 7;
    return StoreReport(*database, report, attachments).ok() ? 0 : 102;
  });
  stored.log = ReadBytes(log);
  return stored;
}

// Overlapping matches count too, because the search resumes one character on: "aa" is found twice
// in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The order matters: dropping the groups and changing the group id need root's rights, which
// setuid gives up for good.
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// With the limit of 100000 used below, the 40-byte dump fits, while the 200000-byte attachment
// fails in its second piece, after 65536 bytes are already written. That leaves a partial copy for
// the code under test to remove.
bool LimitFileSize(off_t size) {
  // The signal's default action would kill the child before the write could return an error.
  signal(SIGXFSZ, SIG_IGN);  // the write fails (EFBIG) as on a full disk
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  // Only the soft limit changes; the hard limit is passed back as it was read.
  limit.rlim_cur = static_cast<rlim_t>(size);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

class ReportAttachmentsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Another user must reach the files and make a database here.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directory(work());
    // Set separately from the creation, because the umask can strip bits from a new folder's mode.
    fs::permissions(work(), fs::perms::all);
  }
  fs::path work() const { return dir_.path() / "work"; }

  test_support::ScopedTempDir dir_;
};

TEST_F(ReportAttachmentsTest, AFileIsCopiedWholeOrSkippedWithItsReason) {
  const fs::path file = work() / "notes.txt";
  // Three full pieces of 65536 bytes and a last one of 3392.
  const std::string bytes(200000, 'n');  // more than one piece
  const struct {
    const char* name;
    std::function<void()> make;  // makes `file`
    std::function<bool()> in_child;  // runs in the storing child first
    const char* reason;  // null: copied
  } kCases[] = {
      {"a regular file", [&] { WriteBytes(file, bytes); }, [] { return true; }, nullptr},
      {"missing", [] {}, [] { return true; }, "missing"},
      {"a folder", [&] { fs::create_directory(file); }, [] { return true; },
       "not a regular file"},
      {"a device that never ends", [&] { fs::create_symlink("/dev/zero", file); },
       [] { return true; }, "not a regular file"},
      {"a socket",
       [&] {
         // bind() creates the socket's entry in the file system, and closing the descriptor leaves
         // that entry for the child to find.
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         // Copying at most one byte less than the array keeps the terminating NUL of the zeroed
         // address.
         file.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         close(fd);
       },
       [] { return true; }, "not a regular file"},
      {"a symbolic link loop", [&] { fs::create_symlink(file.filename(), file); },
       [] { return true; },
       "unreadable: The name of the file cannot be resolved by the system. (1921)"},
      // Root reads every file: the copy runs as another user then.
      {"unreadable",
       [&] {
         WriteBytes(file, bytes);
         // Without permission bits even the owner is refused, so only root has to switch users.
         fs::permissions(file, fs::perms::none);
       },
       [] { return geteuid() != 0 || BecomeNobody(); }, "unreadable: Access is denied. (5)"},
      {"a database disk that fills during the copy", [&] { WriteBytes(file, bytes); },
       [] { return LimitFileSize(100000); },
       "its copy cannot be written: The file size exceeds the limit allowed and cannot be "
       "saved. (223)"},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a folder, a socket or a link here; a link is removed itself,
    // not its target.
    fs::remove_all(file);
    c.make();
    // A new database for each case, so attachments of an earlier case cannot be mistaken for this
    // one's.
    fs::path database = work() / ("db" + std::to_string(index++));
    Stored stored = StoreInChild(database, {file.string()}, c.in_child);
    // Status 0 is expected for skipped files too: a skipped attachment does not make StoreReport
    // fail.
    ASSERT_TRUE(WIFEXITED(stored.status) && WEXITSTATUS(stored.status) == 0)
        << stored.status << "\n" << stored.log;
    std::map<std::string, std::string> attached = AttachedFiles(database);
    if (c.reason == nullptr) {
      EXPECT_EQ(attached, (std::map<std::string, std::string>{{"notes.txt", bytes}}));
      EXPECT_THAT(stored.log, testing::Not(HasSubstr("skipped")));
    } else {
      EXPECT_TRUE(attached.empty()) << "nothing, nor a copy cut short, is attached";
      // The text runs from the end of the log prefix to the newline, so the count of 1 shows both
      // that the reason is complete and that it was logged once.
      EXPECT_EQ(CountOf(stored.log, "] attachment " + file.string() + " skipped: " +
                                           c.reason + "\n"),
                1)
          << stored.log;
    }
    EXPECT_EQ(fs::directory_iterator(database / "reports")->path().extension(), ".dmp")
        << "the report is written all the same";
  }
}

// The names cover an ordinary extension, a leading dot that does not start an extension, and no
// dot at all. Each file's content is its source path, which shows which source received which
// number.
TEST_F(ReportAttachmentsTest, FilesOfOneNameAreNumberedInTheirOrder) {
  std::vector<std::string> paths;
  for (const char* folder : {"a", "b", "c"}) {
    for (const char* name : {"log.txt", ".profile", "core"}) {
      fs::create_directories(work() / folder);
      WriteBytes(work() / folder / name, std::string(folder) + "/" + name);
      paths.push_back((work() / folder / name).string());
    }
  }
  Stored stored = StoreInChild(work() / "db", paths, [] { return true; });
  ASSERT_EQ(stored.status, 0) << stored.log;
  EXPECT_EQ(AttachedFiles(work() / "db"),
            (std::map<std::string, std::string>{
                {"log.txt", "a/log.txt"}, {"log (2).txt", "b/log.txt"},
                {"log (3).txt", "c/log.txt"}, {".profile", "a/.profile"},
                {".profile (2)", "b/.profile"}, {".profile (3)", "c/.profile"},
                {"core", "a/core"}, {"core (2)", "b/core"}, {"core (3)", "c/core"}}));
}

}  // namespace
}  // namespace embercase_report
