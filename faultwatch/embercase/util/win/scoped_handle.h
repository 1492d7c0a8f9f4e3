// Owners of kernel handles and local-heap blocks: each releases what it holds
// when it is destroyed or reset. "Empty" is the value it never releases.
//
//   ScopedKernelHANDLE   empty: null                  CloseHandle; a failed
//                                                     close is a fatal check
//   ScopedFileHANDLE     empty: INVALID_HANDLE_VALUE  the file layer's close
//   ScopedLocalAlloc     empty: null                  LocalFree; a failure is
//                                                     logged
//   ScopedVectoredExceptionRegistration
//                        empty: null                  RemoveVectoredException-
//                                                     Handler; a failure is a
//                                                     fatal check
#ifndef EMBERCASE_UTIL_WIN_SCOPED_HANDLE_H_
#define EMBERCASE_UTIL_WIN_SCOPED_HANDLE_H_

#include <utility>

#include "embercase/util/file/file_io.h"
#include "platform/win_base.h"

namespace embercase {

using ScopedFileHANDLE = ScopedFileHandle;

class ScopedKernelHANDLE {
 public:
  ScopedKernelHANDLE() = default;
  explicit ScopedKernelHANDLE(HANDLE handle) : handle_(handle) {}
  ScopedKernelHANDLE(ScopedKernelHANDLE&& other) noexcept : handle_(other.release()) {}
  ScopedKernelHANDLE& operator=(ScopedKernelHANDLE&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~ScopedKernelHANDLE() { reset(); }

  HANDLE get() const { return handle_; }
  bool is_valid() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr);
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_ = nullptr;
};

class ScopedLocalAlloc {
 public:
  ScopedLocalAlloc() = default;
  explicit ScopedLocalAlloc(void* memory) : memory_(memory) {}
  ScopedLocalAlloc(const ScopedLocalAlloc&) = delete;
  ScopedLocalAlloc& operator=(const ScopedLocalAlloc&) = delete;
  ~ScopedLocalAlloc() { reset(); }

  void* get() const { return memory_; }
  void reset(void* memory = nullptr);

 private:
  void* memory_ = nullptr;
};

class ScopedVectoredExceptionRegistration {
 public:
  ScopedVectoredExceptionRegistration() = default;
  ScopedVectoredExceptionRegistration(const ScopedVectoredExceptionRegistration&) = delete;
  ScopedVectoredExceptionRegistration& operator=(const ScopedVectoredExceptionRegistration&) =
      delete;
  ~ScopedVectoredExceptionRegistration() { reset(); }

  void* get() const { return registration_; }
  void reset(void* registration = nullptr);

 private:
  void* registration_ = nullptr;
};

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_SCOPED_HANDLE_H_
