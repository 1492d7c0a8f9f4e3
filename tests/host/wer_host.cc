// A host for the error-reporting service's tests: loads libfaultwatch.so,
// registers (starting the real handler) and, unless told not to, registers
// the library itself as its error-reporting module; then crashes in a way
// its own exception handling cannot take. Prints the id of the thread that
// crashes before it does.
//
//   wer_host overflow      a thread that never called into the library, and
//                          so has no alternate stack, overflows its stack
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
#include "tests/host/host_faults.h"
#include "tests/host/host_process.h"

namespace {

void OverflowWithoutAlternateStack() {
  // A sanitizer's runtime may have given the thread a stack of its own.
  stack_t none = {};
  none.ss_flags = SS_DISABLE;
  sigaltstack(&none, nullptr);
  host::SayCrashingThread();
  host::OverflowTheStack();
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
    host::SayCrashingThread();
    host::WriteThroughNull();
  }
  printf("survived\n");
  return 0;
}
