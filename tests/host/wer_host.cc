// A host for the error-reporting service's tests: loads libfaultwatch.so,
// registers (starting the real handler) and, unless told not to, registers
// the library itself as its error-reporting module; then crashes in a way
// its own exception handling cannot take. Prints the id of each thread that
// crashes before it does.
//
//   wer_host overflow      a thread that never called into the library, and
//                          so has no alternate stack, overflows its stack
//   wer_host overflow-together N [unregistered]
//                          N such threads overflow at once (freed together
//                          from a barrier); with "unregistered", no module is
//                          registered
//   wer_host default-segv  SIGSEGV reset to its default, then a null write
//   wer_host unregistered  the same, with no module registered
//   wer_host handled       a null write that the library's filter takes
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "include/faultwatch/faultwatch.h"
#include "tests/host/host_faults.h"
#include "tests/host/host_process.h"

namespace {

// Drops the calling thread's alternate stack, names the thread, waits at
// `start` (when given) and overflows the stack.
void OverflowWithoutAlternateStack(std::barrier<>* start) {
  // A sanitizer's runtime may have given the thread a stack of its own.
  stack_t none = {};
  none.ss_flags = SS_DISABLE;
  sigaltstack(&none, nullptr);
  host::SayCrashingThread();
  if (start != nullptr) start->arrive_and_wait();
  host::OverflowTheStack();
}

// `count` threads that never called into the library overflow their stacks
// as nearly at once as they can be made to.
void OverflowTogether(int count) {
  std::barrier start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(OverflowWithoutAlternateStack, &start);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  host::Library lib(FAULTWATCH_LIBRARY_PATH);
  auto register_handler =
      HOST_FUNCTION(lib, register_crash_handler_with_version);
  auto register_module = HOST_FUNCTION(lib, register_wer_module);
  bool started = register_handler("Game", "1.0");
  const bool together = mode == "overflow-together";
  const bool unregistered =
      mode == "unregistered" || (together && argc > 3 && std::string(argv[3]) == "unregistered");
  bool registered = !unregistered && register_module(FAULTWATCH_LIBRARY_PATH);
  printf("started: %d, module registered: %d\n", started, registered);
  fflush(stdout);
  if (mode == "overflow") {
    std::thread(OverflowWithoutAlternateStack, nullptr).join();
  } else if (together) {
    OverflowTogether(argc > 2 ? atoi(argv[2]) : 2);
  } else if (mode == "default-segv" || mode == "unregistered" || mode == "handled") {
    if (mode != "handled") signal(SIGSEGV, SIG_DFL);
    host::SayCrashingThread();
    host::WriteThroughNull();
  }
  printf("survived\n");
  return 0;
}
