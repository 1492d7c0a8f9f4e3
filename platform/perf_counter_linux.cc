/*
 * Derives ticks from CLOCK_MONOTONIC at a fixed rate that both calls share.
 */
#include "platform/perf_counter.h"

#include <time.h>

namespace {

// Windows reports 10 MHz on current systems; callers must not rely on it.
constexpr LONGLONG kTicksPerSecond = 10'000'000;
constexpr LONGLONG kNanosecondsPerTick = 1'000'000'000 / kTicksPerSecond;

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return 0;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds are scaled separately: 2 s and 350 ns give 20,000,000 + 3 = 20,000,003
  // ticks, the odd 50 ns being dropped.
  count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * kTicksPerSecond +
                    static_cast<LONGLONG>(now.tv_nsec) / kNanosecondsPerTick;
  return 1;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return 0;
  frequency->QuadPart = kTicksPerSecond;
  return 1;
}
