// High-resolution performance counter, shaped like the Windows calls of the
// same names. The counter is monotonic with an arbitrary origin; the frequency
// (ticks per second) is fixed for the life of the process.
#ifndef PLATFORM_PERF_COUNTER_H_
#define PLATFORM_PERF_COUNTER_H_

#include <cstdint>

typedef int BOOL;
typedef int64_t LONGLONG;

typedef union _LARGE_INTEGER {
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

// Stores the current counter value in `count`. Returns nonzero on success;
// zero (and stores nothing) when `count` is null.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

// Stores the counter's ticks per second in `frequency`. Returns nonzero on
// success; zero (and stores nothing) when `frequency` is null.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

#endif  // PLATFORM_PERF_COUNTER_H_
