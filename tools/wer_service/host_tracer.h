// Runs a host under ptrace, as the error-reporting service watches the
// processes it serves, and stops it where the kernel would end it by a
// hardware fault's default action.
//
// The host is started with PTRACE_SEIZE, and its threads are traced as they
// are made. The processes it starts are not: a new task outside the host's
// thread group (a fork, a vfork or posix_spawn, a clone with another exit
// signal) is let go at its first stop and never offered. Every signal is
// passed on as it came; a fault that the host catches goes to its own
// handler untouched.
//
// A thread is stopped only where its own event asks for it. The one
// exception is a crash: while it is offered, every other thread of the host
// is held at a stop (a thread inside vfork or posix_spawn, whose wait for its
// child no stop can end, is asked to stop and held as soon as it returns).
//
// Faults are delivered one at a time, and the disposition of each is read
// afresh just before it is delivered: a fault whose delivery fails (a caught
// SIGSEGV with no stack left to run the handler on) puts SIGSEGV back to its
// default for the whole process, so a fault is let go only once the delivery
// before it has reached the handler or failed. Whatever the number of threads
// that fault together, a host's crash is offered once.
//
// The signals of signal_relay.h that reach wer_service are passed on to the
// host, unless the host got the same one itself (sent to the whole process
// group): the host gets each once, with its original sender.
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

// Called at most once per host image, with the crashed thread and every other
// thread of the host held as above; true when it claimed the crash (and ended
// the host). Either way the thread is then released with its signal and the
// others let go, so a host is never left stopped; the host's later faults are
// passed on as they come, for it is going down.
using CrashOffer = std::function<bool(const Crash&)>;

// Starts `argv` (argv[0] looked up on PATH) with this process's standard
// streams, environment and signal mask, traces it until it ends and returns
// its wait status, and its process id in `host`; -1 when it cannot be started
// or traced (the reason is printed). Takes this process's signals for the
// time (signal_relay.h); one host at a time.
int TraceHost(const std::vector<std::string>& argv, const CrashOffer& offer, pid_t* host);

}  // namespace wer_service

#endif  // TOOLS_WER_SERVICE_HOST_TRACER_H_
