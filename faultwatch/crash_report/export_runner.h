// The catch-all around the body of every exported function: an exception
// that leaves a body is reported on standard error, written straight there
// whatever the log destination, and rethrown unchanged to the host.
//
//   "Faultwatch: exception in <name>: <what()>\n"   a standard exception
//   "Faultwatch: exception in <name>\n"             anything else
//
// Before the body runs, the calling thread is given an alternate signal stack
// if it has none (once per thread, platform/alternate_stack.h): a thread that
// has called into the library can still have a stack overflow reported, as
// every thread can on Windows.
#ifndef CRASH_REPORT_EXPORT_RUNNER_H_
#define CRASH_REPORT_EXPORT_RUNNER_H_

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/alternate_stack.h"

namespace crash_reporter {

// Runs `body` and returns its result (any type, void included).
template <typename Body>
decltype(auto) RunGuarded(const char* name, Body&& body) {
  EnsureAlternateSignalStack();
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& exception) {
    fprintf(stderr, "Faultwatch: exception in %s: %s\n", name, exception.what());
    fflush(stderr);
    throw;
  } catch (...) {
    fprintf(stderr, "Faultwatch: exception in %s\n", name);
    fflush(stderr);
    throw;
  }
}

template <typename Body>
bool RunExport(const char* name, Body&& body) {
  return RunGuarded(name, std::forward<Body>(body));
}

template <typename Body>
void RunVoidExport(const char* name, Body&& body) {
  RunGuarded(name, std::forward<Body>(body));
}

}  // namespace crash_reporter

#endif  // CRASH_REPORT_EXPORT_RUNNER_H_
