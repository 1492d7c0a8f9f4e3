// The COM task allocator, shaped like CoTaskMemAlloc and CoTaskMemFree.
//
// On Linux the task allocator is the C heap: memory from CoTaskMemAlloc may
// be freed with free(), and memory from malloc with CoTaskMemFree. Any thread
// may call either.
#ifndef PLATFORM_COM_MEMORY_H_
#define PLATFORM_COM_MEMORY_H_

#include "platform/win_base.h"

// `size` bytes, uninitialised; a request of 0 still gives a block (to be
// freed like any other). Null when memory runs out.
LPVOID CoTaskMemAlloc(SIZE_T size);
// Frees a block of CoTaskMemAlloc; null is ignored.
void CoTaskMemFree(LPVOID block);

#endif  // PLATFORM_COM_MEMORY_H_
