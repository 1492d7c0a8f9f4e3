// A fixed set of threads that each call one Worker whenever work is
// announced: every post of the work semaphore lets exactly one thread make one
// DoWork call, and the run gate bounds how many run at once (one unit per
// thread while the pool runs).
//
//   WorkerPool pool(&worker);   // suspended, no threads
//   pool.SetThreadCount(20);    // threads start, wait at the gate
//   pool.Restart();             // the gate opens
//   pool.PostWork();            // one DoWork call on some thread
//   pool.SetThreadCount(0);     // every thread leaves and is joined
#ifndef TALLYHUB_KILN_BASE_WORKER_POOL_H_
#define TALLYHUB_KILN_BASE_WORKER_POOL_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "kiln/base/allocatable.h"
#include "kiln/base/allocator.h"
#include "kiln/base/semaphore.h"

namespace kiln::base {

class WorkerPool : public Allocatable {
 public:
  class Worker {
   public:
    // Runs one unit of work; must return at once when there is none (a
    // stopping pool makes one such call per sleeping thread).
    virtual void DoWork() = 0;
    virtual const char* GetName() = 0;
    virtual ~Worker() = default;
  };

  // `worker` is not owned and must not be null (a fatal check).
  explicit WorkerPool(Worker* worker);
  ~WorkerPool() override;

  // Starts threads up to `count`; a smaller count first stops and joins every
  // thread. A failure to start a thread throws std::system_error.
  void SetThreadCount(size_t count);
  // Opens the gate of a suspended pool; does nothing on a running one.
  void Restart();
  // Announces one unit of work.
  bool PostWork() { return work_.Post(); }

  size_t thread_count() const;
  // Units of work not yet taken; negative: minus the threads asleep on it.
  int32_t pending_work() const { return work_.count(); }

 protected:
  // The body of each pool thread.
  virtual void ThreadLoop();

 private:
  void StopThreads() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  Worker* const worker_;
  std::vector<std::thread, StlAllocator<std::thread>> threads_ ABSL_GUARDED_BY(mutex_);
  Semaphore work_{0};
  Semaphore run_gate_{0};
  bool suspended_ ABSL_GUARDED_BY(mutex_) = true;
  std::atomic<bool> exit_{false};
  std::atomic<bool> stop_{false};
  std::function<void()> thread_body_;
  mutable absl::Mutex mutex_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_WORKER_POOL_H_
