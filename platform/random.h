// The system's cryptographic random source, shaped like RtlGenRandom
// (SystemFunction036 of advapi32).
#ifndef PLATFORM_RANDOM_H_
#define PLATFORM_RANDOM_H_

#include "platform/win_base.h"

// Fills `length` bytes at `buffer` from the kernel's random source. Returns
// TRUE on success, FALSE (with the last error set) when the source fails.
BOOLEAN RtlGenRandom(PVOID buffer, ULONG length);

#endif  // PLATFORM_RANDOM_H_
