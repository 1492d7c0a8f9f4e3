#include "embercase/client/crash_paths.h"

#include <signal.h>

namespace embercase {

// The hand-over to the handler is not built yet: every path lets the crash
// go on as if nothing were installed.
LONG UnhandledExceptionHandler(EXCEPTION_POINTERS* pointers) { return EXCEPTION_CONTINUE_SEARCH; }

LONG OnHeapCorruption(EXCEPTION_POINTERS* pointers) { return EXCEPTION_CONTINUE_SEARCH; }

void OnAbortSignal(int signal_number) {
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace embercase
