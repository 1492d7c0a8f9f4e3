#include "embercase/client/crash_client_state.h"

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

}  // namespace embercase
