#include "embercase/client/module_crash_info.h"

#include "mini_selvane/base/logging.h"

namespace embercase {
namespace {

// Kept (used) and in a section of its own, so the handler can find it in the
// library file's section headers without symbols.
__attribute__((section("EMBCinfo"), used, aligned(8))) ModuleCrashInfo g_module_crash_info = {
    ModuleCrashInfo::kSignature, sizeof(ModuleCrashInfo), ModuleCrashInfo::kVersion};

}  // namespace

ModuleCrashInfo* ModuleCrashInfo::GetModuleCrashInfo() { return &g_module_crash_info; }

template <size_t kEntries>
bool TSimpleAddressRangeBag<kEntries>::Insert(uint64_t base, uint64_t size) {
  for (Entry& entry : entries) {
    if (entry.base == 0 && entry.size == 0) {
      entry = Entry{base, size};
      return true;
    }
  }
  LOG(ERROR) << "no space available to insert range";
  return false;
}

template <size_t kEntries>
bool TSimpleAddressRangeBag<kEntries>::Remove(uint64_t base, uint64_t size) {
  for (Entry& entry : entries) {
    if (entry.base == base && entry.size == size) {
      entry = Entry{0, 0};
      return true;
    }
  }
  LOG(ERROR) << "did not find range to remove";
  return false;
}

template struct TSimpleAddressRangeBag<64>;

}  // namespace embercase
