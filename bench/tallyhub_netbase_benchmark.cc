// The net layer's base services against plain baselines in the same run:
// canonicalising the logging endpoint against copying its text, and the
// worker pool's task round trip against a mutex-and-condition-variable queue
// served by the same number of threads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "kiln/base/worker_pool.h"
#include "url/canonical_url.h"

namespace {

constexpr char kEndpoint[] = "https://logs.example.com/log?hasfast=true";
constexpr int kThreads = 20;  // As many as a network manager runs.

void BM_CanonicalizeEndpoint(benchmark::State& state) {
  for (auto _ : state) {
    url::CanonicalUrl url(kEndpoint);
    benchmark::DoNotOptimize(url.EffectivePort());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalizeEndpoint);

void BM_BaselineCopyEndpoint(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kEndpoint);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineCopyEndpoint);

// Waits for a number of completions; both queues signal through it, so the
// two measurements differ only in how a task reaches a thread.
class Completions {
 public:
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    changed_.notify_one();
  }
  void AwaitAndReset(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
    done_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
};

// A queue of tasks run by a kiln worker pool, as the network manager does it.
class PoolQueue : public kiln::base::WorkerPool::Worker {
 public:
  PoolQueue() : pool_(this) {
    pool_.SetThreadCount(kThreads);
    pool_.Restart();
  }
  ~PoolQueue() override { pool_.SetThreadCount(0); }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    pool_.PostWork();
  }
  void DoWork() override {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  const char* GetName() override { return "PoolQueue"; }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  kiln::base::WorkerPool pool_;
};

// The same queue served by plain threads waiting on a condition variable.
class CondVarQueue {
 public:
  CondVarQueue() {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~CondVarQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// state.range(0) tasks are submitted, then all are awaited.
template <typename Queue>
void RoundTrips(benchmark::State& state) {
  Queue queue;
  Completions completions;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) queue.Submit([&completions] { completions.Done(); });
    completions.AwaitAndReset(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_WorkerPoolRoundTrip(benchmark::State& state) { RoundTrips<PoolQueue>(state); }
BENCHMARK(BM_WorkerPoolRoundTrip)->Arg(1)->Arg(64)->UseRealTime();

void BM_BaselineCondVarRoundTrip(benchmark::State& state) { RoundTrips<CondVarQueue>(state); }
BENCHMARK(BM_BaselineCondVarRoundTrip)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
