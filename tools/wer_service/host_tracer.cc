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
#include <map>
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
  // stay stopped.
  if (ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL) != 0) {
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

}  // namespace

int TraceHost(const std::vector<std::string>& argv, const CrashOffer& offer, pid_t* host_id) {
  const pid_t host = StartTraced(argv);
  *host_id = host;
  if (host < 0) return -1;
  // Faults each thread passed on to the host's handler, by thread.
  std::map<pid_t, siginfo_t> passed_faults;
  for (;;) {
    int status = 0;
    pid_t thread = waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR) continue;
      perror("wer_service: waitpid");
      return -1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      passed_faults.erase(thread);
      if (thread == host) return status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_STOP) {
      // A group stop is kept (and listened through); a new thread's first
      // stop is not one.
      bool group_stop =
          signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
      ptrace(group_stop ? PTRACE_LISTEN : PTRACE_CONT, thread, nullptr, nullptr);
      continue;
    }
    if (event != 0) {  // a new thread was made
      ptrace(PTRACE_CONT, thread, nullptr, nullptr);
      continue;
    }
    siginfo_t info;
    if (IsFault(signal) && ptrace(PTRACE_GETSIGINFO, thread, nullptr, &info) == 0) {
      if (!HasDefaultAction(host, signal)) {
        passed_faults[thread] = info;
      } else {
        auto earlier = passed_faults.find(thread);
        if (signal == SIGSEGV && info.si_code == SI_KERNEL && earlier != passed_faults.end()) {
          info = earlier->second;
        }
        passed_faults.erase(thread);
        offer(Crash{host, thread, info});
      }
    }
    // A claimed host is already being killed; an unclaimed one dies of its
    // signal; anything else goes on as it would untraced.
    ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
}

}  // namespace wer_service
