/*
 * Reads monotonic nanoseconds from the performance counter and builds sleeps and waits on that
 * reading. Wall-clock reads and deadlines are handed to the shared util clock or to Abseil. Abseil
 * knows nothing of the counter's origin, so each steady deadline is first turned into the span
 * still left and then goes through the span-based call.
 */
#include "util/time/steady_clock.h"

#include <cstdlib>

#include "absl/time/clock.h"
#include "platform/perf_counter.h"

namespace quendal {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t CounterFrequency() {
  // The counter's rate is fixed while the system runs, so one query is enough; the static's
  // initialization is thread-safe.
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  return frequency;
}

// Negative once the deadline has passed: a target of 5,000 read at 7,000 gives -2,000 ns. The
// sleep skips such a span, and Abseil's timed waits treat it as zero.
absl::Duration UntilSteady(SteadyClock* clock, int64_t steady_time) {
  return absl::Nanoseconds(steady_time - clock->SteadyNow());
}

}  // namespace

RealTimeSteadyClock::RealTimeSteadyClock() : wall_clock_(util::GetRealTimeClock()) {}

RealTimeSteadyClock::~RealTimeSteadyClock() { std::abort(); }

absl::Time RealTimeSteadyClock::Now() { return wall_clock_->Now(); }

void RealTimeSteadyClock::Sleep(absl::Duration span) { absl::SleepFor(span); }

void RealTimeSteadyClock::SleepUntil(absl::Time time) { wall_clock_->SleepUntil(time); }

bool RealTimeSteadyClock::WaitForConditionUntil(absl::Mutex* mutex, const absl::Condition& condition,
                                                absl::Time deadline) {
  return wall_clock_->WaitForConditionUntil(mutex, condition, deadline);
}

int64_t RealTimeSteadyClock::SteadyNow() {
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  const int64_t frequency = CounterFrequency();
  // Whole seconds and the remainder separately, so the product cannot overflow.
  return ticks.QuadPart / frequency * kNanosPerSecond +
         ticks.QuadPart % frequency * kNanosPerSecond / frequency;
}

void RealTimeSteadyClock::SleepUntilSteady(int64_t steady_time) {
  absl::Duration remaining = UntilSteady(this, steady_time);
  if (remaining > absl::ZeroDuration()) absl::SleepFor(remaining);
}

bool RealTimeSteadyClock::AwaitWithTimeout(absl::Mutex* mutex, const absl::Condition& condition,
                                           absl::Duration span) {
  return mutex->AwaitWithTimeout(condition, span);
}

bool RealTimeSteadyClock::AwaitWithSteadyDeadline(absl::Mutex* mutex,
                                                  const absl::Condition& condition,
                                                  int64_t steady_time) {
  return AwaitWithTimeout(mutex, condition, UntilSteady(this, steady_time));
}

bool RealTimeSteadyClock::WaitWithTimeout(absl::CondVar* condvar, absl::Mutex* mutex,
                                          absl::Duration span) {
  return condvar->WaitWithTimeout(mutex, span);
}

bool RealTimeSteadyClock::WaitWithDeadline(absl::CondVar* condvar, absl::Mutex* mutex,
                                           absl::Time time) {
  return condvar->WaitWithDeadline(mutex, time);
}

bool RealTimeSteadyClock::WaitWithSteadyDeadline(absl::CondVar* condvar, absl::Mutex* mutex,
                                                 int64_t steady_time) {
  return WaitWithTimeout(condvar, mutex, UntilSteady(this, steady_time));
}

SteadyClock* GetRealTimeSteadyClock() {
  // The constructor fetches the wall clock, so that instance exists before this one. Only the
  // pointer is static, which keeps process exit away from the aborting destructor.
  static SteadyClock* const clock = new RealTimeSteadyClock();
  return clock;
}

}  // namespace quendal
