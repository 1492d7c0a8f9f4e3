// update_annotation through the real library from 1, 10, 100 and 1000
// threads at once, against its bare parts in the same run.
//
// Every call takes the library's process-wide lock, sets one entry of the
// annotation dictionary and writes one log line under it, so the threads
// take turns. The baseline does the same under a std::mutex: a 256-byte entry
// copied, a line with the local time formatted and written to the same log.
// The ratio of the two at each thread count is the lock's cost as the
// threads grow. The library logs to a file in the run's folder, where a
// deployed host's standard error would go; this program's output is the
// table alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "benchmark/benchmark.h"

namespace {

namespace fs = std::filesystem;

// libfaultwatch.so beside this program's folder, as the build lays it out.
fs::path LibraryPath() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
         "libfaultwatch.so";
}

struct Host {
  fs::path root;
  void (*update_annotation)(const char*, const char*) = nullptr;
  int log = -1;  // the library's and the handler's standard error
};

fs::path* data_root = nullptr;

void RemoveDataRoot() {
  std::error_code ignored;
  if (data_root != nullptr) fs::remove_all(*data_root, ignored);
}

// One registered host for the whole run, its standard error in the run's
// folder.
Host& RegisteredHost() {
  static Host* host = [] {
    auto* made = new Host;
    std::string pattern = (fs::temp_directory_path() / "faultwatch_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    made->root = pattern;
    data_root = new fs::path(pattern);
    atexit(&RemoveDataRoot);
    int own_stderr = dup(2);
    made->log = open((made->root / "library.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (own_stderr < 0 || made->log < 0 || dup2(made->log, 2) < 0) abort();
    setenv("LOCALAPPDATA", pattern.c_str(), 1);
    void* library = dlopen(LibraryPath().c_str(), RTLD_NOW);
    auto reg = library == nullptr
                   ? nullptr
                   : reinterpret_cast<bool (*)(const char*, const char*)>(
                         dlsym(library, "register_crash_handler_with_version"));
    made->update_annotation = library == nullptr
                                  ? nullptr
                                  : reinterpret_cast<void (*)(const char*, const char*)>(
                                        dlsym(library, "update_annotation"));
    if (reg == nullptr || made->update_annotation == nullptr || !reg("Bench", "1.0")) {
      dprintf(own_stderr, "the crash handler did not start\n");
      abort();
    }
    close(own_stderr);
    return made;
  }();
  return *host;
}

// Each run's log lines replace the last run's, so the log stays small.
void EmptyLog(benchmark::State& state, const Host& host) {
  if (state.thread_index() == 0 && ftruncate(host.log, 0) != 0) {
    state.SkipWithError("the log could not be emptied");
  }
}

void BM_UpdateAnnotation(benchmark::State& state) {
  Host& host = RegisteredHost();
  EmptyLog(state, host);
  std::string key = "thread" + std::to_string(state.thread_index() % 32);
  for (auto _ : state) host.update_annotation(key.c_str(), "benchmark value");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAnnotation)->Threads(1)->Threads(10)->Threads(100)->Threads(1000)->UseRealTime();

std::mutex baseline_mutex;
char baseline_entries[64][256];

void BM_BaselineLockedCopyAndLogLine(benchmark::State& state) {
  Host& host = RegisteredHost();
  EmptyLog(state, host);
  const char value[] = "benchmark value";
  int entry = state.thread_index() % 32;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(baseline_mutex);
    memcpy(baseline_entries[entry], value, sizeof(value));
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char line[160];
    int length = snprintf(line, sizeof(line), "[%d:%d:%04d%02d%02d,%02d%02d%02d.%03ld:INFO x.cc:1] %s\n",
                          getpid(), gettid(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000, value);
    if (write(host.log, line, static_cast<size_t>(length)) != length) abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineLockedCopyAndLogLine)
    ->Threads(1)
    ->Threads(10)
    ->Threads(100)
    ->Threads(1000)
    ->UseRealTime();

}  // namespace
