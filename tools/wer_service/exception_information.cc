/*
 * Builds what a module is told about a crash from two sources: the signal details the tracer put
 * in the Crash, and the registers read by ptrace from the stopped thread. The registers come
 * first, since the exception record is made with the context at hand, and the handles last, so
 * that a failed register read leaves nothing to close. ptrace answers only the thread's tracer,
 * and only while the thread is stopped.
 */
#include "tools/wer_service/exception_information.h"

#include <sys/ptrace.h>
#include <sys/user.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error_text.h"
#include "platform/process.h"

namespace wer_service {
namespace {

bool ReadContext(pid_t thread, CONTEXT* context) {
  user_regs_struct registers;
  user_fpregs_struct floating_point;
  // Both sets are read into locals before the context is touched, so a failure here leaves it as
  // the caller had it.
  if (ptrace(PTRACE_GETREGS, thread, nullptr, &registers) != 0 ||
      ptrace(PTRACE_GETFPREGS, thread, nullptr, &floating_point) != 0) {
    // ESRCH: the thread is no longer at its stop, killed with its host (by
    // someone else); it is gone, and there is nothing to say.
    if (errno != ESRCH) {
      fprintf(stderr, "wer_service: registers of thread %d: %s\n", thread, strerror(errno));
    }
    return false;
  }
  // Fields that nothing below assigns read as zero.
  std::memset(context, 0, sizeof(*context));
  context->ContextFlags = CONTEXT_FULL_WITH_SEGMENTS;
  context->Rax = registers.rax;
  context->Rcx = registers.rcx;
  context->Rdx = registers.rdx;
  context->Rbx = registers.rbx;
  context->Rsp = registers.rsp;
  context->Rbp = registers.rbp;
  context->Rsi = registers.rsi;
  context->Rdi = registers.rdi;
  context->R8 = registers.r8;
  context->R9 = registers.r9;
  context->R10 = registers.r10;
  context->R11 = registers.r11;
  context->R12 = registers.r12;
  context->R13 = registers.r13;
  context->R14 = registers.r14;
  context->R15 = registers.r15;
  context->Rip = registers.rip;
  context->EFlags = static_cast<DWORD>(registers.eflags);
  context->SegCs = static_cast<WORD>(registers.cs);
  context->SegDs = static_cast<WORD>(registers.ds);
  context->SegEs = static_cast<WORD>(registers.es);
  context->SegFs = static_cast<WORD>(registers.fs);
  context->SegGs = static_cast<WORD>(registers.gs);
  context->SegSs = static_cast<WORD>(registers.ss);
  static_assert(sizeof(floating_point) == sizeof(context->FltSave), "both are the FXSAVE area");
  std::memcpy(&context->FltSave, &floating_point, sizeof(context->FltSave));
  // MXCSR has a place in the FXSAVE area and a field of its own; both get the same value.
  context->MxCsr = floating_point.mxcsr;
  return true;
}

}  // namespace

bool MakeExceptionInformation(const Crash& crash, WER_RUNTIME_EXCEPTION_INFORMATION* information) {
  std::memset(information, 0, sizeof(*information));
  information->dwSize = sizeof(*information);
  information->bIsFatal = TRUE;
  if (!ReadContext(crash.thread, &information->context)) return false;
  // The signal details may be those of an earlier fault of this thread, which the tracer reports
  // in place of a kernel SIGSEGV, while the registers are from the present stop.
  platform_internal::ExceptionRecordFromSignal(
      crash.info.si_signo, crash.info.si_code, reinterpret_cast<uintptr_t>(crash.info.si_addr),
      EXCEPTION_READ_FAULT, &information->context, &information->exceptionRecord);
  information->hProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(crash.process));
  information->hThread = OpenThread(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(crash.thread));
  if (information->hProcess == nullptr || information->hThread == nullptr) {
    fprintf(stderr, "wer_service: handles of process %d thread %d: error %u\n", crash.process,
            crash.thread, GetLastError());
    // Either handle may have opened without the other. The closed values stay in the structure, so
    // after false the caller must not close them again.
    if (information->hProcess != nullptr) CloseHandle(information->hProcess);
    if (information->hThread != nullptr) CloseHandle(information->hThread);
    return false;
  }
  return true;
}

}  // namespace wer_service
