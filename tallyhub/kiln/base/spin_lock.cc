/*
 * Takes the lock by retrying an atomic 0-to-1 exchange, whose acquire order pairs with the release
 * store in Unlock.
 */
#include "kiln/base/spin_lock.h"

#include "platform/threading.h"

namespace kiln::base {

void SpinLock::Lock() {
  constexpr int kAttemptsWithoutPause = 1001;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kAttemptsWithoutPause) SwitchToThread();
    // Set again each round, because a failed exchange overwrites it.
    int32_t expected = 0;
    if (word_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace kiln::base
