// How the real handler reads a registered host that makes reading it hard: a
// host whose main thread has ended while a worker runs on, a host that has
// made itself not dumpable (run as an ordinary user: root reads any process),
// and a host without /proc. Each host is libfaultwatch.so loaded in a fresh
// child; the reports are read back from the database really written.
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "tests/host/crash_reports.h"
#include "tests/host/host_faults.h"
#include "tests/host/host_process.h"
#include "tests/support/other_users.h"
#include "tests/support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The ordinary user the hosts run as when the test runs as root.
constexpr uid_t kOrdinaryUser = 65534;

// Makes this process an ordinary user's as `setpriv --reuid --regid
// --clear-groups` and an exec would (dumpable again). Nothing to do for a
// test that runs as an ordinary user already.
bool BecomeOrdinaryUser() { return geteuid() != 0 || test_support::BecomeUser(kOrdinaryUser); }

// Puts this process in a mount namespace of its own whose /proc is an empty
// folder, as a sandbox or chroot started without /proc is. False where this
// process may not.
bool HideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
}

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

int Dumpable() { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }

class CrashHostReadsTest : public testing::Test {
 protected:
  CrashHostReadsTest() {
    std::string pattern = (fs::temp_directory_path() / "crash_host_reads.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "appdata");
    // An ordinary user's host (and its handler) keeps its data here.
    chmod(root_.c_str(), 0755);
    if (geteuid() == 0) {
      EXPECT_EQ(chown((root_ / "appdata").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    }
    library_ = test_support::LibraryOtherUsersCanLoad(FAULTWATCH_LIBRARY_PATH, root_ / "lib");
    EXPECT_FALSE(library_.empty());
  }
  ~CrashHostReadsTest() override { fs::remove_all(root_); }

  fs::path database() const {
    return root_ / "appdata" / "Vantora" / "Game" / "Faultwatch" / "Embercase";
  }

  // Runs `body` in a fresh host with the library loaded; `setup` runs first
  // (false: the host prints "cannot set up" and ends).
  host::ChildResult RunHost(const std::function<bool()>& setup,
                            const std::function<void(const host::Library&)>& body) const {
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()}};
    options.timeout_seconds = 60;
    return host::RunInChild(
        [&] {
          if (!setup()) {
            Say("cannot set up");
            return 0;
          }
          host::Library lib(library_.c_str());
          body(lib);
          return 0;
        },
        options);
  }

  fs::path root_;
  // The library as an ordinary user's host loads it, with its handler beside.
  std::string library_;
};

// Registers and sets the annotation every report below must carry.
bool RegisterAnnotated(const host::Library& lib) {
  bool started = HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0");
  HOST_FUNCTION(lib, update_annotation)("stage", "loading");
  Say(std::string("started: ") + (started ? "1" : "0"));
  return started;
}

// A crash or a report without a crash on the calling thread; for the latter
// the host then says whether it is dumpable and ends at once (what the test
// harness left on an ended main thread's stack is no leak of the host's).
void CrashOrDump(const host::Library& lib, bool crash) {
  host::SayCrashingThread();
  if (crash) host::WriteThroughNull();
  HOST_FUNCTION(lib, send_simulated_crash_report)();
  Say("dumpable after the report: " + std::to_string(Dumpable()));
  _exit(0);
}

// What a report of a host whose memory the handler read must hold.
void ExpectCompleteReport(const host::ChildResult& result, const host::Reports& reports,
                          bool crash) {
  EXPECT_EQ(reports.count, 1) << reports.text << result.err;
  EXPECT_THAT(reports.text, HasSubstr(crash ? "Kind: crash\n" : "Kind: report without a crash\n"));
  EXPECT_THAT(reports.text, HasSubstr(crash ? "Exception code: 0xC0000005 (access violation)\n"
                                            : "Exception code: 0x0517A7ED (report without a crash)\n"));
  EXPECT_THAT(reports.text, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
  EXPECT_THAT(reports.text, HasSubstr("Simple annotations:\n  stage = loading\n"));
  EXPECT_THAT(reports.text, HasSubstr("rip="));
  EXPECT_THAT(reports.text, Not(HasSubstr("Note:")));
  if (crash) {
    EXPECT_FALSE(result.exited) << result.err;
    EXPECT_EQ(result.term_signal, SIGKILL) << result.err;
  } else {
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, 0);
  }
}

// The main thread registers, starts a worker and ends with pthread_exit; the
// process lives on in the worker, which then crashes or asks for a report.
TEST_F(CrashHostReadsTest, AWorkerOutlivingTheMainThreadIsServedAsAnyHost) {
  for (bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash" : "report without a crash");
    fs::remove_all(root_ / "appdata" / "Vantora");
    host::ChildResult result = RunHost([] { return true; }, [&](const host::Library& lib) {
      if (!RegisterAnnotated(lib)) return;
      static const host::Library* library = &lib;
      static bool worker_crashes = crash;
      static pthread_t main_thread = pthread_self();
      pthread_t worker;
      pthread_create(
          &worker, nullptr,
          [](void*) -> void* {
            pthread_join(main_thread, nullptr);  // the main thread has ended
            CrashOrDump(*library, worker_crashes);
            return nullptr;
          },
          nullptr);
      // As pthread_exit ends it, but without unwinding through the test's
      // frames, which this forked copy of the test still holds.
      syscall(SYS_exit, 0);
    });
    EXPECT_THAT(result.out, HasSubstr("started: 1\n")) << result.err;
    host::Reports reports = host::ReadReports(database());
    ExpectCompleteReport(result, reports, crash);
    if (!crash) {
      EXPECT_THAT(result.out, HasSubstr("dumpable after the report: 1\n"));
    }
  }
}

// A host that makes itself not dumpable, after registering or before, as
// anti-cheat code does, gets the same reports, and stays not dumpable.
TEST_F(CrashHostReadsTest, AHostThatIsNotDumpableGetsCompleteReports) {
  for (bool before_registering : {false, true}) {
    for (bool crash : {true, false}) {
      SCOPED_TRACE(std::string(before_registering ? "not dumpable before registering"
                                                  : "not dumpable after registering") +
                   (crash ? ", crash" : ", report without a crash"));
      fs::remove_all(root_ / "appdata" / "Vantora");
      host::ChildResult result = RunHost(BecomeOrdinaryUser, [&](const host::Library& lib) {
        if (before_registering) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (!RegisterAnnotated(lib)) return;
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        Say("dumpable after registering: " + std::to_string(Dumpable()));
        CrashOrDump(lib, crash);
      });
      if (result.out.find("cannot set up") != std::string::npos) {
        GTEST_SKIP() << "cannot run the host as uid " << kOrdinaryUser;
      }
      EXPECT_THAT(result.out, HasSubstr("started: 1\ndumpable after registering: 0\n"))
          << result.err;
      host::Reports reports = host::ReadReports(database());
      ExpectCompleteReport(result, reports, crash);
      if (!crash) {
        EXPECT_THAT(result.out, HasSubstr("dumpable after the report: 0\n"));
      }
      EXPECT_THAT(result.err, Not(HasSubstr("WARNING")));
    }
  }
}

// Without /proc the events still work: every crash and report gets its
// report, with what the handler could read. The handler needs /proc to find
// the annotations; it says so once at registration and in each report. A
// host that is not dumpable there cannot be read at all, and its report says
// why in one line.
TEST_F(CrashHostReadsTest, WithoutProcEveryReportIsWrittenAndSaysWhatItLacks) {
  const struct {
    const char* name;
    bool ordinary_user_not_dumpable;
    bool crash;
  } kCases[] = {
      {"crash", false, true},
      {"report without a crash", false, false},
      {"crash of a host that cannot be read", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "appdata" / "Vantora");
    host::ChildResult result = RunHost(
        [&] { return HideProc() && (!c.ordinary_user_not_dumpable || BecomeOrdinaryUser()); },
        [&](const host::Library& lib) {
          if (!RegisterAnnotated(lib)) return;
          if (c.ordinary_user_not_dumpable) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
          CrashOrDump(lib, c.crash);
        });
    if (result.out.find("cannot set up") != std::string::npos) {
      GTEST_SKIP() << "cannot hide /proc in a mount namespace of its own";
    }
    EXPECT_THAT(result.out, HasSubstr("started: 1\n")) << result.err;
    EXPECT_EQ(host::CountOccurrences(result.err, "its reports will hold neither"), 1) << result.err;
    host::Reports reports = host::ReadReports(database());
    EXPECT_EQ(reports.count, 1) << reports.text << result.err;
    EXPECT_THAT(reports.text,
                HasSubstr(c.crash ? "Kind: crash\n" : "Kind: report without a crash\n"));
    if (c.ordinary_user_not_dumpable) {
      EXPECT_THAT(reports.text, HasSubstr("cannot be read: Operation not permitted"));
      EXPECT_EQ(host::CountOccurrences(reports.text, "Note:"), 1) << reports.text;
    } else {
      EXPECT_THAT(reports.text, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
      EXPECT_THAT(reports.text, HasSubstr(c.crash ? "Exception code: 0xC0000005"
                                                  : "Exception code: 0x0517A7ED"));
      EXPECT_THAT(reports.text, HasSubstr("its memory map cannot be read (/proc/"));
    }
    if (c.crash) {
      EXPECT_EQ(result.term_signal, SIGKILL) << result.err;
    } else {
      EXPECT_THAT(result.out, HasSubstr("dumpable after the report: 1\n")) << result.err;
    }
  }
}

// The highest resident size, in kB, of the handler serving `database`; -1
// when it cannot be found.
long HandlerPeakKb(const fs::path& database) {
  pid_t handler = host::HandlerOf(database);
  if (handler < 0) return -1;
  std::optional<std::string> status =
      test_support::ReadProcFile("/proc/" + std::to_string(handler) + "/status");
  size_t at = status ? status->find("VmHWM:") : std::string::npos;
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 6));
}

// Memory ranges go from the host to the report in pieces: the handler's
// peak does not grow with their size (16 ranges of 4 MiB once took it to
// 200 MB), and every byte still reaches the report.
TEST_F(CrashHostReadsTest, LargeMemoryRangesKeepTheHandlerSmall) {
  constexpr int kRanges = 16;
  constexpr size_t kRangeSize = 4 << 20;
  const fs::path db = database();
  host::ChildResult result = RunHost([] { return true; }, [&](const host::Library& lib) {
    if (!RegisterAnnotated(lib)) return;
    static char* ranges[kRanges];
    for (int i = 0; i < kRanges; ++i) {
      ranges[i] = static_cast<char*>(malloc(kRangeSize));
      memset(ranges[i], 'a' + i, kRangeSize);
      HOST_FUNCTION(lib, add_memory_range)(ranges[i], kRangeSize);
    }
    HOST_FUNCTION(lib, send_simulated_crash_report)();
    Say("handler peak kB: " + std::to_string(HandlerPeakKb(db)));
  });
  size_t at = result.out.find("handler peak kB: ");
  ASSERT_NE(at, std::string::npos) << result.out << result.err;
  long peak_kb = std::stol(result.out.substr(at + 17));
  EXPECT_GT(peak_kb, 0);
  printf("the handler's peak: %ld kB\n", peak_kb);
  EXPECT_LT(peak_kb, 32 * 1024) << "the ranges hold " << kRanges * (kRangeSize >> 10) << " kB";
  host::Reports reports = host::ReadReports(database());
  ASSERT_EQ(reports.count, 1) << reports.text;
  EXPECT_EQ(host::CountOccurrences(reports.text, "4194304 bytes registered, 4194304 captured:"),
            kRanges);
  for (int i = 0; i < kRanges; ++i) {
    char first_bytes[64];
    snprintf(first_bytes, sizeof(first_bytes), "captured:\n    %02x %02x %02x", 'a' + i, 'a' + i,
             'a' + i);
    EXPECT_THAT(reports.text, HasSubstr(first_bytes));
  }
  EXPECT_THAT(reports.text, Not(HasSubstr("Note:")));
}

// A host that runs under a file-size limit hands it to its handler: a report
// that would pass it leaves out the ranges that do not fit, with a note for
// each, rather than ending the handler halfway.
TEST_F(CrashHostReadsTest, AFileSizeLimitCostsTheRangesThatDoNotFitNotTheReport) {
  constexpr size_t kRangeSize = 1 << 20;
  host::ChildResult result = RunHost(
      [] {
        rlimit limit = {};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        limit.rlim_cur = 512 << 10;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      [&](const host::Library& lib) {
        if (!RegisterAnnotated(lib)) return;
        static char* ranges[2];
        for (char*& range : ranges) {
          range = static_cast<char*>(malloc(kRangeSize));
          memset(range, 'r', kRangeSize);
          HOST_FUNCTION(lib, add_memory_range)(range, kRangeSize);
        }
        HOST_FUNCTION(lib, send_simulated_crash_report)();
        Say("reported");
      });
  EXPECT_THAT(result.out, HasSubstr("started: 1\nreported\n")) << result.err;
  host::Reports reports = host::ReadReports(database());
  ASSERT_EQ(reports.count, 1) << reports.text << result.err;
  EXPECT_THAT(reports.text, HasSubstr("Simple annotations:\n  stage = loading\n"));
  EXPECT_EQ(host::CountOccurrences(reports.text, "1048576 bytes could not be written"), 2)
      << reports.text;
}

}  // namespace
