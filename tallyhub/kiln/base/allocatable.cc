#include "kiln/base/allocatable.h"

#include <algorithm>
#include <atomic>

#include "kiln/base/allocator.h"
#include "kiln/base/static_deleter.h"
#include "kiln/base/thread_local_object.h"

namespace kiln::base {
namespace {

using HelperSlots = ThreadLocalObject<Allocatable::Helper>;

std::atomic<HelperSlots*> helper_slots{nullptr};

HelperSlots* GetHelperSlots() {
  return GetOrCreateSingleton(helper_slots, "ThreadLocalObject<Helper>*",
                              [] { return new HelperSlots(); });
}

ReferentPtr<Allocator> AllocatorOrDefault(const ReferentPtr<Allocator>& allocator) {
  return allocator ? allocator : DefaultAllocator();
}

// Frees `pointer` through the allocator its pending release names, if any.
bool FreePendingRelease(Allocatable::Helper* helper, void* pointer) {
  if (helper == nullptr) return false;
  auto& releases = helper->pending_releases;
  auto it = std::find_if(releases.begin(), releases.end(),
                         [pointer](const auto& release) { return release.block == pointer; });
  if (it == releases.end()) return false;
  ReferentPtr<Allocator> allocator = std::move(it->allocator);
  releases.erase(it);
  Allocator::Deallocate(allocator.get(), pointer);
  return true;
}

}  // namespace

Allocatable::Helper* Allocatable::GetHelper() { return GetHelperSlots()->Get(); }

void* Allocatable::operator new(size_t size) noexcept { return operator new(size, ReferentPtr<Allocator>()); }

void* Allocatable::operator new(size_t size, const ReferentPtr<Allocator>& requested) noexcept {
  ReferentPtr<Allocator> allocator = AllocatorOrDefault(requested);
  void* block = Allocator::Allocate(allocator.get(), size);
  if (block == nullptr) return nullptr;
  if (Helper* helper = GetHelper()) {
    char* start = static_cast<char*>(block);
    helper->pending_allocations.push_back({start, start + size, std::move(allocator)});
  }
  return block;
}

void Allocatable::operator delete(void* pointer) {
  if (pointer == nullptr) return;
  if (FreePendingRelease(GetHelper(), pointer)) return;
  // Without a per-thread helper nothing was recorded; every allocator of the
  // library frees as the default one does.
  Allocator::Deallocate(DefaultAllocator().get(), pointer);
}

void Allocatable::operator delete(void* pointer, const ReferentPtr<Allocator>& requested) {
  if (pointer == nullptr) return;
  Helper* helper = GetHelper();
  if (FreePendingRelease(helper, pointer)) return;
  // The constructor threw before the Allocatable part took its entry.
  if (helper != nullptr) {
    auto& pending = helper->pending_allocations;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [pointer](const auto& entry) { return entry.start == pointer; }),
                  pending.end());
  }
  Allocator::Deallocate(AllocatorOrDefault(requested).get(), pointer);
}

Allocatable::Allocatable() {
  Helper* helper = GetHelper();
  if (helper == nullptr) return;
  // The first pending block that contains this object is the one it was
  // allocated in, even when this base is not at the start of the object.
  const char* self = reinterpret_cast<const char*>(this);
  auto& pending = helper->pending_allocations;
  auto it = std::find_if(pending.begin(), pending.end(), [self](const auto& entry) {
    return entry.start <= self && self < entry.end;
  });
  if (it != pending.end()) {
    allocator_ = std::move(it->allocator);
    block_ = it->start;
    pending.erase(it);
  } else if (helper->current_allocator != nullptr) {
    allocator_ = ReferentPtr<Allocator>(helper->current_allocator);
  }
}

Allocatable::~Allocatable() {
  if (block_ != nullptr) {
    if (Helper* helper = GetHelper()) {
      helper->pending_releases.push_back({block_, std::move(allocator_)});
    }
  }
  allocator_.reset();
}

}  // namespace kiln::base
