#include "embercase/client/crash_client_state.h"

#include "mini_selvane/base/logging.h"
#include "platform/process.h"

namespace embercase {

CrashClientState& ClientState() {
  // Never destroyed: the handler and crash paths may use it until the very end.
  static CrashClientState* const state = new CrashClientState();
  return *state;
}

// Plain reads of the packed block: a start or attach stores the events
// before it publishes the start state, which readers load first.
HANDLE DumpRequestEvent() {
  return reinterpret_cast<HANDLE>(ClientState().wer_block.dump_request_event);
}

HANDLE DumpDoneEvent() { return reinterpret_cast<HANDLE>(ClientState().wer_block.dump_done_event); }

StartState StartStateForCrashPath() {
  CrashClientState& state = ClientState();
  auto start_state = static_cast<StartState>(state.start_state.load(std::memory_order_acquire));
  if (start_state == kStartPending &&
      state.starting_thread.load(std::memory_order_acquire) == GetCurrentThreadId()) {
    return kStartFailed;
  }
  return start_state;
}

bool HandlerProcessEnded() {
  HANDLE handler = ClientState().handler_process.load(std::memory_order_acquire);
  DWORD exit_code = STILL_ACTIVE;
  return handler != nullptr && GetExitCodeProcess(handler, &exit_code) && exit_code != STILL_ACTIVE;
}

void AdoptHandlerProcess(DWORD process_id) {
  if (!AllowProcessMemoryAccess(process_id)) PLOG(ERROR) << "AllowProcessMemoryAccess";
  // A handler that is gone already has no handle to give; the exchange
  // that follows fails on its own.
  HANDLE handler = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (handler != nullptr) ClientState().handler_process.store(handler, std::memory_order_release);
}

}  // namespace embercase
