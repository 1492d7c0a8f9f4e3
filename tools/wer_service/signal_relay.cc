/*
 * Keeps a fixed set of signals blocked so that they stay pending until taken synchronously, with
 * no handler involved. Wait and TakePending draw on the same pending signals, so one taken by
 * either is gone for the other.
 */
#include "tools/wer_service/signal_relay.h"

#include <cerrno>
#include <ctime>

namespace wer_service {
namespace {

constexpr int kRelayed[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

}  // namespace

bool IsRelayed(int signal) {
  for (int relayed : kRelayed) {
    if (signal == relayed) return true;
  }
  return false;
}

bool SameSending(const siginfo_t& a, const siginfo_t& b) {
  // Two kill calls from one process with the same signal also compare equal.
  return a.si_signo == b.si_signo && a.si_code == b.si_code && a.si_pid == b.si_pid &&
         a.si_uid == b.si_uid;
}

SignalRelay::SignalRelay() {
  sigemptyset(&waited_);
  sigaddset(&waited_, SIGCHLD);
  for (int signal : kRelayed) sigaddset(&waited_, signal);
  sigprocmask(SIG_BLOCK, &waited_, &original_mask_);
  // An ignored SIGCHLD would be discarded, and would let the kernel reap
  // the host unseen.
  struct sigaction child_default = {};
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  sigaction(SIGCHLD, &child_default, &original_child_action_);
}

SignalRelay::~SignalRelay() { RestoreForChild(); }

void SignalRelay::RestoreForChild() const {
  // The action goes back before the mask, so a SIGCHLD still pending when unblocked meets the
  // original action.
  sigaction(SIGCHLD, &original_child_action_, nullptr);
  sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
}

bool SignalRelay::Wait(siginfo_t* info) const {
  for (;;) {
    int signal = sigwaitinfo(&waited_, info);
    // Pending SIGCHLDs merge, so one may stand for several children's changes.
    if (signal == SIGCHLD) return false;
    if (signal > 0) return true;
    if (errno != EINTR) return false;  // cannot happen with a valid set; look at the children
  }
}

bool SignalRelay::TakePending(int signal, siginfo_t* info) const {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  const timespec now = {0, 0};
  // The zero timeout makes this a poll: with nothing pending it returns -1, which matches no
  // signal.
  return sigtimedwait(&one, info, &now) == signal;
}

}  // namespace wer_service
