#include "embercase/client/crash_paths.h"

#include <signal.h>

#include "embercase/client/crash_client_state.h"
#include "embercase/util/file/capture_context.h"
#include "mini_selvane/base/crash_log.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace embercase {
namespace {

// The exit code with which a crashing process ends itself when the handler
// cannot take the crash.
constexpr UINT kSelfTerminationCode = 0xFFFF7001;
constexpr DWORD kHeapCorruption = 0xC0000374;
constexpr DWORD kFatalAppExit = 0x40000015;
// How long a crashing thread waits for the handler to write the report and
// end this process, and how often it looks whether the handler is still
// there meanwhile.
constexpr DWORD kHandlerResponseMs = 60000;
constexpr DWORD kHandlerCheckMs = 10;

// Written on a crashing thread: fixed lines, written without allocating.
constexpr mini_selvane::CrashLogLine kFailedToLaunch =
    CRASH_LOG_LINE(ERROR, "crash server failed to launch, self-terminating");
constexpr mini_selvane::CrashLogLine kDidNotRespond =
    CRASH_LOG_LINE(ERROR, "crash server did not respond, self-terminating");
constexpr mini_selvane::CrashLogLine kCannotSignal =
    CRASH_LOG_LINE(ERROR, "SetEvent crash event, self-terminating");

[[noreturn]] void EndThisProcess() {
  TerminateProcess(GetCurrentProcess(), kSelfTerminationCode);
  for (;;) Sleep(INFINITE);  // not reached: TerminateProcess of this process does not return
}

// The start state once it has left "pending": a start interrupted on this
// thread, or one whose handler is gone, counts as failed.
StartState SettledStartState() {
  for (;;) {
    StartState state = StartStateForCrashPath();
    if (state != kStartPending) return state;
    if (HandlerProcessEnded()) return kStartFailed;
    Sleep(1);
  }
}

// Sleeps until the handler ends this process, at most kHandlerResponseMs;
// returns early when the handler process is gone.
void WaitForHandler() {
  for (DWORD waited = 0; waited < kHandlerResponseMs; waited += kHandlerCheckMs) {
    if (HandlerProcessEnded()) return;
    Sleep(kHandlerCheckMs);
  }
}

}  // namespace

LONG UnhandledExceptionHandler(EXCEPTION_POINTERS* pointers) {
  StartState start_state = SettledStartState();
  // Crash paths inherited from the process this one was forked or cloned
  // from serve that process: its handler would take this crash for the
  // parent's.
  if (start_state == kInherited) return EXCEPTION_CONTINUE_SEARCH;
  if (start_state == kStartFailed) {
    mini_selvane::WriteCrashLogLine(kFailedToLaunch);
    EndThisProcess();
  }
  CrashClientState& state = ClientState();
  // The first crashing thread hands its exception over; later ones wait for
  // the end it brings.
  if (state.crash_counter.fetch_add(1, std::memory_order_acq_rel) > 0) Sleep(INFINITE);
  state.crash_exception_information.thread_id = GetCurrentThreadId();
  state.crash_exception_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  if (!SetEvent(state.crash_event.load(std::memory_order_acquire))) {
    // Nobody will come: waiting a minute would only delay the end.
    mini_selvane::WriteCrashLogLineWithError(kCannotSignal, GetLastError());
    EndThisProcess();
  }
  WaitForHandler();
  mini_selvane::WriteCrashLogLine(kDidNotRespond);
  EndThisProcess();
}

LONG OnHeapCorruption(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == kHeapCorruption) {
    UnhandledExceptionHandler(pointers);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbortSignal(int signal_number) {
  alignas(16) CONTEXT context;
  CaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kFatalAppExit;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, &context};
  UnhandledExceptionHandler(&pointers);
  // Back only in a process that inherited the crash paths: it ends by the
  // abort signal as it would without them.
  RaiseWithDefaultAction(signal_number);
}

}  // namespace embercase
