#include "kiln/base/worker_pool.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "kiln/base/referent.h"
#include "kiln/base/static_deleter.h"

namespace kiln::base {
namespace {

// A FIFO of numbered tasks; DoWork runs at most one and tolerates an empty
// queue, as the pool requires.
class TaskQueue : public WorkerPool::Worker {
 public:
  void Push(int task) {
    absl::MutexLock lock(&mutex_);
    queue_.push_back(task);
  }
  void DoWork() override {
    int task;
    {
      absl::MutexLock lock(&mutex_);
      ++calls_;
      if (queue_.empty()) {
        ++empty_calls_;
        return;
      }
      task = queue_.front();
      queue_.pop_front();
    }
    int running = running_.fetch_add(1) + 1;
    int peak = peak_.load();
    while (running > peak && !peak_.compare_exchange_weak(peak, running)) {
    }
    {
      absl::MutexLock lock(&mutex_);
      ++runs_[task];
      threads_.insert(std::this_thread::get_id());
    }
    running_.fetch_sub(1);
  }
  const char* GetName() override { return "TaskQueue"; }

  // Waits (bounded) until `count` tasks have run.
  bool AwaitRuns(int count) {
    absl::MutexLock lock(&mutex_);
    auto done = [&] {
      mutex_.AssertHeld();
      int total = 0;
      for (auto& [task, runs] : runs_) total += runs;
      return total >= count;
    };
    return mutex_.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(60));
  }
  std::map<int, int> runs() {
    absl::MutexLock lock(&mutex_);
    return runs_;
  }
  int calls() {
    absl::MutexLock lock(&mutex_);
    return calls_;
  }
  int empty_calls() {
    absl::MutexLock lock(&mutex_);
    return empty_calls_;
  }
  size_t distinct_threads() {
    absl::MutexLock lock(&mutex_);
    return threads_.size();
  }
  int peak() const { return peak_.load(); }

 private:
  absl::Mutex mutex_;
  std::deque<int> queue_;
  std::map<int, int> runs_;
  std::set<std::thread::id> threads_;
  int calls_ = 0;
  int empty_calls_ = 0;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

void Submit(WorkerPool& pool, TaskQueue& queue, int first, int count) {
  for (int task = first; task < first + count; ++task) {
    queue.Push(task);
    ASSERT_TRUE(pool.PostWork());
  }
}

TEST(WorkerPoolTest, RunsEveryTaskExactlyOnceAcrossStartLoadAndStop) {
  TaskQueue queue;
  {
    WorkerPool pool(&queue);
    EXPECT_EQ(pool.thread_count(), 0u);
    // Work posted to a suspended pool waits at the gate.
    pool.SetThreadCount(8);
    Submit(pool, queue, 0, 100);
    pool.Restart();
    Submit(pool, queue, 100, 4900);
    ASSERT_TRUE(queue.AwaitRuns(5000));
    // Shrinking joins every thread and starts the new number afresh.
    pool.SetThreadCount(3);
    EXPECT_EQ(pool.thread_count(), 3u);
    Submit(pool, queue, 5000, 1000);
    ASSERT_TRUE(queue.AwaitRuns(6000));
  }  // The destructor stops and joins every thread.
  std::map<int, int> runs = queue.runs();
  ASSERT_EQ(runs.size(), 6000u);
  for (auto& [task, count] : runs) ASSERT_EQ(count, 1) << "task " << task;
  EXPECT_LE(queue.peak(), 8);
  EXPECT_GT(queue.distinct_threads(), 1u);
}

// Waits (bounded) until `condition` holds.
template <typename Condition>
bool Eventually(Condition condition) {
  absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (!condition()) {
    if (absl::Now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPoolTest, StoppingWakesEverySleeperForOneLastEmptyCall) {
  TaskQueue queue;
  WorkerPool pool(&queue);
  pool.SetThreadCount(4);
  pool.Restart();
  pool.SetThreadCount(4);  // The current count: nothing happens.
  EXPECT_EQ(pool.thread_count(), 4u);
  ASSERT_TRUE(Eventually([&] { return pool.pending_work() == -4; })) << "all four asleep";
  EXPECT_EQ(queue.calls(), 0);
  pool.SetThreadCount(0);  // Joins all four.
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(queue.calls(), 4);
  EXPECT_EQ(queue.empty_calls(), 4);
}

TEST(WorkerPoolTest, UnitsLeftAfterAStopReachThreadsStartedLater) {
  TaskQueue queue;
  WorkerPool pool(&queue);
  pool.SetThreadCount(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.PostWork());
  // Suspended: each thread takes one unit and waits at the closed gate.
  ASSERT_TRUE(Eventually([&] { return pool.pending_work() == 1; }));
  pool.SetThreadCount(0);
  EXPECT_EQ(queue.calls(), 2);
  EXPECT_EQ(pool.pending_work(), 3) << "the stop's own units are not drained";
  pool.Restart();
  pool.SetThreadCount(1);
  // The new thread makes one call per unit left, without any new work.
  ASSERT_TRUE(Eventually([&] { return pool.pending_work() == -1; }));
  EXPECT_EQ(queue.calls(), 5);
  pool.SetThreadCount(0);
  EXPECT_EQ(queue.calls(), 6);
  EXPECT_EQ(queue.empty_calls(), 6);
}

TEST(WorkerPoolDeathTest, NullWorkerIsAFatalCheckWithAStackDump) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WorkerPool pool(nullptr),
               "FATAL \\[.*kiln/base/logging\\.h:[0-9]+\\] CHECK_NOTNULL failed: "
               "expression=''worker' Must be non NULL' \nFATAL Dumping stack:\n#00 pc ");
}

// A singleton whose destructor ends the process with a code of its own, so
// the exit status tells whether the exit-time deleters ran.
struct ExitMarker {
  ~ExitMarker() { _exit(3); }
};
std::atomic<ExitMarker*> exit_marker{nullptr};

// Keeps allocating counted objects on every pool thread until the process
// ends.
class Churn : public WorkerPool::Worker {
 public:
  void DoWork() override {
    while (true) {
      ReferentPtr<Plain> object(new Plain());
      (void)object;
    }
  }
  const char* GetName() override { return "Churn"; }

 private:
  class Plain : public Referent {};
};

TEST(StaticDeleterExitTest, SingletonsAreKeptWhileAPoolStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetOrCreateSingleton(exit_marker, "ExitMarker*", [] { return new ExitMarker(); });
        // Never destroyed, like the recorder's transports.
        static Churn* churn = new Churn();
        static WorkerPool* pool = new WorkerPool(churn);
        pool->SetThreadCount(4);
        pool->Restart();
        for (int i = 0; i < 4; ++i) pool->PostWork();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StaticDeleterExitTest, SingletonsAreDeletedAtExitOnceNoPoolRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetOrCreateSingleton(exit_marker, "ExitMarker*", [] { return new ExitMarker(); });
        TaskQueue queue;
        {
          WorkerPool pool(&queue);
          pool.SetThreadCount(2);
          pool.Restart();
        }
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace kiln::base
