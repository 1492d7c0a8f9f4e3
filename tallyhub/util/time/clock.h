// The wall clock. Code that reads the time does so through a `util::Clock`, so
// that tests can hand it a clock of their own.
#ifndef TALLYHUB_UTIL_TIME_CLOCK_H_
#define TALLYHUB_UTIL_TIME_CLOCK_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace util {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual absl::Time Now() = 0;
  // Blocks the calling thread for `span`.
  virtual void Sleep(absl::Duration span) = 0;
  // Blocks the calling thread until `time`; returns at once when it is past.
  virtual void SleepUntil(absl::Time time) = 0;
  // REQUIRES: `mutex` is held. Waits until `condition` holds or this clock
  // reaches `deadline`, releasing `mutex` while waiting; `mutex` is held again
  // on return. Returns whether `condition` holds.
  virtual bool WaitForConditionUntil(absl::Mutex* mutex, const absl::Condition& condition,
                                     absl::Time deadline) = 0;
};

// The process-wide real wall clock, made on first use and never destroyed.
Clock* GetRealTimeClock();

}  // namespace util

#endif  // TALLYHUB_UTIL_TIME_CLOCK_H_
