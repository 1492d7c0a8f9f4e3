/*
 * Routes allocation through a virtual hook with an optional tracker beside it, and keeps one
 * process-wide manager whose three lifetime slots share a single malloc allocator. Callers reach
 * it through GetInstance, which creates the manager on first use.
 */
#include "kiln/base/allocator.h"

#include <cstdlib>

#include "kiln/base/static_deleter.h"

namespace kiln::base {
namespace {

std::atomic<AllocationManager*> manager{nullptr};

}  // namespace

ReferentPtr<Allocator> Allocator::AllocatorForLifetime(int32_t lifetime) const {
  return AllocationManager::GetInstance()->AllocatorForLifetime(lifetime);
}

void* Allocator::Allocate(Allocator* allocator, size_t size) {
  void* pointer = allocator->DoAllocate(size);
  // The tracker hears of failed allocations too, with a null pointer.
  if (allocator->tracker_) allocator->tracker_->OnAllocate(allocator, size, pointer);
  return pointer;
}

void Allocator::Deallocate(Allocator* allocator, void* pointer) {
  if (pointer == nullptr) return;
  // Told before the free: afterwards another thread could be given the same address and report it
  // first.
  if (allocator->tracker_) allocator->tracker_->OnDeallocate(allocator, pointer);
  allocator->DoDeallocate(pointer);
}

void* AllocationManager::MallocAllocator::DoAllocate(size_t size) { return std::malloc(size); }

void AllocationManager::MallocAllocator::DoDeallocate(void* pointer) { std::free(pointer); }

AllocationManager::AllocationManager() : malloc_allocator_(new MallocAllocator()) {
  for (auto& slot : lifetime_allocators_) slot = malloc_allocator_;
}

AllocationManager* AllocationManager::GetInstance() {
  return GetOrCreateSingleton(manager, "AllocationManager*", [] { return new AllocationManager(); });
}

ReferentPtr<Allocator> AllocationManager::AllocatorForLifetime(int32_t lifetime) const {
  // With the default of 1, lifetimes -1 and 3 both read slot 1.
  if (lifetime < 0 || lifetime > 2) lifetime = default_lifetime_;
  return lifetime_allocators_[lifetime];
}

ReferentPtr<Allocator> DefaultAllocator() {
  return AllocationManager::GetInstance()->DefaultAllocator();
}

}  // namespace kiln::base
