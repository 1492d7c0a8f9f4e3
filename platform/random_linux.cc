/*
 * Fills the buffer by looping over getrandom, because one call may deliver fewer bytes than asked
 * or be interrupted by a signal before delivering any.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/error_text.h"

BOOLEAN RtlGenRandom(PVOID buffer, ULONG length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t remaining = length;
  while (remaining > 0) {
    ssize_t got = getrandom(bytes, remaining, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    bytes += got;
    remaining -= static_cast<size_t>(got);
  }
  return TRUE;
}
