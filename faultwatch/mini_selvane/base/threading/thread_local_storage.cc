#include "mini_selvane/base/threading/thread_local_storage.h"

#include <atomic>

namespace mini_selvane {
namespace {

// The slot table's key; no operation creates one.
std::atomic<void*> slot_table{nullptr};

struct ThreadExitHook {
  ~ThreadExitHook() { ThreadLocalStorage::OnThreadExit(); }
};

// Runs the hook at process exit, as the process-detach call does.
struct ProcessExitHook {
  ~ProcessExitHook() { ThreadLocalStorage::OnThreadExit(); }
} process_exit_hook;

}  // namespace

void ThreadLocalStorage::RegisterThread() {
  thread_local ThreadExitHook hook;
  (void)hook;
}

bool ThreadLocalStorage::HasSlotTable() { return slot_table.load() != nullptr; }

void ThreadLocalStorage::OnThreadExit() {
  if (!HasSlotTable()) return;
}

}  // namespace mini_selvane
