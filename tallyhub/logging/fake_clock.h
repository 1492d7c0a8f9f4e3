// FakeClock: wall and steady time for tests, moving only when the test says
// so. Its waits with a deadline end once the test has moved the time past it.
#ifndef TALLYHUB_LOGGING_FAKE_CLOCK_H_
#define TALLYHUB_LOGGING_FAKE_CLOCK_H_

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/steady_clock.h"

namespace tarnwick::logging {

class FakeClock : public quendal::SteadyClock {
 public:
  FakeClock() = default;
  FakeClock(absl::Time now, int64_t steady) : now_(now), steady_(steady) {}

  absl::Time Now() override {
    absl::MutexLock lock(&mutex_);
    return now_;
  }
  int64_t SteadyNow() override {
    absl::MutexLock lock(&mutex_);
    return steady_;
  }
  void Advance(absl::Duration span) {
    absl::MutexLock lock(&mutex_);
    now_ += span;
    steady_ += absl::ToInt64Nanoseconds(span);
  }
  // The number of waits with a deadline begun so far.
  int waits() {
    absl::MutexLock lock(&mutex_);
    return waits_;
  }
  // Blocks until `count` waits have begun.
  bool AwaitWaits(int count) {
    absl::MutexLock lock(&mutex_);
    auto reached = [this, count]() ABSL_SHARED_LOCKS_REQUIRED(mutex_) { return waits_ >= count; };
    return mutex_.AwaitWithTimeout(absl::Condition(&reached), absl::Seconds(30));
  }

  bool WaitForConditionUntil(absl::Mutex* mutex, const absl::Condition& condition,
                             absl::Time deadline) override {
    {
      absl::MutexLock lock(&mutex_);
      ++waits_;
    }
    while (!condition.Eval()) {
      if (Now() >= deadline) return false;
      mutex->AwaitWithTimeout(condition, absl::Milliseconds(1));
    }
    return true;
  }

  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}
  void SleepUntilSteady(int64_t) override {}
  bool AwaitWithTimeout(absl::Mutex* mutex, const absl::Condition& condition, absl::Duration) override {
    return condition.Eval();
  }
  bool AwaitWithSteadyDeadline(absl::Mutex*, const absl::Condition& condition, int64_t) override {
    return condition.Eval();
  }
  bool WaitWithTimeout(absl::CondVar*, absl::Mutex*, absl::Duration) override { return true; }
  bool WaitWithDeadline(absl::CondVar*, absl::Mutex*, absl::Time) override { return true; }
  bool WaitWithSteadyDeadline(absl::CondVar*, absl::Mutex*, int64_t) override { return true; }

 private:
  absl::Mutex mutex_;
  absl::Time now_ ABSL_GUARDED_BY(mutex_) = absl::FromUnixSeconds(1'700'000'000);
  int64_t steady_ ABSL_GUARDED_BY(mutex_) = 1'000'000'000;
  int waits_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_FAKE_CLOCK_H_
