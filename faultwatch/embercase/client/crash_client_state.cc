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

bool StateIsInherited() {
  DWORD owner = ClientState().owner_process.load(std::memory_order_acquire);
  return owner != 0 && owner != GetCurrentProcessId();
}

// Everything is stored before the owner, so a thread that sees this process
// as the owner sees the state as claimed.
void ClaimStateForThisProcess() {
  CrashClientState& state = ClientState();
  DWORD owner = state.owner_process.load(std::memory_order_acquire);
  if (owner == GetCurrentProcessId()) return;
  if (owner != 0) {
    // The parent's events stay open here but are never signalled from here.
    state.crash_event.store(INVALID_HANDLE_VALUE, std::memory_order_relaxed);
    state.wer_block.dump_request_event = WerClientBlock::kNoHandle;
    state.wer_block.dump_done_event = WerClientBlock::kNoHandle;
    // Left by the parent's threads, none of which runs here.
    state.start_state.store(kStartPending, std::memory_order_relaxed);
    state.starting_thread.store(0, std::memory_order_relaxed);
    state.crash_counter.store(0, std::memory_order_relaxed);
    state.handler_process_readers.store(0, std::memory_order_relaxed);
    state.wer_block.dumping_now = 0;
  }
  auto* dump_lock = new CRITICAL_SECTION;
  InitializeCriticalSectionAndSpinCount(dump_lock, 2000);
  CRITICAL_SECTION* inherited_lock = state.dump_lock.exchange(dump_lock, std::memory_order_acq_rel);
  state.owner_process.store(GetCurrentProcessId(), std::memory_order_release);
  // The copy a child inherited may be held by a thread of the parent, so it is
  // freed without DeleteCriticalSection; no thread here takes it any more,
  // since a dump looks at the lock only once it has seen this process as the
  // owner. (Null at a process's first claim.)
  delete inherited_lock;
}

StartState StartStateForCrashPath() {
  if (StateIsInherited()) return kInherited;
  CrashClientState& state = ClientState();
  auto start_state = static_cast<StartState>(state.start_state.load(std::memory_order_acquire));
  if (start_state == kStartPending &&
      state.starting_thread.load(std::memory_order_acquire) == GetCurrentThreadId()) {
    return kStartFailed;
  }
  return start_state;
}

// The readers' count and the handle are both sequentially consistent: a
// reader that loads a handle before AdoptHandlerProcess swaps it out has
// counted itself before that, so the swapper, which reads the count after
// the swap, sees it.
bool HandlerProcessEnded() {
  CrashClientState& state = ClientState();
  state.handler_process_readers.fetch_add(1, std::memory_order_seq_cst);
  HANDLE handler = state.handler_process.load(std::memory_order_seq_cst);
  DWORD exit_code = STILL_ACTIVE;
  bool ended =
      handler != nullptr && GetExitCodeProcess(handler, &exit_code) && exit_code != STILL_ACTIVE;
  state.handler_process_readers.fetch_sub(1, std::memory_order_seq_cst);
  return ended;
}

namespace {

// How long a replaced handle waits for the crash paths reading it. A reader
// holds it for one system call, so a reader still there after this is
// stopped for good (a crash path interrupted on its own thread, whose
// process is ending): the handle then stays open rather than be closed under
// it.
constexpr DWORD kReplacedHandleWaitMs = 1000;

void CloseOnceUnread(HANDLE replaced) {
  if (replaced == nullptr) return;
  std::atomic<int>& readers = ClientState().handler_process_readers;
  for (DWORD waited = 0; readers.load(std::memory_order_seq_cst) != 0; ++waited) {
    if (waited == kReplacedHandleWaitMs) return;
    Sleep(1);
  }
  if (!CloseHandle(replaced)) PLOG(WARNING) << "CloseHandle handler process";
}

}  // namespace

void AdoptHandlerProcess(DWORD process_id) {
  if (!AllowProcessMemoryAccess(process_id)) PLOG(ERROR) << "AllowProcessMemoryAccess";
  // A handler that is gone already has no handle to give; the exchange
  // that follows fails on its own.
  HANDLE handler = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (handler == nullptr) return;
  CloseOnceUnread(ClientState().handler_process.exchange(handler, std::memory_order_seq_cst));
}

}  // namespace embercase
