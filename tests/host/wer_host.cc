// A host for the error-reporting service's tests: loads libfaultwatch.so,
// registers (starting the real handler) and, unless told not to, registers
// the library itself as its error-reporting module; then crashes in a way
// its own exception handling cannot take, or does what the service must
// leave undisturbed. Prints the id of each thread that crashes before it
// does.
//
//   wer_host overflow      a thread that never called into the library, and
//                          so has no alternate stack, overflows its stack
//   wer_host overflow-together N [unregistered]
//                          N such threads overflow at once (freed together
//                          from a barrier); with "unregistered", no module is
//                          registered
//   wer_host default-segv  SIGSEGV reset to its default, then a null write
//   wer_host unregistered  the same, with no module registered
//   wer_host handled       a null write that the library's filter takes
//   wer_host spawn-fifo FIFO handled|overflow
//                          a thread posix_spawns /bin/true with its standard
//                          input opened from FIFO, so that the spawn waits
//                          until a writer opens FIFO; meanwhile the main
//                          thread takes a fault its own handler takes, and
//                          then another thread opens FIFO ("handled"), or a
//                          thread without an alternate stack overflows
//   wer_host exec-race N   N threads take handled faults without end while
//                          another runs exec, to wer_host exec-done
//   wer_host eintr CALL    a thread waits in CALL (epoll, sigtimedwait, semop
//                          or recv with a receive timeout) while the main
//                          thread takes 20 handled faults; prints how often
//                          the call returned EINTR
//   wer_host clone-child   SIGSEGV reset to its default; a child made by
//                          clone() with no exit signal writes through null
//   wer_host main-exits-overflow
//                          annotates; the main thread ends (pthread_exit) and
//                          then a thread with no alternate stack overflows
// Without the library:
//   wer_host signal-exit   SIGHUP, SIGINT and SIGTERM's handler prints the
//                          signal and its sender and exits with 3; prints
//                          "ready" and waits
//   wer_host exec-done     prints "exec done" and exits
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "include/faultwatch/faultwatch.h"
#include "tests/host/host_faults.h"
#include "tests/host/host_process.h"
#include "tests/support/proc_files.h"

extern char** environ;

namespace {

// Drops the calling thread's alternate stack, names the thread, waits at
// `start` (when given) and overflows the stack.
void OverflowWithoutAlternateStack(std::barrier<>* start) {
  // A sanitizer's runtime may have given the thread a stack of its own.
  stack_t none = {};
  none.ss_flags = SS_DISABLE;
  sigaltstack(&none, nullptr);
  host::SayCrashingThread();
  if (start != nullptr) start->arrive_and_wait();
  host::OverflowTheStack();
}

// `count` threads that never called into the library overflow their stacks
// as nearly at once as they can be made to.
void OverflowTogether(int count) {
  std::barrier start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(OverflowWithoutAlternateStack, &start);
  for (std::thread& thread : threads) thread.join();
}

// The first word of /proc/self/task/<thread>/<file>; empty when unreadable.
std::string FirstWord(pid_t thread, const char* file) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/" + file);
  std::string word;
  in >> word;
  return word;
}

// Waits (at most 20 s) until `thread` sleeps inside a system call; returns
// its number, or -1.
int WaitUntilInSystemCall(pid_t thread) {
  for (int i = 0; i < 20000; ++i) {
    std::string call = FirstWord(thread, "syscall");
    if (!call.empty() && call != "running" && call[0] != '-') return atoi(call.c_str());
    usleep(1000);
  }
  return -1;
}

void SpawnThroughFifo(const char* fifo, bool overflow) {
  std::atomic<pid_t> spawner{0};
  pid_t child = -1;
  int spawned = -1;
  std::thread spawning([&] {
    spawner = gettid();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, fifo, O_RDONLY, 0);
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
  });
  sem_t go;
  sem_init(&go, 0, 0);
  std::thread writer([&] {
    while (sem_wait(&go) != 0) {
    }
    close(open(fifo, O_WRONLY | O_CLOEXEC));
  });
  while (spawner == 0) sched_yield();
  printf("spawning thread waits in system call %d\n", WaitUntilInSystemCall(spawner));
  fflush(stdout);
  if (overflow) std::thread(OverflowWithoutAlternateStack, nullptr).join();
  host::TakeHandledFault();
  printf("fault handled\n");
  fflush(stdout);
  sem_post(&go);
  writer.join();
  spawning.join();
  int status = 0;
  waitpid(child, &status, 0);
  printf("spawned: %d, child exit code: %d\n", spawned, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

[[noreturn]] void ExecWhileFaulting(const char* self, int faulting_threads) {
  std::atomic<int> faults{0};
  for (int i = 0; i < faulting_threads; ++i) {
    std::thread([&] {
      for (;;) {
        host::TakeHandledFault();
        faults.fetch_add(1);
      }
    }).detach();
  }
  std::thread([&] {
    while (faults.load() < 10) sched_yield();
    execl(self, self, "exec-done", nullptr);
    perror("execl");
    _exit(126);
  }).join();
  _exit(125);
}

// Sleeps in `call` on a second thread until woken, while this thread takes
// 20 handled faults; returns how often the call returned EINTR, or -1 when
// the call cannot be set up here.
int InterruptionsOf(const std::string& call) {
  int interrupted = 0;
  std::atomic<pid_t> waiter_id{0};
  std::function<void()> wait;
  std::function<void()> wake;
  int fds[2] = {-1, -1};
  int semaphore = -1;
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // the waiter inherits it
  if (call == "epoll") {
    fds[0] = eventfd(0, EFD_CLOEXEC);
    fds[1] = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event = {};
    event.events = EPOLLIN;
    epoll_ctl(fds[1], EPOLL_CTL_ADD, fds[0], &event);
    wait = [&] {
      epoll_event ready;
      while (epoll_wait(fds[1], &ready, 1, -1) < 0 && errno == EINTR) ++interrupted;
    };
    wake = [&] { eventfd_write(fds[0], 1); };
  } else if (call == "sigtimedwait") {
    wait = [&] {
      const timespec minute = {60, 0};
      while (sigtimedwait(&usr1, nullptr, &minute) < 0 && errno == EINTR) ++interrupted;
    };
    wake = [&] { kill(getpid(), SIGUSR1); };
  } else if (call == "semop") {
    semaphore = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (semaphore < 0) return -1;
    wait = [&] {
      sembuf take = {0, -1, 0};
      while (semop(semaphore, &take, 1) < 0 && errno == EINTR) ++interrupted;
    };
    wake = [&] {
      sembuf give = {0, 1, 0};
      semop(semaphore, &give, 1);
    };
  } else if (call == "recv") {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const timeval minute = {60, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof(minute));
    wait = [&] {
      char byte;
      while (recv(fds[0], &byte, 1, 0) < 0 && errno == EINTR) ++interrupted;
    };
    wake = [&] { send(fds[1], "w", 1, MSG_NOSIGNAL); };
  } else {
    return -1;
  }
  std::thread waiter([&] {
    waiter_id = gettid();
    wait();
  });
  while (waiter_id == 0) sched_yield();
  WaitUntilInSystemCall(waiter_id);
  for (int i = 0; i < 20; ++i) host::TakeHandledFault();
  wake();
  waiter.join();
  if (semaphore >= 0) semctl(semaphore, 0, IPC_RMID);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return interrupted;
}

char g_clone_stack[256 * 1024];

void CloneChildThatCrashes() {
  signal(SIGSEGV, SIG_DFL);  // a crash of the host itself would be offered
  pid_t child = clone(
      [](void*) {
        host::WriteThroughNull();
        return 0;
      },
      g_clone_stack + sizeof(g_clone_stack), 0, nullptr);
  int status = 0;
  if (child < 0 || waitpid(child, &status, __WALL) != child) {
    perror("clone child");
    return;
  }
  if (WIFSIGNALED(status)) {
    printf("clone child ended by signal %d\n", WTERMSIG(status));
  } else {
    printf("clone child exited with %d\n", WEXITSTATUS(status));
  }
}

// Ends the main thread; a worker waits until it has ended and overflows.
[[noreturn]] void OverflowAfterTheMainThread() {
  const pid_t main_thread = gettid();
  std::thread([main_thread] {
    // The process's own /proc entry has its main thread's state: a zombie
    // once that thread has ended, while the others run on.
    for (int i = 0; i < 20000 && !test_support::ProcessEnded(main_thread); ++i) usleep(1000);
    printf("main thread ended\n");
    fflush(stdout);
    OverflowWithoutAlternateStack(nullptr);
  }).detach();
  pthread_exit(nullptr);
}

[[noreturn]] void ExitOnSignals() {
  struct sigaction action = {};
  action.sa_sigaction = [](int signal, siginfo_t* info, void*) {
    char line[96];
    int size = snprintf(line, sizeof(line), "host got signal %d from %d\n", signal, info->si_pid);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(size)) < 0) _exit(4);
    _exit(3);
  };
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 600; ++i) usleep(100000);
  printf("no signal came\n");
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "signal-exit") ExitOnSignals();
  if (mode == "exec-done") {
    printf("exec done\n");
    fflush(stdout);
    _exit(0);
  }
  host::Library lib(FAULTWATCH_LIBRARY_PATH);
  auto register_handler =
      HOST_FUNCTION(lib, register_crash_handler_with_version);
  auto register_module = HOST_FUNCTION(lib, register_wer_module);
  bool started = register_handler("Game", "1.0");
  const bool together = mode == "overflow-together";
  const bool unregistered =
      mode == "unregistered" || (together && argc > 3 && std::string(argv[3]) == "unregistered");
  bool registered = !unregistered && register_module(FAULTWATCH_LIBRARY_PATH);
  printf("started: %d, module registered: %d\n", started, registered);
  fflush(stdout);
  if (mode == "overflow") {
    std::thread(OverflowWithoutAlternateStack, nullptr).join();
  } else if (together) {
    OverflowTogether(argc > 2 ? atoi(argv[2]) : 2);
  } else if (mode == "default-segv" || mode == "unregistered" || mode == "handled") {
    if (mode != "handled") signal(SIGSEGV, SIG_DFL);
    host::SayCrashingThread();
    host::WriteThroughNull();
  } else if (mode == "spawn-fifo" && argc > 3) {
    host::InstallFaultSkipper();
    SpawnThroughFifo(argv[2], std::string(argv[3]) == "overflow");
  } else if (mode == "exec-race") {
    host::InstallFaultSkipper();
    ExecWhileFaulting(argv[0], argc > 2 ? atoi(argv[2]) : 1);
  } else if (mode == "eintr" && argc > 2) {
    host::InstallFaultSkipper();
    printf("%s returned EINTR %d times\n", argv[2], InterruptionsOf(argv[2]));
  } else if (mode == "clone-child") {
    CloneChildThatCrashes();
  } else if (mode == "main-exits-overflow") {
    HOST_FUNCTION(lib, update_annotation)("stage", "after the main thread");
    OverflowAfterTheMainThread();
  }
  printf("survived\n");
  // Ends at once: a sanitizer's leak check cannot run in a traced process.
  fflush(stdout);
  _exit(0);
}
