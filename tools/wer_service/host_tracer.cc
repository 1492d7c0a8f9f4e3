#include "tools/wer_service/host_tracer.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace wer_service {
namespace {

bool IsFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
         signal == SIGTRAP;
}

// Whether `signal` would take its default action in process `pid`: neither
// caught nor ignored, as /proc/<pid>/status says.
bool HasDefaultAction(pid_t pid, int signal) {
  // Read with stdio: a process killed meanwhile fails the read, which a C++
  // stream would throw for.
  FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return false;
  uint64_t handled = 0;
  char line[256];
  while (fgets(line, sizeof(line), status) != nullptr) {
    if (strncmp(line, "SigCgt:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) {
      handled |= strtoull(line + 7, nullptr, 16);
    }
  }
  fclose(status);
  return (handled & (uint64_t{1} << (signal - 1))) == 0;
}

// Forks the host, which waits until it is traced before it runs `argv`.
pid_t StartTraced(const std::vector<std::string>& argv) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    perror("wer_service: pipe");
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(127);
    execvp(arguments[0], arguments.data());
    fprintf(stderr, "wer_service: cannot run %s: %s\n", arguments[0], strerror(errno));
    _exit(127);
  }
  close(go[0]);
  if (child < 0) {
    perror("wer_service: fork");
    close(go[1]);
    return -1;
  }
  // EXITKILL: should this service die, the host dies with it rather than
  // stay stopped. TRACEEXIT: a thread's exit is seen before it happens, so
  // that a thread that has begun to exit is never waited on to stop.
  if (ptrace(PTRACE_SEIZE, child, nullptr,
             PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
    perror("wer_service: PTRACE_SEIZE");
    close(go[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  if (write(go[1], "g", 1) != 1) perror("wer_service: starting the host");
  close(go[1]);
  return child;
}

// One report of waitpid: a thread and its wait status.
struct Stop {
  pid_t thread;
  int status;
};

int EventOf(int status) { return status >> 16; }

bool IsGroupStop(int status) {
  const int signal = WSTOPSIG(status);
  return EventOf(status) == PTRACE_EVENT_STOP &&
         (signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU);
}

// A stop in which the thread only halted: an interrupt of this service's, or
// a new thread's first stop. Nothing is to be passed on when it goes on.
bool IsHalt(int status) {
  return WIFSTOPPED(status) && EventOf(status) == PTRACE_EVENT_STOP && !IsGroupStop(status);
}

bool IsExitStop(int status) {
  return WIFSTOPPED(status) && EventOf(status) == PTRACE_EVENT_EXIT;
}

// Lets `thread` go on with `signal` (0 for none). A thread that vanished
// meanwhile (its host killed) fails this quietly: it is gone.
void Continue(pid_t thread, int signal) {
  ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
}

// Traces one host until it ends.
//
// A fault reaches the host's handler or its default action by a process-wide
// disposition, which another thread's fault can change at any time: when the
// kernel cannot run the handler for a fault (no stack left to run it on), it
// puts SIGSEGV back to its default. So from the moment a fault's disposition
// is read until that signal is delivered, no other thread of the host runs:
// every other thread is held at a stop, and the faulting thread is held again
// at its next stop after the delivery (in the handler's frame, after a failed
// delivery, or at its exit). A fault another thread delivered earlier has
// been delivered by the time that thread is held.
class HostTracer {
 public:
  HostTracer(pid_t host, const CrashOffer& offer) : host_(host), offer_(offer) {
    live_.insert(host);
  }

  // The host's wait status once it has ended; -1 when waiting fails.
  int Run();

 private:
  // The next stop to handle: one taken while holding threads, else the next
  // report of waitpid. False when waiting fails.
  bool NextStop(Stop* stop);
  bool HasPendingStop(pid_t thread) const;
  // Stops every thread of `threads` and waits until each is stopped or gone.
  // A thread that merely halted is added to `held`; any other stop that
  // arrives meanwhile is kept to be handled next, in order.
  void Hold(const std::set<pid_t>& threads, std::vector<pid_t>* held);
  // Every live thread but `thread` that is not stopped already.
  std::set<pid_t> OthersThan(pid_t thread) const;
  void OnSignal(pid_t thread, int signal);
  // A fault of `thread`, stopped at its delivery, with the host held.
  void OnFault(pid_t thread, int signal, siginfo_t info);

  const pid_t host_;
  const CrashOffer& offer_;
  // Threads that may still run the host's code: seen at a stop, and not yet
  // at their exit.
  std::set<pid_t> live_;
  std::deque<Stop> pending_;
  // Faults each thread passed on to the host's handler, by thread.
  std::map<pid_t, siginfo_t> passed_faults_;
  // A crash was offered: the host goes down with that signal, and its later
  // faults are passed on as they come.
  bool offered_ = false;
};

bool HostTracer::NextStop(Stop* stop) {
  if (!pending_.empty()) {
    *stop = pending_.front();
    pending_.pop_front();
    return true;
  }
  for (;;) {
    stop->thread = waitpid(-1, &stop->status, __WALL);
    if (stop->thread >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool HostTracer::HasPendingStop(pid_t thread) const {
  for (const Stop& stop : pending_) {
    if (stop.thread == thread) return true;
  }
  return false;
}

std::set<pid_t> HostTracer::OthersThan(pid_t thread) const {
  std::set<pid_t> others;
  for (pid_t other : live_) {
    if (other != thread && !HasPendingStop(other)) others.insert(other);
  }
  return others;
}

void HostTracer::Hold(const std::set<pid_t>& threads, std::vector<pid_t>* held) {
  std::set<pid_t> awaited;
  for (pid_t thread : threads) {
    // A thread that cannot be interrupted has vanished without a report (a
    // thread that another one's exec replaced).
    if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0) {
      awaited.insert(thread);
    } else {
      live_.erase(thread);
    }
  }
  while (!awaited.empty()) {
    int status = 0;
    pid_t thread = waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR) continue;
      return;  // nothing left to wait for: the host is gone
    }
    awaited.erase(thread);
    if (IsHalt(status)) {
      live_.insert(thread);  // it may be a new thread's first stop
      held->push_back(thread);
    } else if (IsExitStop(status)) {
      // Past the host's code for good: let it finish its exit, which the
      // other threads of an exiting host may be waiting for.
      live_.erase(thread);
      Continue(thread, 0);
    } else {
      pending_.push_back(Stop{thread, status});
      // The host's own end comes only after all its other threads'.
      if (thread == host_ && !WIFSTOPPED(status)) awaited.clear();
    }
  }
}

void HostTracer::OnFault(pid_t thread, int signal, siginfo_t info) {
  if (HasDefaultAction(host_, signal)) {
    auto earlier = passed_faults_.find(thread);
    if (signal == SIGSEGV && info.si_code == SI_KERNEL && earlier != passed_faults_.end()) {
      info = earlier->second;
    }
    offered_ = true;
    // A claimed host is already being killed; an unclaimed one dies of its
    // signal.
    offer_(Crash{host_, thread, info});
  } else {
    passed_faults_[thread] = info;
  }
}

void HostTracer::OnSignal(pid_t thread, int signal) {
  siginfo_t info;
  if (!IsFault(signal) || offered_ || ptrace(PTRACE_GETSIGINFO, thread, nullptr, &info) != 0) {
    Continue(thread, signal);
    return;
  }
  std::vector<pid_t> held;
  Hold(OthersThan(thread), &held);
  OnFault(thread, signal, info);
  Continue(thread, signal);
  Hold({thread}, &held);
  for (pid_t halted : held) Continue(halted, 0);
}

int HostTracer::Run() {
  for (;;) {
    Stop stop;
    if (!NextStop(&stop)) {
      perror("wer_service: waitpid");
      return -1;
    }
    const pid_t thread = stop.thread;
    const int status = stop.status;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live_.erase(thread);
      passed_faults_.erase(thread);
      if (thread == host_) return status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    if (IsExitStop(status)) {
      live_.erase(thread);
      Continue(thread, 0);
      continue;
    }
    live_.insert(thread);
    if (IsGroupStop(status)) {
      // A group stop is kept (and listened through).
      ptrace(PTRACE_LISTEN, thread, nullptr, nullptr);
    } else if (EventOf(status) != 0) {
      // A halt, or a new thread was made.
      Continue(thread, 0);
    } else {
      OnSignal(thread, WSTOPSIG(status));
    }
  }
}

}  // namespace

int TraceHost(const std::vector<std::string>& argv, const CrashOffer& offer, pid_t* host_id) {
  const pid_t host = StartTraced(argv);
  *host_id = host;
  if (host < 0) return -1;
  return HostTracer(host, offer).Run();
}

}  // namespace wer_service
