#include "platform/handle_companions.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace platform_internal {
namespace {

// One slot per companion: 0 when free, else the owner's descriptor plus one
// in the upper half and the companion's descriptor in the lower half. A
// process serves a handful of pipes at most.
constexpr int kSlots = 64;
std::atomic<uint64_t> g_slots[kSlots];

uint64_t Pack(int owner, int companion) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(owner) + 1) << 32) |
         static_cast<uint32_t>(companion);
}
int OwnerOf(uint64_t slot) { return static_cast<int>((slot >> 32) - 1); }
int CompanionOf(uint64_t slot) { return static_cast<int>(slot & 0xFFFFFFFFu); }

}  // namespace

bool AttachCompanion(HANDLE handle, int companion) {
  int owner = FdFromHandle(handle);
  if (handle == INVALID_HANDLE_VALUE || owner < 0 || companion < 0) return false;
  for (std::atomic<uint64_t>& slot : g_slots) {
    uint64_t free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, Pack(owner, companion))) return true;
  }
  return false;
}

void AppendCompanions(int fd, std::vector<int>* companions) {
  for (const std::atomic<uint64_t>& slot : g_slots) {
    uint64_t value = slot.load();
    if (value != 0 && OwnerOf(value) == fd) companions->push_back(CompanionOf(value));
  }
}

void CloseCompanions(HANDLE handle) {
  int owner = FdFromHandle(handle);
  for (std::atomic<uint64_t>& slot : g_slots) {
    uint64_t value = slot.load();
    // Only the thread whose exchange empties the slot closes the companion.
    if (value != 0 && OwnerOf(value) == owner && slot.compare_exchange_strong(value, 0)) {
      close(CompanionOf(value));
    }
  }
}

}  // namespace platform_internal
