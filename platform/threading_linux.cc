// Threading stand-ins over POSIX semaphores, pthread keys and sched_yield.
#include "platform/threading.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <cstdint>

namespace {

constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;

thread_local DWORD last_error = 0;

// A deadline `milliseconds` from now on the clock sem_timedwait reads.
timespec DeadlineAfter(DWORD milliseconds) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t nanoseconds = now.tv_nsec + static_cast<int64_t>(milliseconds % 1000) * 1000000;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanoseconds / 1000000000;
  deadline.tv_nsec = nanoseconds % 1000000000;
  return deadline;
}

class Semaphore : public platform_detail::KernelObject {
 public:
  Semaphore(LONG initial_count, LONG maximum_count) : maximum_count_(maximum_count) {
    sem_init(&semaphore_, 0, static_cast<unsigned>(initial_count));
  }
  ~Semaphore() override { sem_destroy(&semaphore_); }

  DWORD Wait(DWORD milliseconds) override {
    int result;
    if (milliseconds == INFINITE) {
      do result = sem_wait(&semaphore_);
      while (result != 0 && errno == EINTR);
    } else if (milliseconds == 0) {
      result = sem_trywait(&semaphore_);
    } else {
      timespec deadline = DeadlineAfter(milliseconds);
      do result = sem_timedwait(&semaphore_, &deadline);
      while (result != 0 && errno == EINTR);
    }
    if (result == 0) return WAIT_OBJECT_0;
    if (errno == EAGAIN || errno == ETIMEDOUT) return WAIT_TIMEOUT;
    last_error = kErrorInvalidHandle;
    return WAIT_FAILED;
  }

  BOOL Release(LONG release_count, LPLONG previous_count) {
    if (release_count < 1) {
      last_error = kErrorInvalidParameter;
      return FALSE;
    }
    // POSIX gives no atomic add-with-limit; the value read here is exact
    // whenever no other thread changes the count at the same moment.
    int value = 0;
    sem_getvalue(&semaphore_, &value);
    if (value < 0) value = 0;
    if (static_cast<int64_t>(value) + release_count > maximum_count_) {
      last_error = ERROR_TOO_MANY_POSTS;
      return FALSE;
    }
    if (previous_count != nullptr) *previous_count = value;
    for (LONG i = 0; i < release_count; ++i) {
      if (sem_post(&semaphore_) != 0) {
        last_error = ERROR_TOO_MANY_POSTS;
        return FALSE;
      }
    }
    return TRUE;
  }

 private:
  sem_t semaphore_;
  const LONG maximum_count_;
};

}  // namespace

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD error) { last_error = error; }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name) {
  if (attributes != nullptr || name != nullptr || initial_count < 0 || maximum_count <= 0 ||
      initial_count > maximum_count) {
    last_error = kErrorInvalidParameter;
    return nullptr;
  }
  platform_detail::KernelObject* object = new Semaphore(initial_count, maximum_count);
  return object;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
  auto* object = dynamic_cast<Semaphore*>(static_cast<platform_detail::KernelObject*>(semaphore));
  if (object == nullptr) {
    last_error = kErrorInvalidHandle;
    return FALSE;
  }
  return object->Release(release_count, previous_count);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (handle == nullptr) {
    last_error = kErrorInvalidHandle;
    return WAIT_FAILED;
  }
  return static_cast<platform_detail::KernelObject*>(handle)->Wait(milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) {
    last_error = kErrorInvalidHandle;
    return FALSE;
  }
  delete static_cast<platform_detail::KernelObject*>(handle);
  return TRUE;
}

BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

DWORD TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    last_error = ERROR_NOT_ENOUGH_MEMORY;
    return TLS_OUT_OF_INDEXES;
  }
  return static_cast<DWORD>(key);
}

LPVOID TlsGetValue(DWORD index) {
  last_error = 0;
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index == TLS_OUT_OF_INDEXES ||
      pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    last_error = kErrorInvalidParameter;
    return FALSE;
  }
  return TRUE;
}

BOOL TlsFree(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES || pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
    last_error = kErrorInvalidParameter;
    return FALSE;
  }
  return TRUE;
}
