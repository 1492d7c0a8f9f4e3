// A host for the error-reporting service's tests: loads libfaultwatch.so,
// registers (starting the real handler) and, unless told not to, registers
// the library itself as its error-reporting module; then crashes in a way
// its own exception handling cannot take. Prints the id of the thread that
// crashes before it does.
//
//   wer_host overflow      a thread without an alternate stack overflows it
//   wer_host default-segv  SIGSEGV reset to its default, then a null write
//   wer_host unregistered  the same, with no module registered
//   wer_host handled       a null write that the library's filter takes
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "include/faultwatch/faultwatch.h"
#include "tests/host/host_process.h"

namespace {

// Calls itself for good, 4 KiB of stack a call, in assembly so that no
// compiler or sanitizer turns it into a loop or moves its frames elsewhere.
extern "C" void HostRecurse();
asm(R"(
        .text
HostRecurse:
        subq $4096, %rsp
        movq $0, (%rsp)
        call HostRecurse
        addq $4096, %rsp
        ret
        .section .note.GNU-stack,"",@progbits
)");

void WriteThroughNull() { asm volatile("movl $1, 0" ::: "memory"); }

void SayCrashingThread() {
  printf("crashing thread: %d\n", gettid());
  fflush(stdout);
}

void OverflowWithoutAlternateStack() {
  stack_t none = {};
  none.ss_flags = SS_DISABLE;
  sigaltstack(&none, nullptr);
  SayCrashingThread();
  HostRecurse();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  host::Library lib(FAULTWATCH_LIBRARY_PATH);
  auto register_handler =
      HOST_FUNCTION(lib, register_crash_handler_with_version);
  auto register_module = HOST_FUNCTION(lib, register_wer_module);
  bool started = register_handler("Game", "1.0");
  bool registered = mode != "unregistered" && register_module(FAULTWATCH_LIBRARY_PATH);
  printf("started: %d, module registered: %d\n", started, registered);
  fflush(stdout);
  if (mode == "overflow") {
    std::thread(OverflowWithoutAlternateStack).join();
  } else if (mode == "default-segv" || mode == "unregistered" || mode == "handled") {
    if (mode != "handled") signal(SIGSEGV, SIG_DFL);
    SayCrashingThread();
    WriteThroughNull();
  }
  printf("survived\n");
  return 0;
}
