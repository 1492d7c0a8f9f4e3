/*
 * Compares the loader lock's owner with the calling thread; owner 0 counts as nobody holding it.
 */
#include "embercase/util/win/loader_lock.h"

#include "platform/process.h"

namespace embercase {

bool IsThreadInLoaderLock() {
  DWORD owner = LoaderLockOwnerThreadId();
  return owner != 0 && owner == GetCurrentThreadId();
}

}  // namespace embercase
