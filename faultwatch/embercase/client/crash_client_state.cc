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

namespace {

// Set while what the state holds is another process's for certain: by the
// fork handler in a child, and by a claim while it replaces another process's
// state; cleared by the claim. Not part of the state, which the fork handler
// must not be the first to make.
std::atomic<bool> foreign_state{false};

}  // namespace

void NoteForkInChild() { foreign_state.store(true, std::memory_order_relaxed); }

// The mark first: a claim clears it only after it has stored the owner.
bool StateIsInherited() {
  bool foreign = foreign_state.load(std::memory_order_acquire);
  CrashClientState& state = ClientState();
  ProcessInstance owner;
  owner.process_id = state.owner_process.load(std::memory_order_acquire);
  if (owner.process_id == 0) return false;
  if (foreign) return true;
  owner.mark = state.owner_mark.load(std::memory_order_relaxed);
  owner.mark_value = state.owner_mark_value.load(std::memory_order_relaxed);
  return !IsCurrentProcess(owner);
}

// Everything is stored before the owner's id, and the mark cleared after it,
// so a thread that sees this process as the owner sees the state as claimed.
void ClaimStateForThisProcess() {
  CrashClientState& state = ClientState();
  DWORD owner = state.owner_process.load(std::memory_order_acquire);
  if (owner != 0 && !StateIsInherited()) return;
  if (owner != 0) {
    foreign_state.store(true, std::memory_order_release);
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
  ProcessInstance instance = CurrentProcessInstance();
  state.owner_mark.store(instance.mark, std::memory_order_relaxed);
  state.owner_mark_value.store(instance.mark_value, std::memory_order_relaxed);
  state.owner_process.store(instance.process_id, std::memory_order_release);
  foreign_state.store(false, std::memory_order_release);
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
