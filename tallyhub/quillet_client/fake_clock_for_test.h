// A wall clock that tests set by hand; only Now is used by the upload client.
#ifndef TALLYHUB_QUILLET_CLIENT_FAKE_CLOCK_FOR_TEST_H_
#define TALLYHUB_QUILLET_CLIENT_FAKE_CLOCK_FOR_TEST_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace wireless_orvane_nimbra_ravenlog {

// Stands in for real time by holding one mutex-guarded instant that moves when a test or the code
// under test tells it to. Both sleep calls return at once: Sleep adds its span to the instant, and
// SleepUntil jumps to the given time, even backwards.
class FakeClock : public util::Clock {
 public:
  explicit FakeClock(absl::Time now = absl::FromUnixSeconds(1700000000)) : now_(now) {}

  absl::Time Now() override {
    absl::MutexLock lock(&mutex_);
    return now_;
  }
  void Advance(absl::Duration span) {
    absl::MutexLock lock(&mutex_);
    now_ += span;
  }
  void Set(absl::Time now) {
    absl::MutexLock lock(&mutex_);
    now_ = now;
  }
  void Sleep(absl::Duration span) override { Advance(span); }
  void SleepUntil(absl::Time time) override { Set(time); }
  // Evaluates the condition once and returns the answer, ignoring the deadline and leaving the
  // passed mutex alone.
  bool WaitForConditionUntil(absl::Mutex*, const absl::Condition& condition, absl::Time) override {
    return condition.Eval();
  }

 private:
  absl::Mutex mutex_;
  absl::Time now_;
};

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_FAKE_CLOCK_FOR_TEST_H_
