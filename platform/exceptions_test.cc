/*
 * Checks the dispatch by raising real faults in forked children. Assembly routines fault at known
 * instructions, and a filter or handler in the child sends what it saw through a pipe. The parent
 * then compares that, and the way the child ended, with what it expects. Filters, handlers and the
 * trace buffer are process-wide, so running each scenario in a child keeps its changes out of the
 * next one.
 */
#include "platform/exceptions.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "gtest/gtest.h"

// Faulting routines whose faulting instruction is known: each one's first
// instruction faults unless a label says otherwise.
extern "C" {
void ReadAt(uintptr_t address);
void WriteAt(uintptr_t address);
void RunUd2();
// Clears eax before the ud2, so it returns 0 unless a handler changes Rax and steps over the
// instruction.
uint64_t Ud2ThenReturnRax();
void RunBreakpoint();
void DivideByZero();
// Labels the idivl itself, since DivideByZero first loads its registers and so doesn't fault at
// its entry.
extern char DivideInstruction[];
// Moves down 4096 bytes at a time and writes at each step, so it can't jump over the guard below
// the stack.
void OverflowStack();
// Has no ret after the ud2 and overwrites registers a callee must preserve, so the filter has to
// end the process.
void LoadRegistersThenUd2();
}

// The labels have no .globl, so they can be called just from this translation unit. Writing the
// routines in assembly fixes which instruction faults and what the registers hold at that point.
asm(R"(
        .text
ReadAt:
        movl (%rdi), %eax
        ret
WriteAt:
        movl $1, (%rdi)
        ret
RunUd2:
        ud2
        ret
Ud2ThenReturnRax:
        xorl %eax, %eax
        ud2
        ret
RunBreakpoint:
        int3
        ret
DivideByZero:
        xorl %ecx, %ecx
        movl $1, %eax
        cltd
DivideInstruction:
        idivl %ecx
        ret
OverflowStack:
        subq $4096, %rsp
        movq $0, (%rsp)
        jmp OverflowStack
LoadRegistersThenUd2:
        movabsq $0x1111111111111111, %rbx
        movabsq $0x1212121212121212, %r12
        movabsq $0x1515151515151515, %r15
        ud2
        .section .note.GNU-stack,"",@progbits
)");

namespace {

// What a filter or handler saw, sent from the child to the test.
struct Observation {
  // The struct must stay trivially copyable: it crosses the pipe as raw bytes, and OnlyObservation
  // copies them back into the same layout.
  DWORD code = 0;
  DWORD flags = 0;
  DWORD parameter_count = 0;
  ULONG_PTR parameters[2] = {};
  uintptr_t address = 0;
  DWORD context_flags = 0;
  DWORD64 rip = 0;
  DWORD64 rbx = 0;
  DWORD64 r12 = 0;
  DWORD64 r15 = 0;
  WORD seg_cs = 0;
};

// The pipe's write end, set by RunInChild in the child; it stays -1 in the parent, so Report works
// only inside a child body.
int report_fd = -1;

void Report(const void* data, size_t size) {
  // Runs in signal context, where write and _exit may be called. Status 99 is none of the exit
  // codes the tests expect, so a failed report shows up as a failure.
  if (write(report_fd, data, size) != static_cast<ssize_t>(size)) _exit(99);
}

void Observe(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  const CONTEXT& context = *pointers->ContextRecord;
  Observation seen;
  seen.code = record.ExceptionCode;
  seen.flags = record.ExceptionFlags;
  seen.parameter_count = record.NumberParameters;
  seen.parameters[0] = record.ExceptionInformation[0];
  seen.parameters[1] = record.ExceptionInformation[1];
  seen.address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  seen.context_flags = context.ContextFlags;
  seen.rip = context.Rip;
  seen.rbx = context.Rbx;
  seen.r12 = context.R12;
  seen.r15 = context.R15;
  seen.seg_cs = context.SegCs;
  Report(&seen, sizeof(seen));
}

// The observation is written before the answer goes back, because Dispatch then ends the process
// without returning here.
LONG ObserveAndEnd(PEXCEPTION_POINTERS pointers) {
  Observe(pointers);
  return EXCEPTION_EXECUTE_HANDLER;
}

struct ChildOutcome {
  int status = 0;
  std::string reported;  // everything the child sent
};

// Runs `body` in a child process (filters are process-wide) and collects
// what it reported and how it ended.
ChildOutcome RunInChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Empties the stdio buffers before fork, so that the child holds no copy of pending output that
  // could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    report_fd = fds[1];
    body();
    // Reached when the body returns, so status 0 tells the parent that no exception ended the
    // child.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop would never see end of file.
  // The pipe is drained before waitpid, so a child with much to report can't block on a full pipe
  // while the parent waits for it.
  close(fds[1]);
  ChildOutcome outcome;
  char buffer[512];
  ssize_t count;
  while ((count = read(fds[0], buffer, sizeof(buffer))) > 0) outcome.reported.append(buffer, count);
  close(fds[0]);
  EXPECT_EQ(waitpid(pid, &outcome.status, 0), pid);
  return outcome;
}

// Insists on the exact size, so a missing or a second observation fails the test. On a mismatch it
// returns the zeroed defaults and lets the test run on.
Observation OnlyObservation(const ChildOutcome& outcome) {
  Observation seen;
  EXPECT_EQ(outcome.reported.size(), sizeof(seen));
  if (outcome.reported.size() == sizeof(seen)) {
    std::memcpy(&seen, outcome.reported.data(), sizeof(seen));
  }
  return seen;
}

uintptr_t Address(void (*function)()) { return reinterpret_cast<uintptr_t>(function); }

// A page mapped from an empty file: reading it is SIGBUS.
uintptr_t PagePastEndOfFile() {
  // Nothing is written to the file, so the whole page lies past its end. The stream and the
  // mapping stay open until the calling child exits.
  FILE* file = tmpfile();
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
  return reinterpret_cast<uintptr_t>(page);
}

TEST(ExceptionFilterStandInTest, SignalsBecomeTheirExceptionRecords) {
  // Both addresses are nonzero, so a reported address can't be mistaken for a cleared field, and
  // they differ, so a case can't pass with the other's address. They are also far from the stack
  // pointer and don't count as a stack overflow.
  constexpr uintptr_t kUnmapped = 0x10;
  constexpr uintptr_t kNotCode = 0x1000;
  const struct {
    const char* name;
    std::function<void()> fault;
    DWORD code;
    DWORD parameter_count;
    ULONG_PTR access;           // parameter 0, for access violations
    bool address_is_parameter;  // parameter 1 is the faulting data address
    std::function<uintptr_t()> instruction;  // the expected exception address
  } kCases[] = {
      {"null read", [] { ReadAt(kUnmapped); }, EXCEPTION_ACCESS_VIOLATION, 2,
       EXCEPTION_READ_FAULT, true, [] { return reinterpret_cast<uintptr_t>(&ReadAt); }},
      {"null write", [] { WriteAt(kUnmapped); }, EXCEPTION_ACCESS_VIOLATION, 2,
       EXCEPTION_WRITE_FAULT, true, [] { return reinterpret_cast<uintptr_t>(&WriteAt); }},
      {"execute", [] { reinterpret_cast<void (*)()>(kNotCode)(); }, EXCEPTION_ACCESS_VIOLATION, 2,
       EXCEPTION_EXECUTE_FAULT, true, [] { return kNotCode; }},
      {"ud2", [] { RunUd2(); }, EXCEPTION_ILLEGAL_INSTRUCTION, 0, 0, false,
       [] { return Address(&RunUd2); }},
      {"integer division by zero", [] { DivideByZero(); }, EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0,
       false, [] { return reinterpret_cast<uintptr_t>(DivideInstruction); }},
      {"breakpoint", [] { RunBreakpoint(); }, EXCEPTION_BREAKPOINT, 1, 0, false,
       [] { return Address(&RunBreakpoint); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = RunInChild([&] {
      SetUnhandledExceptionFilter(&ObserveAndEnd);
      c.fault();
    });
    // The filter asked for its handler: the process ends with the code.
    ASSERT_TRUE(WIFEXITED(outcome.status));
    // An exit status keeps 8 bits: 0xC0000005 gives 5, and 0xC0000094 gives 0x94, or 148.
    EXPECT_EQ(WEXITSTATUS(outcome.status), static_cast<int>(c.code & 0xFF));
    Observation seen = OnlyObservation(outcome);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(seen.parameter_count, c.parameter_count);
    if (c.address_is_parameter) {
      EXPECT_EQ(seen.parameters[0], c.access);
      // For an execute fault the address being accessed is the jump target, so the parameter and
      // the exception address are both kNotCode.
      EXPECT_EQ(seen.parameters[1], c.code == EXCEPTION_ACCESS_VIOLATION &&
                                            c.access == EXCEPTION_EXECUTE_FAULT
                                        ? kNotCode
                                        : kUnmapped);
    }
    EXPECT_EQ(seen.address, c.instruction());
    // Rip equals the exception address for the breakpoint too, because the context is stepped back
    // onto the int3.
    EXPECT_EQ(seen.rip, c.instruction());
    EXPECT_EQ(seen.context_flags, 0x0010000Fu);
  }
}

TEST(ExceptionFilterStandInTest, BusErrorIsAnAccessViolationAtItsAddress) {
  ChildOutcome outcome = RunInChild([] {
    uintptr_t page = PagePastEndOfFile();
    SetUnhandledExceptionFilter(&ObserveAndEnd);
    ReadAt(page);
  });
  Observation seen = OnlyObservation(outcome);
  EXPECT_EQ(seen.code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(seen.parameters[0], EXCEPTION_READ_FAULT);
  // The page was mapped in the child, so the parent doesn't know its address. Nonzero still tells
  // a real fault from a sent signal, whose address is reported as 0.
  EXPECT_NE(seen.parameters[1], 0u);
  EXPECT_EQ(seen.address, reinterpret_cast<uintptr_t>(&ReadAt));
}

TEST(ExceptionFilterStandInTest, StackOverflowIsReportedFromTheAlternateStack) {
  ChildOutcome outcome = RunInChild([] {
    SetUnhandledExceptionFilter(&ObserveAndEnd);
    OverflowStack();
  });
  // A normal exit is a result in itself: without an alternate stack the kernel has no room to run
  // the handler and ends the child by SIGSEGV.
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(OnlyObservation(outcome).code, EXCEPTION_STACK_OVERFLOW);
}

TEST(ExceptionFilterStandInTest, ContextHoldsTheRegistersAtTheFault) {
  ChildOutcome outcome = RunInChild([] {
    SetUnhandledExceptionFilter(&ObserveAndEnd);
    LoadRegistersThenUd2();
  });
  Observation seen = OnlyObservation(outcome);
  EXPECT_EQ(seen.rbx, 0x1111111111111111u);
  EXPECT_EQ(seen.r12, 0x1212121212121212u);
  EXPECT_EQ(seen.r15, 0x1515151515151515u);
  WORD code_segment;
  __asm__("movw %%cs, %0" : "=r"(code_segment));
  // Parent and child run the same 64-bit code, so the parent's live cs is the value to expect from
  // the child.
  EXPECT_EQ(seen.seg_cs, code_segment);
}

// Trace does no bounds check, so one child may record at most 16 letters.
char handler_trace[16];
int handler_trace_length = 0;

void Trace(char letter) {
  handler_trace[handler_trace_length++] = letter;
}

LONG TraceFirst(PEXCEPTION_POINTERS) {
  Trace('F');
  return EXCEPTION_CONTINUE_SEARCH;
}

// Skips the two-byte ud2 and makes the interrupted code see rax = 42.
LONG TraceLastAndSkipUd2(PEXCEPTION_POINTERS pointers) {
  Trace('L');
  pointers->ContextRecord->Rip += 2;
  pointers->ContextRecord->Rax = 42;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A 'U' in the trace would mean that the dispatch went past the vectored handlers to the filter.
LONG TraceFilter(PEXCEPTION_POINTERS) {
  Trace('U');
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(ExceptionFilterStandInTest, VectoredHandlersRunInOrderBeforeTheFilter) {
  ChildOutcome outcome = RunInChild([] {
    SetUnhandledExceptionFilter(&TraceFilter);
    AddVectoredExceptionHandler(0, &TraceLastAndSkipUd2);
    // Added second but placed at the front by the nonzero first argument, so the trace must begin
    // with F and not L.
    PVOID first = AddVectoredExceptionHandler(1, &TraceFirst);
    // This fault records F and L, and returning 42 adds '='. Once TraceFirst is removed the second
    // fault records just L, which gives "FL=L".
    uint64_t rax = Ud2ThenReturnRax();
    Trace(rax == 42 ? '=' : '!');
    if (RemoveVectoredExceptionHandler(first) == 0) Trace('?');
    // The registration is gone, so a second removal must answer 0; a wrong answer to either call
    // leaves a '?' in the trace.
    if (RemoveVectoredExceptionHandler(first) != 0) Trace('?');
    Ud2ThenReturnRax();
    Report(handler_trace, handler_trace_length);
  });
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
  // The handler that continued stopped the dispatch: the filter never ran.
  EXPECT_EQ(outcome.reported, "FL=L");
}

LONG KeepSearching(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

TEST(ExceptionFilterStandInTest, ContinueSearchEndsTheProcessByTheSignal) {
  const struct {
    const char* name;
    std::function<void()> fault;
    int signal_number;
  } kCases[] = {
      {"null read", [] { ReadAt(0x10); }, SIGSEGV},
      {"ud2", [] { RunUd2(); }, SIGILL},
      {"division", [] { DivideByZero(); }, SIGFPE},
      {"breakpoint", [] { RunBreakpoint(); }, SIGTRAP},
      {"sent by kill", [] { kill(getpid(), SIGBUS); }, SIGBUS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = RunInChild([&] {
      // Both the filter and a vectored handler decline, so the dispatch passes through both stages
      // before the default action applies.
      SetUnhandledExceptionFilter(&KeepSearching);
      AddVectoredExceptionHandler(1, &KeepSearching);
      c.fault();
      Trace('!');  // a fault that came back
      Report(handler_trace, handler_trace_length);
    });
    ASSERT_TRUE(WIFSIGNALED(outcome.status));
    // The kill and breakpoint cases depend on the signal being raised again. Neither would recur
    // by itself, and the child would go on to report '!'.
    EXPECT_EQ(WTERMSIG(outcome.status), c.signal_number);
    EXPECT_EQ(outcome.reported, "");
  }
}

LONG ObserveAndContinue(PEXCEPTION_POINTERS pointers) {
  Observe(pointers);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Kept out of line so that the recorded caller address lies within this function, where the test
// looks for it.
__attribute__((noinline)) void RaiseHeapCorruption(DWORD flags) {
  const ULONG_PTR arguments[] = {7, 8};
  RaiseException(0xC0000374, flags, 2, arguments);
}

TEST(ExceptionFilterStandInTest, RaiseExceptionDispatchesASoftwareException) {
  ChildOutcome continued = RunInChild([] {
    AddVectoredExceptionHandler(1, &ObserveAndContinue);
    RaiseHeapCorruption(0);
  });
  ASSERT_TRUE(WIFEXITED(continued.status));
  // Status 0 shows that RaiseException returned to its caller and the child's body ran to its end.
  EXPECT_EQ(WEXITSTATUS(continued.status), 0);
  Observation seen = OnlyObservation(continued);
  EXPECT_EQ(seen.code, 0xC0000374u);
  EXPECT_EQ(seen.parameter_count, 2u);
  EXPECT_EQ(seen.parameters[0], 7u);
  EXPECT_EQ(seen.parameters[1], 8u);
  // The caller's address, inside the function that raised it.
  uintptr_t raiser = reinterpret_cast<uintptr_t>(&RaiseHeapCorruption);
  // A return address follows the call instruction, so it is strictly above the function's start;
  // 256 bytes is a generous bound for so small a body.
  EXPECT_GT(seen.address, raiser);
  EXPECT_LT(seen.address, raiser + 256);

  // A non-continuable exception cannot be continued, and one nobody takes
  // ends the process with its code.
  // (The observation is binary, so the test tells a return by the length of
  // what was reported, not by looking for a marker in it.)
  const struct {
    DWORD flags;
    LPTOP_LEVEL_EXCEPTION_FILTER filter;
    size_t reported;  // what the filter sends
  } kEnding[] = {{EXCEPTION_NONCONTINUABLE, &ObserveAndContinue, sizeof(Observation)},
                 {0, &KeepSearching, 0}};
  // The first case sends its observation, but its continue answer is refused; the second sends
  // nothing. If RaiseException came back, 8 more bytes would arrive and the size check would fail.
  for (const auto& c : kEnding) {
    ChildOutcome ended = RunInChild([&] {
      SetUnhandledExceptionFilter(c.filter);
      RaiseHeapCorruption(c.flags);
      Report("returned", 8);
    });
    ASSERT_TRUE(WIFEXITED(ended.status));
    // The low 8 bits of 0xC0000374.
    EXPECT_EQ(WEXITSTATUS(ended.status), 0x74);
    EXPECT_EQ(ended.reported.size(), c.reported) << "RaiseException returned";
  }
}

TEST(ExceptionFilterStandInTest, RegistrationsHaveTheirLimits) {
  ChildOutcome outcome = RunInChild([] {
    bool ok = AddVectoredExceptionHandler(1, nullptr) == nullptr;
    int dummy = 0;
    // The address of a local was never handed out as a registration, so removing it must answer 0.
    ok = ok && RemoveVectoredExceptionHandler(&dummy) == 0;
    PVOID registrations[64];
    for (PVOID& registration : registrations) {
      registration = AddVectoredExceptionHandler(0, &KeepSearching);
      ok = ok && registration != nullptr;
    }
    // All 64 slots are taken, so the 65th registration must fail.
    ok = ok && AddVectoredExceptionHandler(0, &KeepSearching) == nullptr;
    ok = ok && RemoveVectoredExceptionHandler(registrations[10]) == 1;
    // The slot just freed is the only free one, so the new registration gets the same address even
    // though it goes to the front of the list.
    ok = ok && AddVectoredExceptionHandler(1, &KeepSearching) == registrations[10];
    // The child begins without a filter, so the first call returns null and the second returns the
    // filter that the first one set.
    ok = ok && SetUnhandledExceptionFilter(&KeepSearching) == nullptr;
    ok = ok && SetUnhandledExceptionFilter(nullptr) == &KeepSearching;
    // Reports only on failure, so empty output means success. Each check is joined with &&, so the
    // calls after the first failure are skipped, apart from those that fill the table.
    if (!ok) Report("fail", 4);
  });
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(outcome.reported, "");
}

}  // namespace
