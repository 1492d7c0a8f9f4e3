// The steady clock: the wall clock plus a monotonic nanosecond reading and
// waits bounded by it. Spans measured on it are never negative.
#ifndef TALLYHUB_UTIL_TIME_STEADY_CLOCK_H_
#define TALLYHUB_UTIL_TIME_STEADY_CLOCK_H_

#include <cstdint>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace quendal {

class SteadyClock : public util::Clock {
 public:
  // Nanoseconds on a monotonic clock with an arbitrary origin.
  virtual int64_t SteadyNow() = 0;
  // Blocks until SteadyNow() reaches `steady_time`; returns at once when past.
  virtual void SleepUntilSteady(int64_t steady_time) = 0;
  // REQUIRES: `mutex` is held. As WaitForConditionUntil, bounded by `span`
  // from now, respectively by the steady reading `steady_time`.
  virtual bool AwaitWithTimeout(absl::Mutex* mutex, const absl::Condition& condition,
                                absl::Duration span) = 0;
  virtual bool AwaitWithSteadyDeadline(absl::Mutex* mutex, const absl::Condition& condition,
                                       int64_t steady_time) = 0;
  // REQUIRES: `mutex` is held. Waits on `condvar`, bounded by the span, the
  // wall-clock time or the steady reading; returns true when the wait timed out.
  virtual bool WaitWithTimeout(absl::CondVar* condvar, absl::Mutex* mutex, absl::Duration span) = 0;
  virtual bool WaitWithDeadline(absl::CondVar* condvar, absl::Mutex* mutex, absl::Time time) = 0;
  virtual bool WaitWithSteadyDeadline(absl::CondVar* condvar, absl::Mutex* mutex,
                                      int64_t steady_time) = 0;
};

// The real steady clock over the platform's performance counter. Its wall-clock
// operations are those of util::GetRealTimeClock().
class RealTimeSteadyClock : public SteadyClock {
 public:
  RealTimeSteadyClock();
  // Destroying the process-wide clock is a programming error: it aborts.
  ~RealTimeSteadyClock() override;

  absl::Time Now() override;
  void Sleep(absl::Duration span) override;
  void SleepUntil(absl::Time time) override;
  bool WaitForConditionUntil(absl::Mutex* mutex, const absl::Condition& condition,
                             absl::Time deadline) override;
  int64_t SteadyNow() override;
  void SleepUntilSteady(int64_t steady_time) override;
  bool AwaitWithTimeout(absl::Mutex* mutex, const absl::Condition& condition,
                        absl::Duration span) override;
  bool AwaitWithSteadyDeadline(absl::Mutex* mutex, const absl::Condition& condition,
                               int64_t steady_time) override;
  bool WaitWithTimeout(absl::CondVar* condvar, absl::Mutex* mutex, absl::Duration span) override;
  bool WaitWithDeadline(absl::CondVar* condvar, absl::Mutex* mutex, absl::Time time) override;
  bool WaitWithSteadyDeadline(absl::CondVar* condvar, absl::Mutex* mutex,
                              int64_t steady_time) override;

 private:
  util::Clock* wall_clock_;
};

// The process-wide steady clock, made on first use and never destroyed.
SteadyClock* GetRealTimeSteadyClock();

}  // namespace quendal

#endif  // TALLYHUB_UTIL_TIME_STEADY_CLOCK_H_
