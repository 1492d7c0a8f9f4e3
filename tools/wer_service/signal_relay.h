// The signals that wer_service passes on to the host it runs, and the one
// wait by which it learns both of these signals and of its host's stops.
//
// A terminal's Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT) and hang-up (SIGHUP), and a
// SIGTERM sent to a job, go to a whole process group: to the host and to
// wer_service both. Others send to wer_service alone, the one process they
// know. The host is to get each of these signals as it would without
// wer_service: once, from its sender. So wer_service never takes their
// default actions: it keeps them blocked, takes each one it gets with
// sigwaitinfo, and its tracer passes it on unless the host got the same
// signal itself (host_tracer.h).
#ifndef TOOLS_WER_SERVICE_SIGNAL_RELAY_H_
#define TOOLS_WER_SERVICE_SIGNAL_RELAY_H_

#include <signal.h>

namespace wer_service {

// Whether wer_service passes `signal` on: SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1 and SIGUSR2, the signals whose default would end it and that others
// send to a program to stop it or to tell it something.
bool IsRelayed(int signal);

// Whether `a` and `b` are the same signal sent the same way: the same signal,
// code, sending process and sending user.
bool SameSending(const siginfo_t& a, const siginfo_t& b);

// Blocks SIGCHLD and the relayed signals in this process for its life, and
// gives SIGCHLD its default action (a tracee's stops are learnt from it).
// One at a time, made and used by the one thread of wer_service.
class SignalRelay {
 public:
  SignalRelay();
  ~SignalRelay();  // puts the mask and SIGCHLD's action back
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // Gives the calling process the signal mask and SIGCHLD action this process
  // had before: for the host, between fork and exec, so that it starts as it
  // would without wer_service. Async-signal-safe.
  void RestoreForChild() const;

  // Waits until a child has news (SIGCHLD: false) or a relayed signal came
  // (true, the signal in `info`). A child's news that came before the call
  // ends it at once; the caller then asks waitpid for every report waiting.
  bool Wait(siginfo_t* info) const;

  // Takes a relayed `signal` that is pending for this process, without
  // waiting; false when there is none.
  bool TakePending(int signal, siginfo_t* info) const;

 private:
  sigset_t waited_;
  sigset_t original_mask_;
  struct sigaction original_child_action_;
};

}  // namespace wer_service

#endif  // TOOLS_WER_SERVICE_SIGNAL_RELAY_H_
