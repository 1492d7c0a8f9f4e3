// Runs a host under ptrace, as the error-reporting service watches the
// processes it serves, and stops it where the kernel would end it by a
// hardware fault's default action.
//
// The host is started with PTRACE_SEIZE (its threads are traced as they are
// made; the processes it starts are not), so that the service may read and
// write its memory and take its handles. Every signal is passed on as it
// came; a fault that the host catches goes to its own handler untouched.
//
// Several threads may fault at once, and one's failed delivery puts SIGSEGV
// back to its default for all: so while a fault's disposition is read and
// its signal delivered, every other thread of the host is held at a stop.
// Whatever the number of threads that fault together, a host's crash is
// offered once.
#ifndef TOOLS_WER_SERVICE_HOST_TRACER_H_
#define TOOLS_WER_SERVICE_HOST_TRACER_H_

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace wer_service {

// One thread of the host, stopped at a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE
// or SIGTRAP) whose disposition is the default: the host's own handling did
// not take it.
struct Crash {
  pid_t process;
  pid_t thread;
  // The fault. When the kernel could not run the host's handler for a fault
  // (no stack left to run it on) and ended the thread with a SIGSEGV of its
  // own, this is the first fault, which the handler never saw.
  siginfo_t info;
};

// Called at most once per host, with the crashed thread and every other
// thread of the host stopped; true when it claimed the crash (and ended the
// host). Either way the thread is then released with its signal and the
// others let go, so a host is never left stopped; the host's later faults
// are passed on as they come, for it is going down.
using CrashOffer = std::function<bool(const Crash&)>;

// Starts `argv` (argv[0] looked up on PATH) with this process's standard
// streams and environment, traces it until it ends and returns its wait
// status, and its process id in `host`; -1 when it cannot be started or
// traced (the reason is printed).
int TraceHost(const std::vector<std::string>& argv, const CrashOffer& offer, pid_t* host);

}  // namespace wer_service

#endif  // TOOLS_WER_SERVICE_HOST_TRACER_H_
