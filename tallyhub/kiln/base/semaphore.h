// A counting semaphore that stays in user space while no thread has to
// sleep: the count is atomic, and the kernel semaphore is touched only to put
// a thread to sleep or to wake one.
#ifndef TALLYHUB_KILN_BASE_SEMAPHORE_H_
#define TALLYHUB_KILN_BASE_SEMAPHORE_H_

#include <atomic>
#include <cstdint>

#include "platform/threading.h"

namespace kiln::base {

class Semaphore {
 public:
  explicit Semaphore(int32_t initial_count = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one unit, waking a sleeping waiter if there is one. False only when
  // the kernel release fails.
  bool Post();
  // Takes a unit if one is available; never blocks.
  bool TryWait();
  // Takes a unit, sleeping until one arrives. False only when the kernel wait
  // fails (the count is then restored).
  bool Wait();

  // Positive: units available; negative: minus the number of sleepers.
  int32_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  HANDLE handle_;
  std::atomic<int32_t> count_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_SEMAPHORE_H_
