// Faults a host raises on purpose, written in assembly so that no compiler or
// sanitizer turns them into something else or stops them before they fault,
// and the line by which a host names the thread about to fault.
#ifndef TESTS_HOST_HOST_FAULTS_H_
#define TESTS_HOST_HOST_FAULTS_H_

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace host {

// Prints "crashing thread: <id>" on standard output, flushed, for the report
// to be checked against.
inline void SayCrashingThread() {
  printf("crashing thread: %d\n", gettid());
  fflush(stdout);
}

// The thread id of the last such line in `out`; "?" without one.
inline std::string CrashingThread(const std::string& out) {
  const std::string label = "crashing thread: ";
  size_t at = out.rfind(label);
  if (at == std::string::npos) return "?";
  size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

// The thread ids of all such lines in `out`, in order.
inline std::vector<std::string> CrashingThreads(const std::string& out) {
  const std::string label = "crashing thread: ";
  std::vector<std::string> threads;
  for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    size_t start = at + label.size();
    threads.push_back(out.substr(start, out.find('\n', start) - start));
  }
  return threads;
}

// A write to address 0.
inline void WriteThroughNull() { asm volatile("movl $1, 0" ::: "memory"); }

// A write to address 0 that the handler of InstallFaultSkipper takes and
// resumes after, as a garbage collector's or a JIT's handler goes on once it
// has dealt with a guard page.
inline void TakeHandledFault() {
  asm volatile(
      "leaq 1f(%%rip), %%rdx\n"  // where the handler resumes
      "movl $1, 0\n"
      "1:\n" ::
          : "rdx", "memory");
}

// Makes SIGSEGV's handler one that resumes a TakeHandledFault.
inline void InstallFaultSkipper() {
  struct sigaction action = {};
  action.sa_sigaction = [](int, siginfo_t*, void* context) {
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    registers[REG_RIP] = registers[REG_RDX];
  };
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

// Takes 4 KiB more of the calling thread's stack, and again, until the guard
// below the stack stops it.
[[noreturn]] inline void OverflowTheStack() {
  asm volatile(
      "1:\n"
      "  subq $4096, %%rsp\n"
      "  movq $0, (%%rsp)\n"
      "  jmp 1b\n" ::
          : "memory");
  __builtin_unreachable();
}

}  // namespace host

#endif  // TESTS_HOST_HOST_FAULTS_H_
