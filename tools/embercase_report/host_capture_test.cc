// The handler's view of a host: a child process lays the crash library's own
// structures out in its memory, and the capture reads them from outside.
#include "tools/embercase_report/host_capture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "embercase/client/annotation_chain.h"
#include "embercase/client/annotation_dictionary.h"
#include "embercase/client/crash_report_database.h"
#include "embercase/client/module_crash_info.h"
#include "embercase/util/file/capture_context.h"
#include "gtest/gtest.h"
#include "test_support/test_support.h"
#include "tools/embercase_report/report_store.h"

namespace embercase_report {
namespace {

using embercase::ModuleCrashInfo;

// These are globals so that fork() leaves them at the same addresses in parent and child: the
// tests pass their own &handoff as an address in the child. The child fills them after the fork,
// and its writes do not show in the parent.
embercase::StringAnnotation<64> note_annotation("note");
embercase::StringAnnotation<64> second_annotation("second");
embercase::AnnotationDictionary dictionary;
embercase::MemoryRangeBag ranges;
char captured_bytes[8] = {'r', 'a', 'n', 'g', 'e', '!', '!', '!'};

EXCEPTION_RECORD record;
alignas(16) CONTEXT context;
EXCEPTION_POINTERS pointers = {&record, &context};
embercase::ExceptionHandoff handoff;

// Lays everything out as the library would, then waits to be read.
[[noreturn]] void BeHost(int ready_fd) {
  // Seven characters without a NUL: the length comes from SetSize, not from a terminator.
  std::memcpy(note_annotation.buffer(), "written", 7);
  note_annotation.SetSize(7);
  // An annotation of size zero is still listed; the first test expects it with an empty value.
  second_annotation.SetSize(0);
  std::strcpy(dictionary.entries[0].key, "level");
  std::strcpy(dictionary.entries[0].value, "3");
  // Slot 1 stays empty, so the capture has to step over it to reach this entry.
  std::strcpy(dictionary.entries[2].key, "gpu");
  std::strcpy(dictionary.entries[2].value, "none");
  ranges.Insert(reinterpret_cast<uint64_t>(captured_bytes), sizeof(captured_bytes));
  ranges.Insert(0x10, 64);  // unreadable: noted, kept as registered
  ModuleCrashInfo* info = ModuleCrashInfo::GetModuleCrashInfo();
  info->simple_annotations = reinterpret_cast<uint64_t>(&dictionary);
  info->extra_memory_ranges = reinterpret_cast<uint64_t>(&ranges);

  // Must come before ExceptionAddress is taken from context.Rip, as the first test expects the two
  // to be equal.
  embercase::CaptureContext(&context);
  record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  handoff.exception_pointers = reinterpret_cast<uint64_t>(&pointers);
  handoff.thread_id = 777;
  char ready = 1;
  // Sent only after the last structure is filled, since the parent starts reading on this byte.
  // Leaving through _exit skips the exit handlers the child inherited from the test program.
  if (write(ready_fd, &ready, 1) != 1) _exit(1);
  pause();
  _exit(0);
}

class HostCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    host_ = fork();
    // BeHost never returns, so the child cannot go on into the test body.
    if (host_ == 0) BeHost(fds[1]);
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // and fail the assertion instead of blocking forever.
    close(fds[1]);
    char ready = 0;
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    close(fds[0]);
  }
  void TearDown() override {
    // The child sits in pause() until this signal; waitpid then reaps it so that no zombie is
    // left.
    kill(host_, SIGKILL);
    waitpid(host_, nullptr, 0);
  }

  pid_t host_ = -1;
};

// The report as the handler stores it (its ranges copied from the host as it
// is written), read back from the dump file.
CrashReport StoredAndReadBack(const CrashReport& captured, const HostMemory& host) {
  test_support::ScopedTempDir dir;
  std::unique_ptr<embercase::CrashReportDatabase> database =
      embercase::CrashReportDatabase::OpenDatabase(dir.file_path());
  // The bytes of the ranges are copied during this call, so the host must still be alive here.
  absl::StatusOr<embercase::UUID> uuid = StoreReport(*database, captured, {}, &host);
  EXPECT_TRUE(uuid.ok()) << uuid.status();
  std::vector<embercase::CrashReportDatabase::Report> pending;
  database->ListPendingReports(&pending);
  // Returning an empty report keeps pending[0] from being read out of bounds; the ASSERT macros
  // cannot be used in a function that returns a value.
  if (pending.size() != 1) {
    ADD_FAILURE() << pending.size() << " reports stored";
    return CrashReport();
  }
  absl::StatusOr<CrashReport> loaded = LoadReport(pending[0].dump_path);
  EXPECT_TRUE(loaded.ok()) << loaded.status();
  return loaded.ok() ? *loaded : CrashReport();
}

TEST_F(HostCaptureTest, ReadsTheExceptionAndEveryAnnotationFromOutside) {
  HostMemory host(host_);
  absl::StatusOr<uint64_t> info = FindModuleCrashInfo(host);
  ASSERT_TRUE(info.ok()) << info.status();
  // The forked child keeps the parent's load addresses, so the address worked out from the ELF
  // file and the memory map must equal the parent's own.
  EXPECT_EQ(*info, reinterpret_cast<uint64_t>(ModuleCrashInfo::GetModuleCrashInfo()));

  CrashReport report = StoredAndReadBack(
      CaptureHostReport(host, reinterpret_cast<uint64_t>(&handoff), ReportKind::kCrash,
                        {{"prod", "Tarnwick"}}),
      host);
  EXPECT_EQ(report.process_id, static_cast<uint32_t>(host_));
  EXPECT_EQ(report.thread_id, 777u);
  ASSERT_TRUE(report.has_exception);
  // This process never captured a context: what the report holds is the
  // child's.
  EXPECT_EQ(report.exception.ExceptionCode, EXCEPTION_INT_DIVIDE_BY_ZERO);
  EXPECT_NE(report.context.Rip, 0u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(report.exception.ExceptionAddress), report.context.Rip);
  EXPECT_EQ(report.context.ContextFlags, 0x0010000Fu);
  EXPECT_EQ(report.annotations, (std::vector<KeyValue>{{"prod", "Tarnwick"}}));
  // Slots 0 and 2 come out in slot order, with no pair for the unused slot between them.
  EXPECT_EQ(report.simple_annotations, (std::vector<KeyValue>{{"level", "3"}, {"gpu", "none"}}));
  // The list runs from the latest addition.
  ASSERT_EQ(report.string_annotations.size(), 2u);
  EXPECT_EQ(report.string_annotations[0].name, "second");
  EXPECT_EQ(report.string_annotations[0].value, "");
  EXPECT_EQ(report.string_annotations[1].name, "note");
  EXPECT_EQ(report.string_annotations[1].value, "written");
  EXPECT_EQ(report.string_annotations[1].type, 1);
  ASSERT_EQ(report.memory_ranges.size(), 2u);
  EXPECT_EQ(report.memory_ranges[0].bytes, "range!!!");
  EXPECT_EQ(report.memory_ranges[1].registered_size, 64u);
  EXPECT_EQ(report.memory_ranges[1].bytes, "");
  // Comparing the whole vector also proves that no other part of the capture left a note.
  EXPECT_EQ(report.notes, (std::vector<std::string>{"memory range 0x10: 0 of 64 bytes captured"}));
}

TEST_F(HostCaptureTest, NotesWhatCannotBeRead) {
  HostMemory host(host_);
  // Nothing is mapped at 0x10, so the read fails for that address alone and not for the process.
  // The capture therefore goes on to the annotations.
  CrashReport report = CaptureHostReport(host, 0x10, ReportKind::kDumpWithoutCrash, {});
  EXPECT_FALSE(report.has_exception);
  ASSERT_FALSE(report.notes.empty());
  EXPECT_EQ(report.notes[0], "exception hand-off at 0x10 unreadable");
  // The annotations are still there.
  EXPECT_EQ(report.simple_annotations.size(), 2u);

  // A process without the crash library.
  pid_t plain = fork();
  // The exec replaces the copied test image, and with it the record that the fork inherited.
  if (plain == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(1);
  }
  // Gives the exec time to happen: until then the child still maps the test program, and its
  // record would be found.
  usleep(100 * 1000);
  EXPECT_EQ(FindModuleCrashInfo(HostMemory(plain)).status().code(), absl::StatusCode::kNotFound);
  kill(plain, SIGKILL);
  waitpid(plain, nullptr, 0);
}

}  // namespace
}  // namespace embercase_report
