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
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bench/registered_crash_host.h"
#include "benchmark/benchmark.h"

namespace {

// The registered host and the function measured.
struct Host {
  const bench::RegisteredCrashHost& registered = bench::TheRegisteredCrashHost();
  void (*update_annotation)(const char*, const char*) =
      registered.Function<void(const char*, const char*)>("update_annotation");
  int log = registered.log;
};

Host& RegisteredHost() {
  static Host* host = new Host;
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
