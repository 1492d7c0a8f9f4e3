/*
 * Releases what the owners hold: each reset frees the old value, if there is one, and then stores
 * the new one. A kernel handle or exception registration that cannot be released is fatal, while a
 * failed LocalFree is only logged.
 */
#include "embercase/util/win/scoped_handle.h"

#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/exceptions.h"
#include "platform/pipes.h"

namespace embercase {

void ScopedKernelHANDLE::reset(HANDLE handle) {
  if (handle_ != nullptr && !CloseHandle(handle_)) {
    // Read at once, because building the message may change the last error.
    DWORD error = GetLastError();
    mini_selvane::LogMessageFatal(__func__, __FILE__, __LINE__, "CloseHandle(handle)").stream()
        << "CloseHandle: " << mini_selvane::SystemErrorText(error);
  }
  handle_ = handle;
}

void ScopedLocalAlloc::reset(void* memory) {
  // LocalFree returns null on success and the block itself on failure.
  if (memory_ != nullptr && LocalFree(memory_) != nullptr) PLOG(ERROR) << "LocalFree";
  memory_ = memory;
}

void ScopedVectoredExceptionRegistration::reset(void* registration) {
  if (registration_ != nullptr && RemoveVectoredExceptionHandler(registration_) == 0) {
    DWORD error = GetLastError();
    mini_selvane::LogMessageFatal(__func__, __FILE__, __LINE__,
                                  "::RemoveVectoredExceptionHandler(handle)")
            .stream()
        << mini_selvane::SystemErrorText(error);
  }
  registration_ = registration;
}

}  // namespace embercase
