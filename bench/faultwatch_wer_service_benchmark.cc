// One fault that the host's own handler takes (a garbage collector's or a
// JIT's guard page), with 1, 10, 100 and 1000 other threads of the host
// waiting, bare and under wer_service, in the same run: the bare rows are
// the baseline.
//
// This program is its own host: run as "--host N" it starts N threads that
// wait in a read, installs a handler that resumes after the fault, and then
// takes as many faults as it is asked on its standard input, timing them
// itself and answering with the nanoseconds they took. The benchmark starts
// one such host per row, directly or as "wer_service PROGRAM --host N", asks
// for one fault per iteration and reports the host's own time for it.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "tests/host/host_faults.h"

namespace {

namespace fs = std::filesystem;

bool ReadAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t count = read(fd, at, size);
    if (count <= 0) return false;
    at += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t count = write(fd, at, size);
    if (count <= 0) return false;
    at += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

// The host: `waiting` threads block in a read of a pipe that is closed only
// when the host ends; each request of n faults is answered with their time.
int RunHost(int waiting) {
  int never[2];
  if (pipe(never) != 0) return 1;
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 * 1024);
  for (int i = 0; i < waiting; ++i) {
    pthread_t thread;
    auto wait = [](void* fd) -> void* {
      char byte;
      while (read(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &byte, 1) < 0) {
      }
      return nullptr;
    };
    if (pthread_create(&thread, &small, wait,
                       reinterpret_cast<void*>(static_cast<intptr_t>(never[0]))) != 0) {
      return 1;
    }
    pthread_detach(thread);
  }
  host::InstallFaultSkipper();
  int32_t faults = 0;
  while (ReadAll(STDIN_FILENO, &faults, sizeof(faults)) && faults > 0) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < faults; ++i) host::TakeHandledFault();
    int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    if (!WriteAll(STDOUT_FILENO, &nanoseconds, sizeof(nanoseconds))) return 1;
  }
  return 0;
}

// A host started with pipes to its standard input and output.
struct RunningHost {
  pid_t pid = -1;
  int requests = -1;
  int answers = -1;
};

RunningHost StartHost(int waiting, bool under_service) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string service = (fs::path(self).parent_path() / "wer_service").string();
  const std::string count = std::to_string(waiting);
  std::vector<std::string> argv;
  if (under_service) argv.push_back(service);
  argv.insert(argv.end(), {self, "--host", count});
  int to_host[2];
  int from_host[2];
  RunningHost host;
  if (pipe(to_host) != 0 || pipe(from_host) != 0) return host;
  host.pid = fork();
  if (host.pid == 0) {
    dup2(to_host[0], STDIN_FILENO);
    dup2(from_host[1], STDOUT_FILENO);
    close(to_host[1]);
    close(from_host[0]);
    std::vector<char*> arguments;
    for (std::string& argument : argv) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  close(to_host[0]);
  close(from_host[1]);
  host.requests = to_host[1];
  host.answers = from_host[0];
  return host;
}

void StopHost(const RunningHost& host) {
  const int32_t stop = 0;
  WriteAll(host.requests, &stop, sizeof(stop));
  close(host.requests);
  close(host.answers);
  waitpid(host.pid, nullptr, 0);
}

// Arguments: the waiting threads, and 1 to run the host under wer_service.
void BM_HandledFault(benchmark::State& state) {
  RunningHost host = StartHost(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (host.pid < 0) {
    state.SkipWithError("cannot start the host");
    return;
  }
  for (auto _ : state) {
    const int32_t faults = 1;
    int64_t nanoseconds = 0;
    if (!WriteAll(host.requests, &faults, sizeof(faults)) ||
        !ReadAll(host.answers, &nanoseconds, sizeof(nanoseconds))) {
      state.SkipWithError("the host did not answer");
      break;
    }
    state.SetIterationTime(static_cast<double>(nanoseconds) * 1e-9);
  }
  StopHost(host);
}
BENCHMARK(BM_HandledFault)
    ->ArgNames({"waiting", "under_wer_service"})
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--host") == 0) return RunHost(atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
