// The thread-exit hook of the base library's thread-local slots.
//
// The hook runs when a thread ends and when the process ends. It looks for
// the library's slot table; nothing in this library allocates slots, so it
// finds none and returns at once.
#ifndef MINI_SELVANE_BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define MINI_SELVANE_BASE_THREADING_THREAD_LOCAL_STORAGE_H_

namespace mini_selvane {

class ThreadLocalStorage {
 public:
  // Arms the hook for the calling thread.
  static void RegisterThread();
  // The hook itself.
  static void OnThreadExit();
  // Whether a slot table exists (never, in this library).
  static bool HasSlotTable();
};

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_THREADING_THREAD_LOCAL_STORAGE_H_
