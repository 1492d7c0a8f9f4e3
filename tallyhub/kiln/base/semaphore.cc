#include "kiln/base/semaphore.h"

namespace kiln::base {
namespace {

constexpr LONG kMaximumCount = 2147483647;

}  // namespace

Semaphore::Semaphore(int32_t initial_count)
    : handle_(CreateSemaphoreW(nullptr, 0, kMaximumCount, nullptr)), count_(initial_count) {}

Semaphore::~Semaphore() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool Semaphore::Post() {
  // A result of 0 or less means a waiter is asleep or about to sleep.
  if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 > 0) return true;
  return ReleaseSemaphore(handle_, 1, nullptr) != FALSE;
}

bool Semaphore::TryWait() {
  int32_t count = count_.load(std::memory_order_acquire);
  while (count > 0) {
    if (count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool Semaphore::Wait() {
  if (TryWait()) return true;
  // A unit that arrived since TryWait is taken here without sleeping.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;
  if (WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0) return true;
  count_.fetch_add(1, std::memory_order_acq_rel);
  return false;
}

}  // namespace kiln::base
