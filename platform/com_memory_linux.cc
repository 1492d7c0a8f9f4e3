/*
 * Wraps malloc and free, raising a zero request to one byte because malloc(0) may return null.
 */
#include "platform/com_memory.h"

#include <cstdlib>

LPVOID CoTaskMemAlloc(SIZE_T size) { return malloc(size == 0 ? 1 : size); }

void CoTaskMemFree(LPVOID block) { free(block); }
