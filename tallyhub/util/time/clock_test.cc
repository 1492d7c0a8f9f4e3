/*
 * Runs the real wall and steady clocks against live system time, with no fake in between. Sleeps
 * are checked by loose bounds, since a scheduler can always add delay. The wait tests use one
 * thread that holds the mutex throughout, so nothing else can set the flag or signal while they
 * wait.
 */
#include "util/time/clock.h"

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "util/time/steady_clock.h"

namespace {

TEST(ClockTest, ProcessWideInstancesAreStable) {
  EXPECT_EQ(util::GetRealTimeClock(), util::GetRealTimeClock());
  EXPECT_EQ(quendal::GetRealTimeSteadyClock(), quendal::GetRealTimeSteadyClock());
}

TEST(ClockTest, WallReadingsOfBothClocksAgree) {
  util::Clock* wall = util::GetRealTimeClock();
  quendal::SteadyClock* steady = quendal::GetRealTimeSteadyClock();
  // The steady clock takes its wall time from the same source, so its reading falls between these
  // two unless the system time is set back meanwhile.
  absl::Time before = wall->Now();
  absl::Time middle = steady->Now();
  absl::Time after = wall->Now();
  EXPECT_LE(before, middle);
  EXPECT_LE(middle, after);
  EXPECT_LT(absl::AbsDuration(absl::Now() - middle), absl::Seconds(5));
}

TEST(ClockTest, SteadyReadingsNeverDecreaseAndTrackTime) {
  quendal::SteadyClock* clock = quendal::GetRealTimeSteadyClock();
  int64_t previous = clock->SteadyNow();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = clock->SteadyNow();
    ASSERT_GE(now, previous);
    previous = now;
  }
  int64_t start = clock->SteadyNow();
  clock->Sleep(absl::Milliseconds(20));
  // 20 ms is 20,000,000 ns. There is no upper bound, because a sleep may overrun.
  EXPECT_GE(clock->SteadyNow() - start, 20'000'000);
}

TEST(ClockTest, SleepsIntoThePastReturnAtOnce) {
  quendal::SteadyClock* clock = quendal::GetRealTimeSteadyClock();
  int64_t start = clock->SteadyNow();
  clock->SleepUntil(clock->Now() - absl::Hours(1));
  // InfinitePast() less the current time is a negative infinite duration, which the
  // positive-remainder check turns away before any sleep.
  util::GetRealTimeClock()->SleepUntil(absl::InfinitePast());
  clock->SleepUntilSteady(start - 1'000'000'000);
  // Generous bound: it only has to be far below an hour.
  EXPECT_LT(clock->SteadyNow() - start, 60'000'000'000);
}

TEST(ClockTest, ConditionWaits) {
  absl::Mutex mutex;
  bool flag = false;
  absl::Condition flag_set(&flag);
  util::Clock* wall = util::GetRealTimeClock();
  quendal::SteadyClock* steady = quendal::GetRealTimeSteadyClock();
  absl::MutexLock lock(&mutex);

  EXPECT_FALSE(wall->WaitForConditionUntil(&mutex, flag_set, wall->Now() + absl::Milliseconds(5)));
  EXPECT_FALSE(steady->AwaitWithTimeout(&mutex, flag_set, absl::Milliseconds(5)));
  EXPECT_FALSE(steady->AwaitWithSteadyDeadline(&mutex, flag_set, steady->SteadyNow() + 5'000'000));

  // The waits test the condition before blocking, so the one-hour limits below are never waited
  // out.
  flag = true;
  absl::Time far = wall->Now() + absl::Hours(1);
  EXPECT_TRUE(wall->WaitForConditionUntil(&mutex, flag_set, far));
  EXPECT_TRUE(steady->WaitForConditionUntil(&mutex, flag_set, far));
  EXPECT_TRUE(steady->AwaitWithTimeout(&mutex, flag_set, absl::Hours(1)));
  EXPECT_TRUE(steady->AwaitWithSteadyDeadline(&mutex, flag_set, steady->SteadyNow() + 3'600'000'000'000));
}

TEST(ClockTest, CondVarWaitsReportTimeOut) {
  absl::Mutex mutex;
  absl::CondVar condvar;
  quendal::SteadyClock* clock = quendal::GetRealTimeSteadyClock();
  absl::MutexLock lock(&mutex);
  // True means timed out here, the opposite sense to the condition waits, where true means that
  // the condition holds.
  EXPECT_TRUE(clock->WaitWithTimeout(&condvar, &mutex, absl::Milliseconds(2)));
  EXPECT_TRUE(clock->WaitWithDeadline(&condvar, &mutex, clock->Now() + absl::Milliseconds(2)));
  EXPECT_TRUE(clock->WaitWithSteadyDeadline(&condvar, &mutex, clock->SteadyNow() + 2'000'000));
}

}  // namespace
