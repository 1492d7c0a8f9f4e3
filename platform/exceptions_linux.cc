// Exception filters over signal handlers: one handler for the hardware
// signals turns each into an exception record and a context and runs the
// vectored list, then the unhandled-exception filter.
#include "platform/exceptions.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/alternate_stack.h"

namespace {

// InstallSignalHandlers and BlockedHardwareSignals both walk this table, so one edit changes both.
// A signal added here also needs a case in ExceptionRecordFromSignal, or its record keeps
// exception code 0 from the memset.
constexpr int kHardwareSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// x86 page-fault error code bits and trap number, as the kernel reports them.
constexpr greg_t kPageFaultTrap = 14;
constexpr greg_t kPageFaultWrite = 0x2;
constexpr greg_t kPageFaultInstructionFetch = 0x10;

// A SIGSEGV this close to the stack pointer hit the guard below the stack.
constexpr uintptr_t kStackGuardReach = 64 * 1024;

// The vectored list lives in a fixed table, so that adding a handler while a
// dispatch runs never frees what the dispatch may be reading. Dispatches
// walk the links without a lock; writers serialise on list_mutex.
constexpr int kMaxVectoredHandlers = 64;

// One slot of the table, chained into the list through next. Slots are static and never freed, so
// a pointer to one stays readable after removal. A null handler tells a dispatch to skip the
// entry, while in_use tells AddVectoredExceptionHandler that the slot is taken.
struct VectoredEntry {
  std::atomic<PVECTORED_EXCEPTION_HANDLER> handler{nullptr};
  std::atomic<VectoredEntry*> next{nullptr};
  bool in_use = false;  // guarded by list_mutex
};

VectoredEntry vectored_entries[kMaxVectoredHandlers];
// Dispatch may run inside a signal handler, so it reads this head and the links through atomics
// alone. Taking list_mutex there would deadlock if the fault hit a thread that already holds it.
std::atomic<VectoredEntry*> vectored_head{nullptr};
std::mutex list_mutex;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> unhandled_filter{nullptr};

std::once_flag signal_handlers_installed;

WORD CurrentDataSegment() {
  WORD value;
  __asm__("movw %%ds, %0" : "=r"(value));
  return value;
}
WORD CurrentExtraSegment() {
  WORD value;
  __asm__("movw %%es, %0" : "=r"(value));
  return value;
}
WORD CurrentStackSegment() {
  WORD value;
  __asm__("movw %%ss, %0" : "=r"(value));
  return value;
}

// Fields with no source in the ucontext stay zero from the memset. The saved machine context has
// no ds or es, so those are read from the running thread, and so is ss when its 16 bits were left
// zero.
void ContextFromUcontext(const ucontext_t& ucontext, CONTEXT* context) {
  std::memset(context, 0, sizeof(*context));
  const greg_t* gregs = ucontext.uc_mcontext.gregs;
  context->ContextFlags = CONTEXT_FULL_WITH_SEGMENTS;
  context->Rax = static_cast<DWORD64>(gregs[REG_RAX]);
  context->Rcx = static_cast<DWORD64>(gregs[REG_RCX]);
  context->Rdx = static_cast<DWORD64>(gregs[REG_RDX]);
  context->Rbx = static_cast<DWORD64>(gregs[REG_RBX]);
  context->Rsp = static_cast<DWORD64>(gregs[REG_RSP]);
  context->Rbp = static_cast<DWORD64>(gregs[REG_RBP]);
  context->Rsi = static_cast<DWORD64>(gregs[REG_RSI]);
  context->Rdi = static_cast<DWORD64>(gregs[REG_RDI]);
  context->R8 = static_cast<DWORD64>(gregs[REG_R8]);
  context->R9 = static_cast<DWORD64>(gregs[REG_R9]);
  context->R10 = static_cast<DWORD64>(gregs[REG_R10]);
  context->R11 = static_cast<DWORD64>(gregs[REG_R11]);
  context->R12 = static_cast<DWORD64>(gregs[REG_R12]);
  context->R13 = static_cast<DWORD64>(gregs[REG_R13]);
  context->R14 = static_cast<DWORD64>(gregs[REG_R14]);
  context->R15 = static_cast<DWORD64>(gregs[REG_R15]);
  context->Rip = static_cast<DWORD64>(gregs[REG_RIP]);
  context->EFlags = static_cast<DWORD>(gregs[REG_EFL]);
  // cs, gs, fs and (on kernels that save it) ss, 16 bits each.
  auto segments = static_cast<uint64_t>(gregs[REG_CSGSFS]);
  // Each cast keeps the low 16 bits of the shifted value: segments of 0x002B000000000033 give
  // SegCs 0x33, SegGs 0, SegFs 0 and SegSs 0x2B.
  context->SegCs = static_cast<WORD>(segments);
  context->SegGs = static_cast<WORD>(segments >> 16);
  context->SegFs = static_cast<WORD>(segments >> 32);
  context->SegSs = static_cast<WORD>(segments >> 48);
  if (context->SegSs == 0) context->SegSs = CurrentStackSegment();
  context->SegDs = CurrentDataSegment();
  context->SegEs = CurrentExtraSegment();
  if (ucontext.uc_mcontext.fpregs != nullptr) {
    std::memcpy(&context->FltSave, ucontext.uc_mcontext.fpregs, sizeof(context->FltSave));
    // A second copy for handlers to read. UcontextFromContext restores the floating-point state
    // from FltSave and does not look at MxCsr, so a handler that wants another mxcsr on resume
    // must change it inside FltSave.
    context->MxCsr = ucontext.uc_mcontext.fpregs->mxcsr;
  }
}

// What a handler may change before the thread resumes.
void UcontextFromContext(const CONTEXT& context, ucontext_t* ucontext) {
  // The kernel reloads the registers from this ucontext when the signal handler returns, which is
  // what makes a handler's change take effect. The segment registers are not written back.
  greg_t* gregs = ucontext->uc_mcontext.gregs;
  gregs[REG_RAX] = static_cast<greg_t>(context.Rax);
  gregs[REG_RCX] = static_cast<greg_t>(context.Rcx);
  gregs[REG_RDX] = static_cast<greg_t>(context.Rdx);
  gregs[REG_RBX] = static_cast<greg_t>(context.Rbx);
  gregs[REG_RSP] = static_cast<greg_t>(context.Rsp);
  gregs[REG_RBP] = static_cast<greg_t>(context.Rbp);
  gregs[REG_RSI] = static_cast<greg_t>(context.Rsi);
  gregs[REG_RDI] = static_cast<greg_t>(context.Rdi);
  gregs[REG_R8] = static_cast<greg_t>(context.R8);
  gregs[REG_R9] = static_cast<greg_t>(context.R9);
  gregs[REG_R10] = static_cast<greg_t>(context.R10);
  gregs[REG_R11] = static_cast<greg_t>(context.R11);
  gregs[REG_R12] = static_cast<greg_t>(context.R12);
  gregs[REG_R13] = static_cast<greg_t>(context.R13);
  gregs[REG_R14] = static_cast<greg_t>(context.R14);
  gregs[REG_R15] = static_cast<greg_t>(context.R15);
  gregs[REG_RIP] = static_cast<greg_t>(context.Rip);
  gregs[REG_EFL] = static_cast<greg_t>(context.EFlags);
  if (ucontext->uc_mcontext.fpregs != nullptr) {
    std::memcpy(ucontext->uc_mcontext.fpregs, &context.FltSave, sizeof(context.FltSave));
  }
}

// On x86 the divide error also covers a quotient that does not fit, so INT_MIN / -1 arrives as
// FPE_INTDIV and is reported as a division by zero. The default takes the remaining codes,
// including those of a SIGFPE that was sent rather than raised by the kernel.
DWORD FloatingPointCode(int si_code) {
  switch (si_code) {
    case FPE_INTDIV:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF:
      return EXCEPTION_INT_OVERFLOW;
    case FPE_FLTDIV:
      return EXCEPTION_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
      return EXCEPTION_FLT_OVERFLOW;
    case FPE_FLTUND:
      return EXCEPTION_FLT_UNDERFLOW;
    case FPE_FLTRES:
      return EXCEPTION_FLT_INEXACT_RESULT;
    default:
      return EXCEPTION_FLT_INVALID_OPERATION;
  }
}

ULONG_PTR AccessKind(const ucontext_t& ucontext) {
  const greg_t* gregs = ucontext.uc_mcontext.gregs;
  // The error bits have their page-fault meaning only under this trap number. Another trap, such
  // as a general protection fault, counts as a read.
  if (gregs[REG_TRAPNO] != kPageFaultTrap) return EXCEPTION_READ_FAULT;
  // The fetch bit is tested before the write bit. An error code of 0x14 gives execute, 0x6 gives
  // write, and 0x4 has neither bit and gives read.
  if ((gregs[REG_ERR] & kPageFaultInstructionFetch) != 0) return EXCEPTION_EXECUTE_FAULT;
  if ((gregs[REG_ERR] & kPageFaultWrite) != 0) return EXCEPTION_WRITE_FAULT;
  return EXCEPTION_READ_FAULT;
}

bool NearStackPointer(uintptr_t address, uintptr_t stack_pointer) {
  // Subtracts the smaller from the larger, because the unsigned difference would otherwise wrap to
  // a huge value. Addresses on both sides of the stack pointer count as near.
  uintptr_t distance = address > stack_pointer ? address - stack_pointer : stack_pointer - address;
  return distance < kStackGuardReach;
}

void RecordFromSignal(int signal_number, const siginfo_t& info, const ucontext_t& ucontext,
                      CONTEXT* context, EXCEPTION_RECORD* record) {
  // A positive si_code means the kernel raised the signal. For a sent one the saved trap number
  // and error code do not describe this signal, so they are not consulted.
  ULONG_PTR access = info.si_code > 0 ? AccessKind(ucontext) : EXCEPTION_READ_FAULT;
  platform_internal::ExceptionRecordFromSignal(signal_number, info.si_code,
                                               reinterpret_cast<uintptr_t>(info.si_addr), access,
                                               context, record);
}

// The vectored list, then the filter. Returns EXCEPTION_CONTINUE_EXECUTION to
// resume, EXCEPTION_CONTINUE_SEARCH for the default action; ends the process
// when the filter asks for its handler.
LONG Dispatch(PEXCEPTION_POINTERS pointers) {
  bool continuable = (pointers->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
  for (VectoredEntry* entry = vectored_head.load(std::memory_order_acquire); entry != nullptr;
       entry = entry->next.load(std::memory_order_acquire)) {
    PVECTORED_EXCEPTION_HANDLER handler = entry->handler.load(std::memory_order_acquire);
    if (handler == nullptr) continue;
    // The first handler that asks to continue ends the walk, and neither the later handlers nor
    // the filter run. For a noncontinuable record that answer turns into
    // EXCEPTION_CONTINUE_SEARCH, so the caller does not resume.
    if (handler(pointers) == EXCEPTION_CONTINUE_EXECUTION) {
      return continuable ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
    }
  }
  LPTOP_LEVEL_EXCEPTION_FILTER filter = unhandled_filter.load(std::memory_order_acquire);
  if (filter == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  LONG verdict = filter(pointers);
  if (verdict == EXCEPTION_EXECUTE_HANDLER) {
    // _exit skips atexit functions and static destructors, which must not run from a signal
    // handler. A parent that waits sees only the low 8 bits of the status: code 0xE0000001 shows
    // up as 1.
    _exit(static_cast<int>(pointers->ExceptionRecord->ExceptionCode));
  }
  if (verdict == EXCEPTION_CONTINUE_EXECUTION && continuable) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnHardwareSignal(int signal_number, siginfo_t* info, void* raw_ucontext) {
  // The interrupted code may be between a failed call and its read of errno, and the handlers run
  // here can overwrite it.
  int saved_errno = errno;
  auto* ucontext = static_cast<ucontext_t*>(raw_ucontext);
  CONTEXT context;
  EXCEPTION_RECORD record;
  // The context has to be filled before the record, which takes Rsp and Rip from it and may step
  // Rip back. Both live on this handler's stack, so a handler must not keep the pointers after it
  // returns.
  ContextFromUcontext(*ucontext, &context);
  RecordFromSignal(signal_number, *info, *ucontext, &context, &record);
  EXCEPTION_POINTERS pointers = {&record, &context};
  if (Dispatch(&pointers) == EXCEPTION_CONTINUE_EXECUTION) {
    UcontextFromContext(context, ucontext);
  } else {
    RaiseWithDefaultAction(signal_number);
  }
  errno = saved_errno;
}

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_sigaction = &OnHardwareSignal;
  // SA_ONSTACK lets the handler run when the thread's own stack is exhausted. Without SA_NODEFER
  // the signal stays blocked while it is handled, so a handler that faults with the same signal
  // ends the process instead of entering here again.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kHardwareSignals) sigaction(signal_number, &action, nullptr);
}

void EnsureExceptionDispatch() {
  std::call_once(signal_handlers_installed, &InstallSignalHandlers);
  // Signal actions belong to the process and are set once, but an alternate stack belongs to a
  // thread, so this call is repeated for whichever thread gets here.
  EnsureAlternateSignalStack();
}

}  // namespace

namespace platform_internal {

void ExceptionRecordFromSignal(int signal_number, int signal_code, uintptr_t fault_address,
                               ULONG_PTR access_kind, CONTEXT* context, EXCEPTION_RECORD* record) {
  std::memset(record, 0, sizeof(*record));
  // A signal that another process or thread sent carries no fault address.
  bool from_kernel = signal_code > 0;
  if (!from_kernel) fault_address = 0;
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
      // Only a SIGSEGV from the kernel can be a stack overflow. With Rsp at 0x7FFE0000 a fault at
      // 0x7FFDF000 is 0x1000 bytes away and counts as one, while a fault at 0x10 is an access
      // violation.
      record->ExceptionCode =
          signal_number == SIGSEGV && from_kernel && NearStackPointer(fault_address, context->Rsp)
              ? EXCEPTION_STACK_OVERFLOW
              : EXCEPTION_ACCESS_VIOLATION;
      record->NumberParameters = 2;
      record->ExceptionInformation[0] = from_kernel ? access_kind : EXCEPTION_READ_FAULT;
      record->ExceptionInformation[1] = fault_address;
      break;
    case SIGILL:
      record->ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGFPE:
      record->ExceptionCode = FloatingPointCode(signal_code);
      break;
    case SIGTRAP:
      record->ExceptionCode = EXCEPTION_BREAKPOINT;
      record->NumberParameters = 1;
      // int3 traps after the instruction; Windows reports the instruction.
      if (signal_code == SI_KERNEL) --context->Rip;
      break;
  }
  // Read after the switch, since the breakpoint case may have moved Rip. An int3 at 0x1000 arrives
  // with Rip 0x1001 and is reported at 0x1000; a handler that continues without advancing Rip runs
  // the int3 again.
  record->ExceptionAddress = reinterpret_cast<PVOID>(context->Rip);
}

}  // namespace platform_internal

// Resets the action for the whole process, so later signals of this number no longer reach
// OnHardwareSignal. Called outside a handler with the signal unblocked, it takes effect inside
// raise.
void RaiseWithDefaultAction(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Blocked while its handler runs, so it arrives as the handler returns (a
  // fault would also recur when its instruction runs again).
  raise(signal_number);
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  EnsureExceptionDispatch();
  // The returned filter is the one replaced, or null if there was none, so a caller can put it
  // back. Passing null removes the filter but leaves the signal handlers installed.
  return unhandled_filter.exchange(filter, std::memory_order_acq_rel);
}

PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  if (handler == nullptr) return nullptr;
  EnsureExceptionDispatch();
  std::lock_guard<std::mutex> lock(list_mutex);
  VectoredEntry* entry = nullptr;
  for (VectoredEntry& candidate : vectored_entries) {
    if (!candidate.in_use) {
      entry = &candidate;
      break;
    }
  }
  // With all 64 slots taken the call fails and the list is unchanged.
  if (entry == nullptr) return nullptr;
  entry->in_use = true;
  // Relaxed order is enough for the handler and the entry's own link, because the release store
  // that puts the entry in the list publishes both. Linking first would let a dispatch follow a
  // stale next.
  entry->handler.store(handler, std::memory_order_relaxed);
  if (first != 0) {
    entry->next.store(vectored_head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    vectored_head.store(entry, std::memory_order_release);
    return entry;
  }
  entry->next.store(nullptr, std::memory_order_relaxed);
  // Walks to the null link at the tail and stores the entry there. In an empty list that link is
  // vectored_head itself.
  std::atomic<VectoredEntry*>* link = &vectored_head;
  while (VectoredEntry* next = link->load(std::memory_order_relaxed)) link = &next->next;
  link->store(entry, std::memory_order_release);
  return entry;
}

// The registration is only compared with the linked entries and not dereferenced, so null or an
// unknown pointer gives 0. A caller must drop it after removal, since the slot can be handed out
// again at the same address.
ULONG RemoveVectoredExceptionHandler(PVOID registration) {
  std::lock_guard<std::mutex> lock(list_mutex);
  std::atomic<VectoredEntry*>* link = &vectored_head;
  while (VectoredEntry* entry = link->load(std::memory_order_relaxed)) {
    if (entry == registration) {
      // The entry keeps its own link, so a dispatch standing on it goes on
      // along the list.
      link->store(entry->next.load(std::memory_order_relaxed), std::memory_order_release);
      // A dispatch that reached the entry before it was unlinked now skips it. One that has
      // already loaded the handler may still call it after this function returns, so the handler's
      // code must remain callable.
      entry->handler.store(nullptr, std::memory_order_release);
      entry->in_use = false;
      return 1;
    }
    link = &entry->next;
  }
  return 0;
}

// Kept out of line so that the return address is the place in the caller that raised the
// exception. Null arguments give no parameters whatever the count says, and a larger count is cut
// to the maximum.
__attribute__((noinline)) void RaiseException(DWORD code, DWORD flags, DWORD number_of_arguments,
                                              const ULONG_PTR* arguments) {
  EXCEPTION_RECORD record;
  std::memset(&record, 0, sizeof(record));
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  if (arguments != nullptr) {
    record.NumberParameters =
        number_of_arguments < EXCEPTION_MAXIMUM_PARAMETERS ? number_of_arguments
                                                           : EXCEPTION_MAXIMUM_PARAMETERS;
    for (DWORD i = 0; i < record.NumberParameters; ++i) {
      record.ExceptionInformation[i] = arguments[i];
    }
  }
  ucontext_t ucontext;
  // Whatever getcontext does not store is then zero rather than stack garbage, and a zero ss makes
  // ContextFromUcontext read the live one.
  std::memset(&ucontext, 0, sizeof(ucontext));
  getcontext(&ucontext);
  CONTEXT context;
  ContextFromUcontext(ucontext, &context);
  EXCEPTION_POINTERS pointers = {&record, &context};
  // Continuing means an ordinary return to the caller. Changes that a handler made to the context
  // are not applied here, unlike after a signal.
  if (Dispatch(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return;
  _exit(static_cast<int>(code));
}

namespace platform_internal {

std::string BlockedHardwareSignals() {
  sigset_t blocked;
  sigemptyset(&blocked);
  // With a null set the call changes nothing and only reports the calling thread's mask. A failed
  // query gives the same empty string as a mask that blocks none of these signals.
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return std::string();
  std::string names;
  for (int signal_number : kHardwareSignals) {
    if (sigismember(&blocked, signal_number) != 1) continue;
    if (!names.empty()) names += ", ";
    // The abbreviation comes without its prefix, so a mask blocking SIGSEGV and SIGFPE gives
    // "SIGSEGV, SIGFPE", in table order.
    names += std::string("SIG") + sigabbrev_np(signal_number);
  }
  return names;
}

}  // namespace platform_internal
