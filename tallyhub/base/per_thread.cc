/*
 * Reserves a thread-local storage slot during static initialisation and runs the destructors of
 * the block found there when a thread or the process ends. Failing to get a slot is logged as
 * fatal. The callback sees only the calling thread's block, so each thread must detach itself.
 */
#include "base/per_thread.h"

#include <cstring>

#include "absl/base/log_severity.h"
#include "base/logging.h"
#include "platform/threading.h"

namespace base {
namespace {

PerThreadDestructor per_thread_table[kPerThreadTableRecords];
static_assert(sizeof per_thread_table == kPerThreadTableBytes);

// Until allocation this value makes the callback return early.
DWORD per_thread_slot = TLS_OUT_OF_INDEXES;

// The failure names the place the platform's logs have always shown.
constexpr char kSlotCheckFile[] = "per_thread.cc";
constexpr int kSlotCheckLine = 194;

DWORD AllocateSlot() {
  DWORD key = TlsAlloc();
  if (key == TLS_OUT_OF_INDEXES) {
    base_logging::RawLog(absl::LogSeverity::kFatal, kSlotCheckFile, kSlotCheckLine,
                         "Check %s failed: %s", "key != TLS_OUT_OF_INDEXES",
                         "no thread-local storage slot is left");
  }
  return key;
}

[[maybe_unused]] const bool per_thread_slot_allocated = [] {
  std::memset(per_thread_table, 0, sizeof per_thread_table);
  per_thread_slot = AllocateSlot();
  return true;
}();

// The process's end stands in for the module's process-detach callback.
struct ProcessDetach {
  ~ProcessDetach() { PerThreadCallback(kPerThreadProcessDetach); }
} process_detach;

}  // namespace

const PerThreadDestructor* PerThreadTable() { return per_thread_table; }

DWORD PerThreadSlot() { return per_thread_slot; }

void PerThreadCallback(DWORD reason) {
  if (reason != kPerThreadProcessDetach && reason != kPerThreadThreadDetach) return;
  if (per_thread_slot == TLS_OUT_OF_INDEXES) return;
  auto* block = static_cast<PerThreadBlock*>(TlsGetValue(per_thread_slot));
  if (block == nullptr) return;
  // Emptied before the destructors run, so a nested callback finds no block and can't run them
  // twice.
  TlsSetValue(per_thread_slot, nullptr);
  // With a count of 3, records 2, 1 and 0 run in that order.
  for (int i = block->count - 1; i >= 0; --i) {
    block->destructors[i].destroy(block->destructors[i].data);
  }
  block->count = 0;
}

}  // namespace base
