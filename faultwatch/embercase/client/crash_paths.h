// The crash paths a start or attach installs: the unhandled-exception
// filter, the first vectored handler (heap corruption only) and the abort
// signal's handler. Each hands the crash to the handler process through the
// crash event and the crash exception information of CrashClientState.
//
// In a process forked from the one that installed them, before it starts or
// attaches itself (StateIsInherited), they step aside and signal nothing:
// UnhandledExceptionHandler answers EXCEPTION_CONTINUE_SEARCH, so the fault
// takes its signal's default action, and OnAbortSignal ends the process by
// SIGABRT's. Otherwise UnhandledExceptionHandler never returns.
#ifndef EMBERCASE_CLIENT_CRASH_PATHS_H_
#define EMBERCASE_CLIENT_CRASH_PATHS_H_

#include "platform/exceptions.h"

namespace embercase {

LONG UnhandledExceptionHandler(EXCEPTION_POINTERS* pointers);
LONG OnHeapCorruption(EXCEPTION_POINTERS* pointers);
void OnAbortSignal(int signal);

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_CRASH_PATHS_H_
