// Allocators and the process-wide manager that hands them out by lifetime.
// Every allocator of this library is the one malloc-based allocator; the
// lifetimes only say how long the memory is meant to live.
#ifndef TALLYHUB_KILN_BASE_ALLOCATOR_H_
#define TALLYHUB_KILN_BASE_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kiln/base/allocatable.h"
#include "kiln/base/shareable.h"

namespace kiln::base {

// Told about every allocation and release of an allocator it is installed in.
class AllocationTracker : public Shareable {
 public:
  virtual void OnAllocate(const Allocator* allocator, size_t size, void* pointer) = 0;
  virtual void OnDeallocate(const Allocator* allocator, void* pointer) = 0;
};

class Allocator : public Shareable {
 public:
  ~Allocator() override = default;

  // The manager's allocator for `lifetime` (0, 1 or 2).
  virtual ReferentPtr<Allocator> AllocatorForLifetime(int32_t lifetime) const;

  // Allocates through `allocator`, then tells its tracker, if any.
  static void* Allocate(Allocator* allocator, size_t size);
  // Tells the tracker, if any, then frees through `allocator`. Ignores null.
  static void Deallocate(Allocator* allocator, void* pointer);

  void set_tracker(ReferentPtr<AllocationTracker> tracker) { tracker_ = std::move(tracker); }

 protected:
  virtual void* DoAllocate(size_t size) = 0;
  virtual void DoDeallocate(void* pointer) = 0;

 private:
  ReferentPtr<AllocationTracker> tracker_;
};

// Holds the allocators of lifetimes 0, 1 and 2, all one MallocAllocator.
class AllocationManager {
 public:
  class MallocAllocator : public Allocator {
   protected:
    void* DoAllocate(size_t size) override;
    void DoDeallocate(void* pointer) override;
  };

  static constexpr int32_t kDefaultLifetime = 1;

  AllocationManager();

  // The process-wide manager, created on first use.
  static AllocationManager* GetInstance();

  // The allocator of `lifetime`; out-of-range lifetimes give the default one.
  ReferentPtr<Allocator> AllocatorForLifetime(int32_t lifetime) const;
  ReferentPtr<Allocator> DefaultAllocator() const { return AllocatorForLifetime(default_lifetime_); }

 private:
  int32_t default_lifetime_ = kDefaultLifetime;
  ReferentPtr<Allocator> lifetime_allocators_[3];
  ReferentPtr<Allocator> malloc_allocator_;
};

// The default allocator of the process-wide manager.
ReferentPtr<Allocator> DefaultAllocator();

// Makes `allocator` this thread's current allocator for the scope's life.
class CurrentAllocatorScope {
 public:
  explicit CurrentAllocatorScope(Allocator* allocator) : helper_(Allocatable::GetHelper()) {
    if (helper_ != nullptr) helper_->current_allocator = allocator;
  }
  ~CurrentAllocatorScope() {
    if (helper_ != nullptr) helper_->current_allocator = nullptr;
  }
  CurrentAllocatorScope(const CurrentAllocatorScope&) = delete;
  CurrentAllocatorScope& operator=(const CurrentAllocatorScope&) = delete;

 private:
  Allocatable::Helper* helper_;
};

// A standard-library allocator over a kiln Allocator. While it constructs an
// element it makes its allocator the thread's current one, so that a counted
// element built in place records it.
template <typename T>
class StlAllocator {
 public:
  using value_type = T;

  explicit StlAllocator(ReferentPtr<Allocator> allocator) : allocator_(std::move(allocator)) {}
  template <typename U>
  StlAllocator(const StlAllocator<U>& other) : allocator_(other.allocator()) {}  // NOLINT

  T* allocate(size_t count) {
    void* block = Allocator::Allocate(allocator_.get(), count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* pointer, size_t) { Allocator::Deallocate(allocator_.get(), pointer); }

  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    CurrentAllocatorScope scope(allocator_.get());
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  const ReferentPtr<Allocator>& allocator() const { return allocator_; }

  template <typename U>
  bool operator==(const StlAllocator<U>& other) const {
    return allocator_.get() == other.allocator().get();
  }

 private:
  ReferentPtr<Allocator> allocator_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_ALLOCATOR_H_
