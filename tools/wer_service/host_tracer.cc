#include "tools/wer_service/host_tracer.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tools/wer_service/signal_relay.h"

namespace wer_service {
namespace {

bool IsFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
         signal == SIGTRAP;
}

uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }

// The signal sets of one thread's /proc status that the tracer reads.
struct SignalSets {
  uint64_t caught = 0;
  uint64_t ignored = 0;
  uint64_t shared_pending = 0;  // pending for the whole process
};

// Parses the hexadecimal set on the line of `text` that starts with `label`.
uint64_t SetNamed(const char* text, const char* label) {
  const char* line = strstr(text, label);
  return line == nullptr ? 0 : strtoull(line + strlen(label), nullptr, 16);
}

// The signal sets of thread `thread` of process `process`; nothing when the
// thread has ended. Read by the thread's own entry: the process id names the
// main thread, which may have ended while the others run on.
std::optional<SignalSets> ReadSignalSets(pid_t process, pid_t thread) {
  const std::string path =
      "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[8192];
  size_t size = 0;
  for (;;) {
    ssize_t count = read(fd, text + size, sizeof(text) - 1 - size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    size += static_cast<size_t>(count);
    if (size == sizeof(text) - 1) break;
  }
  close(fd);
  if (size == 0) return std::nullopt;
  text[size] = '\0';
  return SignalSets{SetNamed(text, "\nSigCgt:"), SetNamed(text, "\nSigIgn:"),
                    SetNamed(text, "\nShdPnd:")};
}

// Whether task `task` is a thread of process `process`: a signal 0 sent to
// it as a thread of that process reaches it.
bool IsThreadOf(pid_t process, pid_t task) {
  return syscall(SYS_tgkill, process, task, 0) == 0 || errno == EPERM;
}

// Forks the host, which waits until it is traced before it runs `argv`.
pid_t StartTraced(const std::vector<std::string>& argv, const SignalRelay& relay) {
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
    relay.RestoreForChild();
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
  // TRACEEXEC: an exec by any thread is seen, after which that thread alone
  // is left, under the main thread's id. TRACEVFORK and TRACEVFORKDONE: a
  // thread waiting for its vfork child is known, so that no one waits on it
  // to stop (the child, traced from birth, is let go at once).
  const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE |
                       PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SEIZE, child, nullptr, options) != 0) {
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

// Lets `thread` go on with `signal` (0 for none). False for a thread that
// vanished meanwhile (its host killed): it is gone, and nothing is said.
bool Continue(pid_t thread, int signal) {
  return ptrace(PTRACE_CONT, thread, nullptr,
                reinterpret_cast<void*>(static_cast<intptr_t>(signal))) == 0;
}

// A fault stop: the thread, its signal and how it came.
struct Fault {
  pid_t thread;
  int signal;
  siginfo_t info;
};

// A SIGSEGV the kernel sent of its own: the handler of a fault could not be
// run (no stack left to run it on).
bool IsKernelsOwn(const Fault& fault) {
  return fault.signal == SIGSEGV && fault.info.si_code == SI_KERNEL;
}

enum class Report { kTaken, kNone, kFailed };

// Traces one host until it ends.
//
// One fault at a time is let go (the "delivery"); faults that stop meanwhile
// wait at their stops, in order. A delivery ends at the thread's next stop,
// which the tracer asks for before letting it go: the kernel then stops it as
// soon as the signal is delivered, in the handler's frame before the handler
// runs, or before the SIGSEGV of a failed delivery. Only then is the next
// fault's disposition read, so it is the disposition that delivery will use.
class HostTracer {
 public:
  HostTracer(pid_t host, const CrashOffer& offer, const SignalRelay& relay)
      : host_(host), offer_(offer), relay_(relay) {
    live_.insert(host);
  }

  // The host's wait status once it has ended; -1 when waiting fails.
  int Run();

 private:
  // The next report: one kept by a hold, else one waitpid has ready.
  Report TakeReport(Stop* stop);
  void DrainReports();
  void Handle(const Stop& stop);
  // Whether `thread` (at its stop) is the host's, adding a new thread to
  // `live_`; a new task outside the host is let go.
  bool Adopt(pid_t thread);
  void Forget(pid_t thread);
  void OnStop(pid_t thread, int status);
  void OnExec();
  void OnSignal(pid_t thread, int signal);
  void DeliverWaiting();
  void Deliver(const Fault& fault);
  void RememberPassedFault(const Fault& fault);
  void OfferCrash(const Fault& fault);
  // Stops every thread of the host but `crashed` and waits until each is
  // stopped or gone (a thread inside vfork is asked, not waited for). Halted
  // threads are added to `held`; other stops that arrive meanwhile are kept
  // to be handled next, in order. False when the host ran exec meanwhile,
  // which ended every other thread, `crashed` too.
  bool HoldOthers(pid_t crashed, std::vector<pid_t>* held);
  bool IsStopped(pid_t thread) const;
  void OnRelayedSignal(pid_t thread, const siginfo_t& info);
  void OnOutsideSignal(const siginfo_t& info);
  bool HostHasPending(int signal) const;

  const pid_t host_;
  const CrashOffer& offer_;
  const SignalRelay& relay_;
  // Threads that may still run the host's code: seen at a stop, and not yet
  // at their exit.
  std::set<pid_t> live_;
  // Threads waiting for a vfork child to exec or end.
  std::set<pid_t> vforking_;
  // Reports a hold took while it waited, to be handled next, in order.
  std::deque<Stop> pending_;
  // Faults stopped while another was being delivered, in order.
  std::deque<Fault> waiting_;
  // The thread whose fault was let go and has not stopped since; 0 for none.
  pid_t delivering_ = 0;
  // Faults each thread passed on to the host's handler, by thread.
  std::map<pid_t, siginfo_t> passed_faults_;
  // A crash was offered: the host goes down with that signal, and its later
  // faults are passed on as they come.
  bool offered_ = false;
  // The host's wait status once it has ended.
  std::optional<int> ended_;
  // A relayed signal this process got, while the host's reports are read to
  // see whether the host got it too.
  std::optional<siginfo_t> in_hand_;
  // Relayed signals this process got and has not yet handled.
  std::deque<siginfo_t> own_signals_;
  // What each signal passed on to the host was when this process got it.
  std::map<int, siginfo_t> relayed_;
};

Report HostTracer::TakeReport(Stop* stop) {
  if (!pending_.empty()) {
    *stop = pending_.front();
    pending_.pop_front();
    return Report::kTaken;
  }
  stop->thread = waitpid(-1, &stop->status, __WALL | WNOHANG);
  if (stop->thread > 0) return Report::kTaken;
  return stop->thread == 0 || errno == EINTR ? Report::kNone : Report::kFailed;
}

void HostTracer::DrainReports() {
  Stop stop;
  while (!ended_ && TakeReport(&stop) == Report::kTaken) Handle(stop);
}

void HostTracer::Handle(const Stop& stop) {
  const pid_t thread = stop.thread;
  if (!WIFSTOPPED(stop.status)) {
    Forget(thread);
    if (thread == host_) ended_ = stop.status;
  } else if (Adopt(thread)) {
    OnStop(thread, stop.status);
  }
  DeliverWaiting();
}

bool HostTracer::Adopt(pid_t thread) {
  if (live_.count(thread) != 0) return true;
  if (IsThreadOf(host_, thread)) {
    live_.insert(thread);
    return true;
  }
  // A process the host started, traced from birth: it is not the host.
  ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
  return false;
}

void HostTracer::Forget(pid_t thread) {
  live_.erase(thread);
  vforking_.erase(thread);
  passed_faults_.erase(thread);
  std::erase_if(waiting_, [thread](const Fault& fault) { return fault.thread == thread; });
  if (thread == delivering_) delivering_ = 0;
}

void HostTracer::OnStop(pid_t thread, int status) {
  // Any stop of the delivering thread comes after its delivery.
  if (thread == delivering_) delivering_ = 0;
  switch (EventOf(status)) {
    case 0:
      OnSignal(thread, WSTOPSIG(status));
      return;
    case PTRACE_EVENT_STOP:
      // A group stop is kept (and listened through); a halt goes on.
      if (IsGroupStop(status)) {
        ptrace(PTRACE_LISTEN, thread, nullptr, nullptr);
      } else {
        Continue(thread, 0);
      }
      return;
    case PTRACE_EVENT_EXIT:
      // Past the host's code for good: let it finish its exit, which the
      // other threads of an exiting host may be waiting for.
      Forget(thread);
      break;
    case PTRACE_EVENT_EXEC:
      OnExec();
      break;
    case PTRACE_EVENT_VFORK:
      vforking_.insert(thread);
      break;
    case PTRACE_EVENT_VFORK_DONE:
      vforking_.erase(thread);
      break;
    default:  // a new thread or process was made: it is seen at its own first stop
      break;
  }
  Continue(thread, 0);
}

void HostTracer::OnExec() {
  // The thread that ran exec is the host's only one now, under its id.
  live_ = {host_};
  vforking_.clear();
  waiting_.clear();
  passed_faults_.clear();
  delivering_ = 0;
  offered_ = false;
}

void HostTracer::OnSignal(pid_t thread, int signal) {
  siginfo_t info;
  if (ptrace(PTRACE_GETSIGINFO, thread, nullptr, &info) != 0) {
    Continue(thread, signal);
    return;
  }
  if (IsFault(signal) && !offered_) {
    Fault fault{thread, signal, info};
    if (delivering_ != 0) {
      waiting_.push_back(fault);
    } else {
      Deliver(fault);
    }
    return;
  }
  if (IsRelayed(signal)) OnRelayedSignal(thread, info);
  Continue(thread, signal);
}

void HostTracer::DeliverWaiting() {
  while (delivering_ == 0 && !waiting_.empty()) {
    Fault fault = waiting_.front();
    waiting_.pop_front();
    Deliver(fault);
  }
}

void HostTracer::Deliver(const Fault& fault) {
  if (offered_) {
    Continue(fault.thread, fault.signal);
    return;
  }
  std::optional<SignalSets> sets = ReadSignalSets(host_, fault.thread);
  if (!sets.has_value()) {
    Continue(fault.thread, fault.signal);  // the thread is gone
  } else if ((sets->caught & Bit(fault.signal)) != 0) {
    RememberPassedFault(fault);
    // Asked to stop while it is stopped, the thread stops at its first
    // chance once it goes on: right after the delivery.
    ptrace(PTRACE_INTERRUPT, fault.thread, nullptr, nullptr);
    if (Continue(fault.thread, fault.signal)) delivering_ = fault.thread;
  } else if ((sets->ignored & Bit(fault.signal)) != 0) {
    Continue(fault.thread, fault.signal);  // dropped: nothing is delivered
  } else {
    OfferCrash(fault);
  }
}

void HostTracer::RememberPassedFault(const Fault& fault) {
  // A handler that cannot run for a fault other than SIGSEGV is followed by
  // SIGSEGVs of the kernel's own: the first fault is the one to report.
  if (IsKernelsOwn(fault) && passed_faults_.count(fault.thread) != 0) return;
  passed_faults_[fault.thread] = fault.info;
}

void HostTracer::OfferCrash(const Fault& fault) {
  siginfo_t info = fault.info;
  auto earlier = passed_faults_.find(fault.thread);
  if (IsKernelsOwn(fault) && earlier != passed_faults_.end()) info = earlier->second;
  offered_ = true;
  std::vector<pid_t> held;
  if (!HoldOthers(fault.thread, &held)) return;  // the thread is gone with the old image
  // A claimed host is already being killed; an unclaimed one dies of its
  // signal.
  offer_(Crash{host_, fault.thread, info});
  Continue(fault.thread, fault.signal);
  for (pid_t halted : held) Continue(halted, 0);
}

bool HostTracer::IsStopped(pid_t thread) const {
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [thread](const Fault& fault) { return fault.thread == thread; }) ||
         std::any_of(pending_.begin(), pending_.end(),
                     [thread](const Stop& stop) { return stop.thread == thread; });
}

bool HostTracer::HoldOthers(pid_t crashed, std::vector<pid_t>* held) {
  std::set<pid_t> awaited;
  for (pid_t thread : live_) {
    if (thread == crashed || IsStopped(thread)) continue;
    // One that cannot be interrupted is gone; its report will say so.
    if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) continue;
    // One inside vfork stops only once its child has run exec or ended,
    // which may wait on a held thread.
    if (vforking_.count(thread) == 0) awaited.insert(thread);
  }
  while (!awaited.empty()) {
    Stop stop;
    stop.thread = waitpid(-1, &stop.status, __WALL);
    if (stop.thread < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing left to wait for: the host is gone
    }
    if (WIFSTOPPED(stop.status) && !Adopt(stop.thread)) continue;
    awaited.erase(stop.thread);
    if (IsHalt(stop.status)) {
      held->push_back(stop.thread);
    } else if (IsExitStop(stop.status)) {
      Forget(stop.thread);
      Continue(stop.thread, 0);
    } else if (EventOf(stop.status) == PTRACE_EVENT_EXEC) {
      // Every thread stopped before the exec is gone; the one that ran it
      // now has the main thread's id.
      std::erase_if(pending_, [](const Stop& kept) { return WIFSTOPPED(kept.status); });
      pending_.push_back(stop);
      held->clear();
      return false;
    } else {
      pending_.push_back(stop);
      // The host's own end comes only after all its other threads'.
      if (stop.thread == host_ && !WIFSTOPPED(stop.status)) return true;
    }
  }
  return true;
}

void HostTracer::OnRelayedSignal(pid_t thread, const siginfo_t& info) {
  if (info.si_code == SI_USER && info.si_pid == getpid()) {
    // One this process passed on: the host gets it as it came here.
    auto relayed = relayed_.find(info.si_signo);
    if (relayed != relayed_.end()) {
      ptrace(PTRACE_SETSIGINFO, thread, nullptr, &relayed->second);
      relayed_.erase(relayed);
    }
    return;
  }
  // Sent to the host. If this process got the same one, it was sent to the
  // process group: the host has it, and this process's copy is not passed on.
  if (in_hand_.has_value() && SameSending(*in_hand_, info)) {
    in_hand_.reset();
    return;
  }
  siginfo_t own;
  if (relay_.TakePending(info.si_signo, &own) && !SameSending(own, info)) {
    own_signals_.push_back(own);
  }
}

bool HostTracer::HostHasPending(int signal) const {
  // The process's pending set is the same in every thread's status: the
  // first thread that can still be read tells it.
  for (pid_t thread : live_) {
    std::optional<SignalSets> sets = ReadSignalSets(host_, thread);
    if (sets.has_value()) return (sets->shared_pending & Bit(signal)) != 0;
  }
  return false;
}

void HostTracer::OnOutsideSignal(const siginfo_t& info) {
  // The host's copy of a signal sent to the process group was queued before
  // this process's: it is pending still, or a thread of the host has taken
  // it, stopped, and its report is waiting. The pending sets are read first,
  // so that a copy taken after that read is among the reports.
  if (HostHasPending(info.si_signo)) return;
  in_hand_ = info;
  DrainReports();
  if (!in_hand_.has_value() || ended_) return;
  in_hand_.reset();
  relayed_[info.si_signo] = info;
  kill(host_, info.si_signo);
}

int HostTracer::Run() {
  for (;;) {
    if (ended_) return *ended_;
    Stop stop;
    switch (TakeReport(&stop)) {
      case Report::kTaken:
        Handle(stop);
        continue;
      case Report::kFailed:
        perror("wer_service: waitpid");
        return -1;
      case Report::kNone:
        break;
    }
    if (!own_signals_.empty()) {
      siginfo_t own = own_signals_.front();
      own_signals_.pop_front();
      OnOutsideSignal(own);
      continue;
    }
    siginfo_t info;
    if (relay_.Wait(&info)) OnOutsideSignal(info);
  }
}

}  // namespace

int TraceHost(const std::vector<std::string>& argv, const CrashOffer& offer, pid_t* host_id) {
  SignalRelay relay;
  const pid_t host = StartTraced(argv, relay);
  *host_id = host;
  if (host < 0) return -1;
  return HostTracer(host, offer, relay).Run();
}

}  // namespace wer_service
