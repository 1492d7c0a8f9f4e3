// The per-thread data slot: one thread-local storage slot, allocated when the
// library loads, through which a thread's block of per-thread data would be
// found, and a table of the destructor records such blocks would use.
//
// Nothing in this library stores a block, so the slot stays empty on every
// thread. The thread-detach callback takes the calling thread's block out of
// the slot (it runs on that thread) and runs the block's destructors.
#ifndef TALLYHUB_BASE_PER_THREAD_H_
#define TALLYHUB_BASE_PER_THREAD_H_

#include <cstddef>

#include "platform/win_base.h"

namespace base {

// One destructor to run when a thread's block is released.
struct PerThreadDestructor {
  void (*destroy)(void* data);
  void* data;
};

// The data of one thread: the destructors registered for it, run last first.
struct PerThreadBlock {
  static constexpr int kMaxDestructors = 16;
  int count = 0;
  PerThreadDestructor destructors[kMaxDestructors];
};

// The table of destructor records, 64 KiB, zeroed at load.
inline constexpr size_t kPerThreadTableBytes = 64 * 1024;
inline constexpr size_t kPerThreadTableRecords = kPerThreadTableBytes / sizeof(PerThreadDestructor);
const PerThreadDestructor* PerThreadTable();

// The slot allocated at load.
DWORD PerThreadSlot();

// Reasons the callback is called with, as a module's thread callbacks get them.
inline constexpr DWORD kPerThreadProcessDetach = 0;
inline constexpr DWORD kPerThreadThreadDetach = 3;

// The thread callback: on thread or process detach, empties the calling
// thread's slot and runs its block's destructors; other reasons do nothing.
void PerThreadCallback(DWORD reason);

}  // namespace base

#endif  // TALLYHUB_BASE_PER_THREAD_H_
