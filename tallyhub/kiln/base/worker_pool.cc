#include "kiln/base/worker_pool.h"

#include "kiln/base/logging.h"
#include "kiln/base/static_deleter.h"
#include "platform/threading.h"

namespace kiln::base {
namespace {

// The pool's own allocator, or the default one when it has none.
ReferentPtr<Allocator> PoolAllocator(const ReferentPtr<Allocator>& own) {
  return own ? own : DefaultAllocator();
}

}  // namespace

WorkerPool::WorkerPool(Worker* worker)
    : worker_(KILN_CHECK_NOTNULL(worker)),
      threads_(StlAllocator<std::thread>(PoolAllocator(allocator()))),
      thread_body_([this] { ThreadLoop(); }) {
  // The threads use the library's singletons until they are joined.
  StaticDeleterDeleter::AddSingletonUser();
}

WorkerPool::~WorkerPool() {
  {
    absl::MutexLock lock(&mutex_);
    StopThreads();
  }
  thread_body_ = nullptr;
  StaticDeleterDeleter::RemoveSingletonUser();
}

void WorkerPool::SetThreadCount(size_t count) {
  absl::MutexLock lock(&mutex_);
  if (count < threads_.size()) StopThreads();
  while (threads_.size() < count) {
    threads_.emplace_back(thread_body_);
    if (!suspended_) run_gate_.Post();
  }
}

void WorkerPool::Restart() {
  absl::MutexLock lock(&mutex_);
  if (!suspended_) return;
  suspended_ = false;
  for (size_t i = 0; i < threads_.size(); ++i) run_gate_.Post();
}

size_t WorkerPool::thread_count() const {
  absl::MutexLock lock(&mutex_);
  return threads_.size();
}

void WorkerPool::ThreadLoop() {
  for (;;) {
    if (!stop_.load(std::memory_order_acquire)) {
      // A failed kernel wait is treated as a wake-up.
      work_.Wait();
      run_gate_.Wait();
      worker_->DoWork();
      run_gate_.Post();
      continue;
    }
    if (exit_.load(std::memory_order_acquire)) return;
    SwitchToThread();
  }
}

void WorkerPool::StopThreads() {
  exit_.store(true, std::memory_order_release);
  stop_.store(true, std::memory_order_release);
  // One more unit of each per thread wakes every sleeper for a last pass.
  for (size_t i = 0; i < threads_.size(); ++i) {
    work_.Post();
    run_gate_.Post();
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  stop_.store(false, std::memory_order_release);
  exit_.store(false, std::memory_order_release);
  while (run_gate_.TryWait()) {
  }
}

}  // namespace kiln::base
