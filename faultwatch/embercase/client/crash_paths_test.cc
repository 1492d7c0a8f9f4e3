// The crash paths in a forked child each (their state is per process): how a
// crash ends when no handler can take it, and a heap corruption handed to
// the real handler ahead of a handler that would swallow it.
#include "embercase/client/crash_paths.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "embercase/client/crash_client_state.h"
#include "embercase/client/crash_report_database.h"
#include "embercase/client/embercase_client_win.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/events.h"
#include "platform/process.h"
#include "test_support/test_support.h"

namespace embercase {
namespace {

namespace fs = std::filesystem;
using test_support::ReadBytes;
using test_support::ScopedTempDir;
using testing::HasSubstr;

// What a child leaves behind: the raw wait status, to be decoded with WIFEXITED and its relatives,
// the log text, and the wall time from before the fork until the child was waited for.
struct Ending {
  int status = 0;
  std::string log;
  std::chrono::milliseconds took{0};
};

// Runs `body` in a forked child with the library's log on a file.
Ending RunInChild(const fs::path& folder, const std::function<void()>& body) {
  fs::path log = folder / "log";
  auto start = std::chrono::steady_clock::now();
  Ending ending;
  // A body that comes back yields 0, so a crash path that returned instead of ending the process
  // cannot pass for the exit code 1 or 7 that the crash tests expect.
  ending.status = test_support::RunInChildLoggingTo(log, [&] {
    body();
    return 0;
  });
  ending.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ending.log = ReadBytes(log);
  return ending;
}

// A process that has ended, for a handler that is gone.
HANDLE EndedProcess() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  // The handle is opened before waitpid: until the child is reaped its process id cannot be
  // reused, so the handle cannot end up on some other process.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  // Once this returns the child has certainly ended, so HandlerProcessEnded cannot find it still
  // active.
  waitpid(child, nullptr, 0);
  return process;
}

// Calls the exception filter directly with a made-up access violation, so no real fault is needed.
// The zeroed context is enough because no handler reads it in the tests that use this. The call
// ends the process or sleeps for good.
void Crash() {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  UnhandledExceptionHandler(&pointers);
}

// Each case leaves the crash path by a different condition. The first three never get past
// SettledStartState, the fourth fails in SetEvent because crash_event still holds
// INVALID_HANDLE_VALUE, and the fifth gets as far as WaitForHandler.
TEST(CrashPathTest, ACrashNobodyCanTakeEndsTheProcessAtOnce) {
  ScopedTempDir temp;
  const struct {
    const char* name;
    std::function<void(CrashClientState&)> arrange;
    const char* line;
  } kCases[] = {
      {"failed start", [](CrashClientState& state) { state.start_state = kStartFailed; },
       "] crash server failed to launch, self-terminating\n"},
      {"crash on the starting thread",
       [](CrashClientState& state) { state.starting_thread = GetCurrentThreadId(); },
       "] crash server failed to launch, self-terminating\n"},
      {"handler gone during the start",
       [](CrashClientState& state) { state.handler_process = EndedProcess(); },
       "] crash server failed to launch, self-terminating\n"},
      {"crash event cannot be signalled",
       [](CrashClientState& state) { state.start_state = kServing; },
       "] SetEvent crash event, self-terminating: The handle is invalid. (6)\n"},
      {"handler gone after the start",
       [](CrashClientState& state) {
         // With a serving state and a real event SetEvent succeeds, so only the ended handler
         // process can cut the 60000 ms wait short.
         state.start_state = kServing;
         state.crash_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
         state.handler_process = EndedProcess();
       },
       "] crash server did not respond, self-terminating\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ending ending = RunInChild(temp.path(), [&] {
      // Arranged inside the child, so each case starts from an untouched ClientState and leaves
      // nothing behind for the next.
      c.arrange(ClientState());
      Crash();
    });
    ASSERT_TRUE(WIFEXITED(ending.status));
    EXPECT_EQ(WEXITSTATUS(ending.status), 1) << "0xFFFF7001's low byte";
    EXPECT_THAT(ending.log, HasSubstr(c.line));
    // MatchesRegex has to match the whole log, so the prefix must stand at its very beginning with
    // nothing logged before it.
    EXPECT_THAT(ending.log, testing::MatchesRegex(R"(\[[0-9]+:[0-9]+:[0-9]{8},[0-9]{6}\.[0-9]{3}:)"
                                                  R"(ERROR crash_paths\.cc:[0-9]+\] .*)"));
    // Ten seconds leaves room for a slow machine yet stays far below the 60 seconds of
    // kHandlerResponseMs, so a run through the full wait fails here.
    EXPECT_LT(ending.took, std::chrono::seconds(10)) << "it waited for nothing";
  }
}

// The counter preset to 1 makes fetch_add return 1 in the crashing thread, which sends it into the
// endless sleep before it touches the exception information or the event.
TEST(CrashPathTest, ALaterCrashingThreadSleepsForGood) {
  ScopedTempDir temp;
  Ending ending = RunInChild(temp.path(), [] {
    ClientState().start_state = kServing;
    ClientState().crash_counter = 1;  // another thread hands its crash over
    // Detached because the thread never returns; joining it would hang the child.
    std::thread([] { Crash(); }).detach();
    // Gives the thread time to reach its sleep. Had it gone on instead, SetEvent on the unset
    // crash event would have failed, written a log line and ended the child with 1 rather than 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(7);  // still here: the second crash neither ended nor signalled anything
  });
  ASSERT_TRUE(WIFEXITED(ending.status));
  EXPECT_EQ(WEXITSTATUS(ending.status), 7);
  EXPECT_EQ(ending.log, "");
}

// The start state is set to serving, so the event values alone are left to show that there is no
// connection. Registering a module and dumping without a crash must each notice it.
TEST(CrashPathTest, NullOrInvalidDumpEventsMeanNotConnected) {
  ScopedTempDir temp;
  const struct {
    const char* name;
    uint64_t request;
    // All bits set is INVALID_HANDLE_VALUE, the other value besides null that stands for no event.
    uint64_t done;
  } kCases[] = {{"both null", 0, 0},
                {"one null", 0, ~uint64_t{0}},
                {"never connected", ~uint64_t{0}, ~uint64_t{0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ending ending = RunInChild(temp.path(), [&] {
      ClientState().start_state = kServing;
      ClientState().wer_block.dump_request_event = c.request;
      ClientState().wer_block.dump_done_event = c.done;
      EmbercaseClient client;
      bool registered = client.RegisterWerModule(u"/some/module.so");
      CONTEXT context = {};
      EmbercaseClient::DumpWithoutCrash(context);
      _exit(registered ? 1 : 0);
    });
    ASSERT_TRUE(WIFEXITED(ending.status));
    EXPECT_EQ(WEXITSTATUS(ending.status), 0) << "registered with null events";
    // Two lines, one from RegisterWerModule and one from DumpWithoutCrash; a third would mean that
    // one of them went on after refusing.
    EXPECT_EQ(std::count(ending.log.begin(), ending.log.end(), '\n'), 2) << ending.log;
    EXPECT_THAT(ending.log, testing::ContainsRegex("ERROR embercase_client_win\\.cc:[0-9]+\\] not "
                                                   "connected\n.*ERROR embercase_client_win\\.cc:"
                                                   "[0-9]+\\] not connected\n"));
  }
}

// Takes every exception and goes on: code that would handle the exception
// itself.
LONG SwallowEverything(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_EXECUTION; }

// The exception code of the one report in `database`, read from its dump
// file: the record follows the exception section's tag 2 and length 152.
DWORD OnlyReportCode(const fs::path& database, size_t* count) {
  // When the database cannot be opened or listed, `count` is left untouched, so the caller has to
  // set it beforehand.
  std::unique_ptr<CrashReportDatabase> opened =
      CrashReportDatabase::OpenExistingDatabase(ScopedTempDir::ToFilePath(database));
  std::vector<CrashReportDatabase::Report> pending;
  if (opened == nullptr || opened->ListPendingReports(&pending) != CrashReportDatabase::kOk) {
    return 0;
  }
  *count = pending.size();
  if (pending.empty()) return 0;
  std::string dump = ReadBytes(mini_selvane::WideToUtf8(pending[0].dump_path.value()));
  // Two little-endian 32-bit numbers, 2 and 152. The cast is needed because 152 does not fit a
  // signed char and would be a narrowing error inside the braces.
  const char kSection[] = {2, 0, 0, 0, static_cast<char>(152), 0, 0, 0};
  size_t at = dump.find(std::string(kSection, sizeof(kSection)));
  // Stays 0 when the section is not found, which cannot equal the code the test expects.
  DWORD code = 0;
  if (at != std::string::npos) std::memcpy(&code, dump.data() + at + sizeof(kSection), 4);
  return code;
}

TEST(CrashPathTest, HeapCorruptionReachesTheHandlerFirstAndOtherExceptionsPassUntouched) {
  ScopedTempDir temp;
  fs::path database = temp.path() / "database";
  // The handler is found relative to the test binary: from out/bin/some_test this gives
  // out/lib/embercase_handler.exe.
  fs::path handler = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
                     "embercase_handler.exe";
  Ending ending = RunInChild(temp.path(), [&] {
    EmbercaseClient client;
    if (!client.StartHandler(ScopedTempDir::ToFilePath(handler),
                             ScopedTempDir::ToFilePath(database), FilePath(), "", {}, {}, true,
                             false, {})) {
      _exit(2);
    }
    // A first argument of 0 puts this handler at the end of the list, so the one StartHandler
    // installed is asked before it.
    AddVectoredExceptionHandler(0, &SwallowEverything);
    // Not the heap corruption code, so OnHeapCorruption lets the search continue and
    // SwallowEverything resumes execution at the next line.
    RaiseException(0xE0000001, 0, 0, nullptr);
    fprintf(stderr, "passed on\n");
    fflush(stderr);
    RaiseException(0xC0000374, 0, 0, nullptr);
    _exit(3);  // not reached: the handler ends this process
  });
  EXPECT_THAT(ending.log, HasSubstr("passed on\n"));
  ASSERT_TRUE(WIFSIGNALED(ending.status)) << ending.log;
  // SIGKILL shows that the handler ended the child; had the crash path given up by itself, the
  // child would have exited with 1.
  EXPECT_EQ(WTERMSIG(ending.status), SIGKILL);
  size_t count = 0;
  EXPECT_EQ(OnlyReportCode(database, &count), 0xC0000374u);
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace embercase
