// A report without a crash through the real library and handler, against its
// bare parts in the same run: a message round trip over a socket pair and a
// file write of the report's size.
//
// send_simulated_crash_report signals the handler, which reads this process's
// memory, writes the report into the database (a dump file and the index
// rewritten under its lock) and signals back. The baseline does one 36-byte
// request and 12-byte reply over a message socket served by a thread, and
// writes a new file of the same size as the report the handler wrote.
// Each run adds reports to the database, whose index is rewritten whole on
// every commit, so both run a fixed number of iterations.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "benchmark/benchmark.h"

namespace {

namespace fs = std::filesystem;

constexpr int kIterations = 300;

// libfaultwatch.so beside this program's folder, as the build lays it out.
fs::path LibraryPath() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
         "libfaultwatch.so";
}

struct Host {
  fs::path root;
  void* library = nullptr;
  void (*send_simulated_crash_report)() = nullptr;
};

// The run's data folder, removed when the run ends.
fs::path* data_root = nullptr;

void RemoveDataRoot() {
  std::error_code ignored;
  if (data_root != nullptr) fs::remove_all(*data_root, ignored);
}

// One registered host for the whole run (registration starts the handler).
Host& RegisteredHost() {
  static Host* host = [] {
    auto* made = new Host;
    std::string pattern = (fs::temp_directory_path() / "faultwatch_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    made->root = pattern;
    data_root = new fs::path(pattern);
    atexit(&RemoveDataRoot);
    setenv("LOCALAPPDATA", pattern.c_str(), 1);
    made->library = dlopen(LibraryPath().c_str(), RTLD_NOW);
    if (made->library == nullptr) {
      fprintf(stderr, "%s\n", dlerror());
      abort();
    }
    auto reg = reinterpret_cast<bool (*)(const char*, const char*)>(
        dlsym(made->library, "register_crash_handler_with_version"));
    made->send_simulated_crash_report =
        reinterpret_cast<void (*)()>(dlsym(made->library, "send_simulated_crash_report"));
    if (reg == nullptr || made->send_simulated_crash_report == nullptr || !reg("Bench", "1.0")) {
      fprintf(stderr, "the crash handler did not start\n");
      abort();
    }
    return made;
  }();
  return *host;
}

fs::path ReportsFolder() {
  return RegisteredHost().root / "Vantora" / "Bench" / "Faultwatch" / "Embercase" / "reports";
}

// The size of one report the handler wrote (makes one if none exists yet).
size_t ReportSize() {
  Host& host = RegisteredHost();
  std::error_code error;
  if (fs::is_empty(ReportsFolder(), error)) host.send_simulated_crash_report();
  for (const fs::directory_entry& entry : fs::directory_iterator(ReportsFolder())) {
    return static_cast<size_t>(entry.file_size());
  }
  return 0;
}

void BM_SimulatedCrashReport(benchmark::State& state) {
  Host& host = RegisteredHost();
  for (auto _ : state) host.send_simulated_crash_report();
  state.counters["report_bytes"] = static_cast<double>(ReportSize());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatedCrashReport)->Iterations(kIterations)->UseRealTime();

void BM_BaselineSocketRoundTripAndFileWrite(benchmark::State& state) {
  const std::string report(ReportSize(), 'r');
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) abort();
  std::thread server([fd = sockets[1]] {
    char request[36];
    char reply[12] = {};
    while (read(fd, request, sizeof(request)) == static_cast<ssize_t>(sizeof(request))) {
      if (write(fd, reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) break;
    }
  });
  fs::path folder = RegisteredHost().root / "baseline";
  fs::create_directories(folder);
  int number = 0;
  for (auto _ : state) {
    char request[36] = {2};
    char reply[12];
    if (write(sockets[0], request, sizeof(request)) != static_cast<ssize_t>(sizeof(request)) ||
        read(sockets[0], reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) {
      state.SkipWithError("socket round trip failed");
      break;
    }
    std::string path = (folder / (std::to_string(number++) + ".dmp")).string();
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0 || write(file, report.data(), report.size()) !=
                        static_cast<ssize_t>(report.size())) {
      state.SkipWithError("file write failed");
      break;
    }
    close(file);
  }
  close(sockets[0]);
  server.join();
  close(sockets[1]);
  state.counters["report_bytes"] = static_cast<double>(report.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSocketRoundTripAndFileWrite)->Iterations(kIterations)->UseRealTime();

}  // namespace
