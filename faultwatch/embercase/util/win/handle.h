// Handle values as 32-bit numbers, the form in which they cross to the
// handler process (its command line and the pipe's replies).
#ifndef EMBERCASE_UTIL_WIN_HANDLE_H_
#define EMBERCASE_UTIL_WIN_HANDLE_H_

#include <cstdint>

#include "platform/win_base.h"

namespace embercase {

// The handle's value, which must fit a signed 32-bit integer (handle values
// always do); one that does not is a programming error and traps.
int32_t HandleValueToInt32(HANDLE handle);

// The value sign-extended to a handle: -1 gives INVALID_HANDLE_VALUE.
HANDLE Int32ToHandleValue(int32_t value);

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_HANDLE_H_
