// Whether the calling thread holds the process's loader lock, under which a
// new process must not be started (nor much else done).
#ifndef EMBERCASE_UTIL_WIN_LOADER_LOCK_H_
#define EMBERCASE_UTIL_WIN_LOADER_LOCK_H_

namespace embercase {

// True when the loader lock's owning thread is the calling thread.
bool IsThreadInLoaderLock();

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_LOADER_LOCK_H_
