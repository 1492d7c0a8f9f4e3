// The error-reporting module's callback against a real "dead" host: a forked
// copy of this test process, paused, that holds the registration block at the
// same address as here and shares the two events; the test plays the handler.
#include "embercase/client/wer_module.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "embercase/client/module_crash_info.h"
#include "gtest/gtest.h"
#include "platform/events.h"
#include "platform/process.h"

// wer_module.h declares only ExceptionEvent, so the exported entry point is declared here. The
// table test goes through it and expects E_FAIL with ownership for a claimed crash, S_OK without
// ownership otherwise.
extern "C" HRESULT OutOfProcessExceptionEventCallback(
    PVOID context, const PWER_RUNTIME_EXCEPTION_INFORMATION information, BOOL* ownership_claimed,
    PWSTR event_name, LPDWORD size, LPDWORD signature_count);

namespace embercase {
namespace {

// The host's block and dump exception information; the child gets copies at
// the same addresses.
WerClientBlock host_block;
ExceptionHandoff host_handoff;

uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything.
int OpenDescriptors() {
  int count = 0;
  DIR* folder = opendir("/proc/self/fd");
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count;
}

// What becomes of the request event. Under kNotAsked it must stay unsignalled; under kAnswers a
// thread consumes the signal and replies; under kSilent nobody waits, so the signal is still there
// for the zero-timeout check after the call. That check consumes it, and the next case starts with
// the event clear.
enum class Handler { kNotAsked, kAnswers, kSilent };

struct Case {
  const char* name;
  std::function<void(WerClientBlock*, WER_RUNTIME_EXCEPTION_INFORMATION*, PVOID* registration)>
      setup;
  bool claimed;
  Handler handler;
  bool host_dump_ends = false;  // the host's own dump completes before the call
  // A completion of an earlier dump, whose waiter gave up, is still signalled.
  bool stale_completion = false;
};

class WerCallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both events reset themselves when a wait succeeds and start unsignalled, so one signal
    // satisfies exactly one wait.
    request_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(pipe(not_an_event_), 0);
  }
  void TearDown() override {
    CloseHandle(request_);
    CloseHandle(done_);
    close(not_an_event_[0]);
    close(not_an_event_[1]);
  }

  // The addresses are those of the globals, not of the returned local: the block takes effect only
  // once it is copied into host_block, and the fork keeps those addresses.
  WerClientBlock ConnectedBlock() const {
    WerClientBlock block;
    block.dump_request_event = AddressOf(request_);
    block.dump_done_event = AddressOf(done_);
    block.handoff_address = AddressOf(&host_handoff);
    block.exception_record_address = AddressOf(host_block.exception);
    block.context_record_address = AddressOf(host_block.context);
    return block;
  }

  HANDLE request_ = nullptr;
  HANDLE done_ = nullptr;
  int not_an_event_[2] = {-1, -1};
};

TEST_F(WerCallbackTest, ClaimsOnlyACrashTheHandlerReported) {
  const Case kCases[] = {
      {"claimed", [](auto*, auto*, auto*) {}, true, Handler::kAnswers},
      {"null registration", [](auto*, auto*, PVOID* registration) { *registration = nullptr; },
       false, Handler::kNotAsked},
      {"information too short for the fatal flag",
       [](auto*, WER_RUNTIME_EXCEPTION_INFORMATION* info, auto*) { info->dwSize = 1416; }, false,
       Handler::kNotAsked},
      {"not fatal",
       [](auto*, WER_RUNTIME_EXCEPTION_INFORMATION* info, auto*) { info->bIsFatal = FALSE; }, false,
       Handler::kNotAsked},
      {"block unreadable",
       [](auto*, auto*, PVOID* registration) { *registration = reinterpret_cast<PVOID>(16); },
       false, Handler::kNotAsked},
      {"version 2", [](WerClientBlock* block, auto*, auto*) { block->version = 2; }, false,
       Handler::kNotAsked},
      {"never connected",
       [](WerClientBlock* block, auto*, auto*) {
         block->dump_request_event = WerClientBlock::kNoHandle;
       },
       false, Handler::kNotAsked},
      {"done event not open in the host",
       [](WerClientBlock* block, auto*, auto*) { block->dump_done_event = 0x7FFF0000; }, false,
       Handler::kNotAsked},
      {"hand-off unwritable",
       [](WerClientBlock* block, auto*, auto*) { block->handoff_address = 16; }, false,
       Handler::kNotAsked},
      {"record unwritable",
       [](WerClientBlock* block, auto*, auto*) { block->exception_record_address = 16; }, false,
       Handler::kNotAsked},
      {"context unwritable",
       [](WerClientBlock* block, auto*, auto*) { block->context_record_address = 16; }, false,
       Handler::kNotAsked},
      {"host inside a dump that ends",
       [](WerClientBlock* block, auto*, auto*) { block->dumping_now = 1; }, true, Handler::kAnswers,
       /*host_dump_ends=*/true},
      {"host inside a dump that does not end within a second",
       [](WerClientBlock* block, auto*, auto*) { block->dumping_now = 1; }, false,
       Handler::kNotAsked},
      {"handler never completes", [](auto*, auto*, auto*) {}, false, Handler::kSilent},
      {"stale completion, handler answers this dump", [](auto*, auto*, auto*) {}, true,
       Handler::kAnswers, false, /*stale_completion=*/true},
      {"stale completion, handler never completes this dump", [](auto*, auto*, auto*) {}, false,
       Handler::kSilent, false, /*stale_completion=*/true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WerClientBlock block = ConnectedBlock();
    WER_RUNTIME_EXCEPTION_INFORMATION info = {};
    info.dwSize = sizeof(info);
    info.bIsFatal = TRUE;
    info.exceptionRecord.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
    info.exceptionRecord.ExceptionAddress = reinterpret_cast<PVOID>(0x401000);
    info.context.Rip = 0x401000;
    info.context.Rsp = 0x7FFE0000;
    PVOID registration = &host_block;
    c.setup(&block, &info, &registration);

    host_block = block;
    host_handoff = {};
    pid_t host = fork();
    if (host == 0) {
      for (;;) pause();
    }
    info.hProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(host));
    info.hThread = OpenThread(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(host));
    ASSERT_NE(info.hProcess, nullptr);
    ASSERT_NE(info.hThread, nullptr);
    if (c.host_dump_ends || c.stale_completion) SetEvent(done_);

    // What the host held when the handler was asked.
    ExceptionHandoff seen_handoff = {};
    EXCEPTION_RECORD seen_record = {};
    CONTEXT seen_context = {};
    std::thread handler;
    if (c.handler == Handler::kAnswers) {
      handler = std::thread([&] {
        if (WaitForSingleObject(request_, 5000) != WAIT_OBJECT_0) return;
        ReadProcessMemory(info.hProcess, &host_handoff, &seen_handoff, sizeof(seen_handoff),
                          nullptr);
        ReadProcessMemory(info.hProcess, host_block.exception, &seen_record, sizeof(seen_record),
                          nullptr);
        ReadProcessMemory(info.hProcess, host_block.context, &seen_context, sizeof(seen_context),
                          nullptr);
        SetEvent(done_);
      });
    }

    const int descriptors = OpenDescriptors();
    BOOL claimed = 7;
    WCHAR event_name[4] = {u'x', 0, 0, 0};
    DWORD size = 4;
    DWORD signature_count = 9;
    HRESULT result = OutOfProcessExceptionEventCallback(registration, &info, &claimed, event_name,
                                                        &size, &signature_count);
    if (handler.joinable()) handler.join();
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a duplicated event was left open";
    EXPECT_EQ(result, c.claimed ? E_FAIL : S_OK);
    EXPECT_EQ(claimed, c.claimed ? TRUE : FALSE);
    EXPECT_EQ(event_name[0], u'x');
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(signature_count, 9u);
    // Whether the handler was asked for the report.
    EXPECT_EQ(WaitForSingleObject(request_, 0) == WAIT_OBJECT_0, c.handler == Handler::kSilent);

    int status = 0;
    if (c.claimed) {
      ASSERT_EQ(waitpid(host, &status, 0), host);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host is ended";
      EXPECT_EQ(seen_handoff.exception_pointers, AddressOf(&host_block) + 29);
      EXPECT_EQ(seen_handoff.thread_id, static_cast<uint32_t>(host));
      EXPECT_EQ(memcmp(&seen_record, &info.exceptionRecord, sizeof(seen_record)), 0);
      EXPECT_EQ(memcmp(&seen_context, &info.context, sizeof(seen_context)), 0);
    } else {
      EXPECT_EQ(waitpid(host, &status, WNOHANG), 0) << "an unclaimed host is left as it was";
      kill(host, SIGKILL);
      waitpid(host, &status, 0);
    }
    ResetEvent(done_);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
}

// Calls ExceptionEvent directly with a request handle that can be duplicated but not signalled, so
// the failure comes at SetEvent, after the writes. The host must still be running and the crash
// unclaimed.
TEST_F(WerCallbackTest, ARequestThatCannotBeSignalledIsNotClaimed) {
  WerClientBlock block = ConnectedBlock();
  block.dump_request_event = AddressOf(HandleFromFd(not_an_event_[1]));
  host_block = block;
  pid_t host = fork();
  if (host == 0) {
    for (;;) pause();
  }
  WER_RUNTIME_EXCEPTION_INFORMATION info = {};
  info.dwSize = sizeof(info);
  info.bIsFatal = TRUE;
  info.hProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(host));
  info.hThread = OpenThread(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(host));
  EXPECT_FALSE(ExceptionEvent(&host_block, &info));
  int status = 0;
  EXPECT_EQ(waitpid(host, &status, WNOHANG), 0);
  // The hand-off was written before the signal failed.
  ExceptionHandoff written = {};
  // Read from the host, where the module wrote it. The thread id is this child's own, so a value
  // left from an earlier host could not match.
  ReadProcessMemory(info.hProcess, &host_handoff, &written, sizeof(written), nullptr);
  EXPECT_EQ(written.thread_id, static_cast<uint32_t>(host));
  kill(host, SIGKILL);
  waitpid(host, &status, 0);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

}  // namespace
}  // namespace embercase
