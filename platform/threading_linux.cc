// Threading stand-ins: semaphores as in-process objects behind descriptor
// handles, pthread keys and sched_yield.
#include "platform/threading.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kernel_object.h"

namespace {

// A counting semaphore: each released unit wakes at most one waiter.
class Semaphore : public platform_internal::KernelObject {
 public:
  // Relies on CreateSemaphoreW having checked 0 <= initial_count <= maximum_count; Release and
  // Wait then keep count_ in that range.
  Semaphore(LONG initial_count, LONG maximum_count)
      : count_(initial_count), maximum_(maximum_count) {}

  // Returns false when the count would pass the maximum; nothing is added then.
  bool Release(LONG units, LONG* previous) {
    {
      std::lock_guard lock(mutex_);
      // Compares with the room left instead of adding first, because count_ + units could overflow
      // a LONG. With maximum 2 and count 1 the room is 1, so a release of 2 is refused and one of
      // 1 passes.
      if (units > maximum_ - count_) return false;
      if (previous != nullptr) *previous = count_;
      count_ += units;
    }
    // Notifies after the mutex is dropped, so a woken waiter need not block on it at once. Several
    // units may satisfy several waiters, so all are woken and those that find no unit sleep again.
    if (units == 1) {
      available_.notify_one();
    } else {
      available_.notify_all();
    }
    return true;
  }

  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock lock(mutex_);
    // Rechecked under the lock at each wake-up, since a wake-up can be spurious or another thread
    // may have taken the unit first.
    auto has_unit = [this] { return count_ > 0; };
    // INFINITE needs its own branch: as a number of milliseconds it would end after about 49 days.
    if (milliseconds == INFINITE) {
      available_.wait(lock, has_unit);
    } else if (!available_.wait_for(lock, std::chrono::milliseconds(milliseconds), has_unit)) {
      return WAIT_TIMEOUT;
    }
    // The lock is still held from the check that count_ > 0, so the count cannot drop below zero.
    --count_;
    return WAIT_OBJECT_0;
  }

 private:
  // Guards count_; maximum_ is const and needs no lock.
  std::mutex mutex_;
  std::condition_variable available_;
  LONG count_;
  const LONG maximum_;
};

}  // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name) {
  if (attributes != nullptr || name != nullptr || initial_count < 0 || maximum_count <= 0 ||
      initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform_internal::AttachKernelObject(
      std::make_shared<Semaphore>(initial_count, maximum_count));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
  if (release_count < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The cast gives null both for a handle without a kernel object and for an object of another
  // kind. The shared pointer keeps the semaphore alive through the release even if another thread
  // closes the handle meanwhile.
  auto object = std::dynamic_pointer_cast<Semaphore>(platform_internal::FindKernelObject(semaphore));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!object->Release(release_count, previous_count)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<platform_internal::KernelObject> object =
      platform_internal::FindKernelObject(handle);
  // Kernel objects come first because their handles are descriptors too, and would otherwise be
  // waited on for readability below.
  if (object != nullptr) return object->Wait(milliseconds);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || FdFromHandle(handle) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return platform_internal::WaitForDescriptor(FdFromHandle(handle), milliseconds);
}

BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

DWORD TlsAlloc() {
  pthread_key_t key;
  // No destructor is registered, so whatever a thread stored in the slot is not freed when that
  // thread ends.
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
  }
  return static_cast<DWORD>(key);
}

LPVOID TlsGetValue(DWORD index) {
  // Null is a legal slot value, so the last error is cleared to let callers tell it from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index == TLS_OUT_OF_INDEXES ||
      pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL TlsFree(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES || pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

namespace {

// Overwrites all fields without looking at them, so the section may be raw memory but must not be
// one in use.
void InitializeSection(LPCRITICAL_SECTION section, DWORD spin_count, bool debug_info) {
  section->DebugInfo = nullptr;
  if (debug_info) {
    // Owned by the section until DeleteCriticalSection frees it.
    section->DebugInfo = new RTL_CRITICAL_SECTION_DEBUG{0, 0, section};
  }
  section->LockCount = -1;
  section->RecursionCount = 0;
  section->OwningThread = nullptr;
  section->LockSemaphore = nullptr;
  section->SpinCount = spin_count;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Lets the owner lock again without deadlocking; each lock then needs its own unlock.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitializeSection(section, 0, false); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
  InitializeSection(section, spin_count, false);
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD flags) {
  // Checked before the section is touched, so a refused call leaves it as it was.
  if ((flags & ~CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  InitializeSection(section, spin_count, (flags & CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO) != 0);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_lock(&section->mutex);
  // The bookkeeping is written only once the mutex is held, so threads entering cannot overwrite
  // each other's values. After two nested entries RecursionCount is 2 while LockCount stays 0.
  section->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId()));
  ++section->RecursionCount;
  section->LockCount = 0;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  // Runs before the unlock, while this thread still owns the fields. After two entries the first
  // leave goes from 2 to 1 and keeps the owner; the second reaches 0 and marks the section free.
  if (--section->RecursionCount == 0) {
    section->OwningThread = nullptr;
    section->LockCount = -1;
  }
  pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_destroy(&section->mutex);
  delete section->DebugInfo;
  section->DebugInfo = nullptr;
}
