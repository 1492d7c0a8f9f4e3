// Exceptions and exception filters, shaped like the Windows x64 types
// EXCEPTION_RECORD, CONTEXT and EXCEPTION_POINTERS and the calls
// SetUnhandledExceptionFilter, AddVectoredExceptionHandler,
// RemoveVectoredExceptionHandler and RaiseException.
//
// Hardware exceptions are Linux signals. The first filter or vectored handler
// installed puts one signal handler (SA_SIGINFO | SA_ONSTACK) on SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGTRAP. Every install also gives the installing
// thread an alternate signal stack (alternate_stack.h), so that a stack
// overflow on that thread can still be reported; a thread without one that
// overflows its stack is ended by the kernel, so code that must cover other
// threads calls EnsureAlternateSignalStack on each. The handler turns the
// signal into an exception record and a context (codes below) and dispatches
// them as Windows does:
//   1. the vectored handlers, in list order; the first that answers
//      EXCEPTION_CONTINUE_EXECUTION resumes the thread with the context as
//      the handler left it (general registers, Rip, Rsp, EFlags and the
//      FXSAVE area);
//   2. then the unhandled-exception filter: EXCEPTION_CONTINUE_EXECUTION
//      resumes likewise, EXCEPTION_EXECUTE_HANDLER ends the process at once
//      with the exception code as its exit code (_exit, so the low 8 bits
//      show as the status);
//   3. EXCEPTION_CONTINUE_SEARCH from everyone (or no one to ask): the
//      signal's default action is restored and the signal raised again, so
//      the process ends as it would have without these stand-ins.
// Continuing a non-continuable exception counts as step 3.
//
// Codes: SIGSEGV and SIGBUS are EXCEPTION_ACCESS_VIOLATION with two
// parameters, the kind of access (0 read, 1 write, 8 execute) and the
// address; a SIGSEGV whose address lies within 64 KiB of the interrupted
// stack pointer is EXCEPTION_STACK_OVERFLOW (the guard page below a stack).
// SIGILL is EXCEPTION_ILLEGAL_INSTRUCTION; SIGFPE is
// EXCEPTION_INT_DIVIDE_BY_ZERO for an integer division and the matching
// EXCEPTION_INT_* or EXCEPTION_FLT_* code otherwise; SIGTRAP is
// EXCEPTION_BREAKPOINT, whose address (and Rip) is the breakpoint
// instruction itself, as on Windows. The exception address of the others is
// the faulting instruction.
//
// The dispatch allocates nothing and takes no lock, so it is safe in a thread
// interrupted anywhere; handlers and the filter run in signal context and
// must be written for it. Adding and removing vectored handlers may run on
// any thread at any time.
#ifndef PLATFORM_EXCEPTIONS_H_
#define PLATFORM_EXCEPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win_base.h"

// A 128-bit register image.
struct alignas(16) M128A {
  uint64_t Low;
  int64_t High;
};

// The x87/SSE state in the layout the FXSAVE instruction writes.
struct alignas(16) XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512);

// What a CONTEXT's ContextFlags say it holds.
constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
// Control, integer, segments and floating point: 0x0010000F.
constexpr DWORD CONTEXT_FULL_WITH_SEGMENTS =
    CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT;

// The registers of a 64-bit thread, 1232 bytes in the Windows x64 layout,
// which other processes read: its offsets are an interface.
typedef struct alignas(16) _CONTEXT {
  DWORD64 P1Home;
  DWORD64 P2Home;
  DWORD64 P3Home;
  DWORD64 P4Home;
  DWORD64 P5Home;
  DWORD64 P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs;
  WORD SegDs;
  WORD SegEs;
  WORD SegFs;
  WORD SegGs;
  WORD SegSs;
  DWORD EFlags;
  DWORD64 Dr0;
  DWORD64 Dr1;
  DWORD64 Dr2;
  DWORD64 Dr3;
  DWORD64 Dr6;
  DWORD64 Dr7;
  DWORD64 Rax;
  DWORD64 Rcx;
  DWORD64 Rdx;
  DWORD64 Rbx;
  DWORD64 Rsp;
  DWORD64 Rbp;
  DWORD64 Rsi;
  DWORD64 Rdi;
  DWORD64 R8;
  DWORD64 R9;
  DWORD64 R10;
  DWORD64 R11;
  DWORD64 R12;
  DWORD64 R13;
  DWORD64 R14;
  DWORD64 R15;
  DWORD64 Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
} CONTEXT, *PCONTEXT;
static_assert(sizeof(CONTEXT) == 1232);
static_assert(offsetof(CONTEXT, ContextFlags) == 48);
static_assert(offsetof(CONTEXT, MxCsr) == 52);
static_assert(offsetof(CONTEXT, SegCs) == 56);
static_assert(offsetof(CONTEXT, EFlags) == 68);
static_assert(offsetof(CONTEXT, Dr0) == 72);
static_assert(offsetof(CONTEXT, Rax) == 120);
static_assert(offsetof(CONTEXT, Rsp) == 152);
static_assert(offsetof(CONTEXT, R15) == 240);
static_assert(offsetof(CONTEXT, Rip) == 248);
static_assert(offsetof(CONTEXT, FltSave) == 256);
static_assert(offsetof(CONTEXT, VectorRegister) == 768);
static_assert(offsetof(CONTEXT, VectorControl) == 1184);
static_assert(offsetof(CONTEXT, LastExceptionFromRip) == 1224);

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// ExceptionFlags.
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;

// One exception, 152 bytes in the Windows x64 layout.
typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;  // a nested exception; null here
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;
static_assert(sizeof(EXCEPTION_RECORD) == 152);
static_assert(offsetof(EXCEPTION_RECORD, ExceptionAddress) == 16);
static_assert(offsetof(EXCEPTION_RECORD, NumberParameters) == 24);
static_assert(offsetof(EXCEPTION_RECORD, ExceptionInformation) == 32);

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;
static_assert(sizeof(EXCEPTION_POINTERS) == 16);

// Exception codes the signals become.
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

// The first parameter of an access violation.
constexpr ULONG_PTR EXCEPTION_READ_FAULT = 0;
constexpr ULONG_PTR EXCEPTION_WRITE_FAULT = 1;
constexpr ULONG_PTR EXCEPTION_EXECUTE_FAULT = 8;

// What a handler or filter answers.
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

typedef LONG (*PVECTORED_EXCEPTION_HANDLER)(PEXCEPTION_POINTERS exception_info);
typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(PEXCEPTION_POINTERS exception_info);

// Makes `filter` the unhandled-exception filter (null: none) and returns the
// previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Adds `handler` to the vectored list, at its front when `first` is nonzero,
// else at its end, and returns the registration (a handle for
// RemoveVectoredExceptionHandler). The same handler may be added more than
// once. Null when `handler` is null or the list is full (64 entries).
PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);

// Removes a registration made by AddVectoredExceptionHandler; nonzero on
// success, 0 for a value that is not a live registration. A dispatch running
// on another thread may still call the handler once.
ULONG RemoveVectoredExceptionHandler(PVOID registration);

// Raises a software exception on the calling thread: a record with `code`,
// `flags` (EXCEPTION_NONCONTINUABLE or 0), the first min(count, 15)
// `arguments` as parameters and the caller's address, and the calling
// thread's context, dispatched as above. Returns when a handler or the filter
// continues a continuable exception; EXCEPTION_EXECUTE_HANDLER ends the
// process with the code, and when nobody takes the exception the process
// ends with the code too (as an unhandled exception does on Windows).
void RaiseException(DWORD code, DWORD flags, DWORD number_of_arguments,
                    const ULONG_PTR* arguments);

// Restores the default action of `signal_number` and raises it on the calling
// thread, so that the process ends by it as it would without any handler.
// Called from that signal's handler, where the signal is blocked, it arrives
// as the handler returns. Async-signal-safe. Not a Windows call: what step 3
// above does, for a handler of a signal of its own (SIGABRT) that declines.
void RaiseWithDefaultAction(int signal_number);

namespace platform_internal {

// The exception record of hardware signal `signal_number` (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGTRAP; codes as above) with the signal's si_code and
// fault address, for a thread whose registers are `context`; `access_kind`
// is the first parameter of an access violation the kernel raised. A
// breakpoint also moves the context's Rip back onto the instruction.
void ExceptionRecordFromSignal(int signal_number, int signal_code, uintptr_t fault_address,
                               ULONG_PTR access_kind, CONTEXT* context, EXCEPTION_RECORD* record);

// The names of the hardware signals above that the calling thread blocks,
// joined by ", " ("SIGSEGV, SIGBUS"); empty when it blocks none. A fault in
// a thread that blocks its signal ends the process at once: the kernel runs
// no handler, so no filter or vectored handler sees it.
std::string BlockedHardwareSignals();

}  // namespace platform_internal

#endif  // PLATFORM_EXCEPTIONS_H_
