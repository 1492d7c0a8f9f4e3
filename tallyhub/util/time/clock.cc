/*
 * Implements the wall clock on Abseil's time and mutex calls, behind a single instance that
 * callers share.
 */
#include "util/time/clock.h"

#include "absl/time/clock.h"
#include "base/logging.h"

namespace util {
namespace {

class RealTimeClock : public Clock {
 public:
  ~RealTimeClock() override { LOG(FATAL) << "RealTimeClock should never be destroyed"; }

  absl::Time Now() override { return absl::Now(); }

  void Sleep(absl::Duration span) override { absl::SleepFor(span); }

  void SleepUntil(absl::Time time) override {
    absl::Duration remaining = time - Now();
    if (remaining > absl::ZeroDuration()) absl::SleepFor(remaining);
  }

  bool WaitForConditionUntil(absl::Mutex* mutex, const absl::Condition& condition,
                             absl::Time deadline) override {
    return mutex->AwaitWithDeadline(condition, deadline);
  }
};

}  // namespace

Clock* GetRealTimeClock() {
  // Only the pointer is static, so process exit runs no destructor on the object; a static object
  // would reach the fatal destructor above.
  static Clock* const clock = new RealTimeClock();
  return clock;
}

}  // namespace util
