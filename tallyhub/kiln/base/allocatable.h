// The base of every counted object of the kiln library: it remembers the
// allocator its memory came from, so that it goes back through the same one.
//
// `new (allocator) T(...)` allocates through `allocator` (the default one when
// it is empty); the Allocatable constructor then finds its block among this
// thread's pending allocations and records the allocator. Deleting the object
// frees the block through that allocator. Objects created otherwise (members,
// locals) record the allocator a library container is constructing with, if
// any, and own no block.
#ifndef TALLYHUB_KILN_BASE_ALLOCATABLE_H_
#define TALLYHUB_KILN_BASE_ALLOCATABLE_H_

#include <cstddef>
#include <vector>

#include "kiln/base/shareable.h"

namespace kiln::base {

class Allocator;

class Allocatable {
 public:
  // The per-thread bookkeeping that lets operator new, the constructor, the
  // destructor and operator delete agree on an object's allocator.
  struct Helper {
    struct PendingAllocation {
      char* start;
      char* end;
      ReferentPtr<Allocator> allocator;
    };
    struct PendingRelease {
      void* block;
      ReferentPtr<Allocator> allocator;
    };
    std::vector<PendingAllocation> pending_allocations;
    std::vector<PendingRelease> pending_releases;
    // Set while a library container constructs elements with its allocator.
    Allocator* current_allocator = nullptr;
  };

  Allocatable(const Allocatable&) = delete;
  Allocatable& operator=(const Allocatable&) = delete;
  virtual ~Allocatable();

  // Both return null (and the object is not constructed) when the allocator
  // has no memory.
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, const ReferentPtr<Allocator>& allocator) noexcept;
  static void operator delete(void* pointer);
  // Used only when a constructor throws.
  static void operator delete(void* pointer, const ReferentPtr<Allocator>& allocator);

  // The allocator this object was made with; empty when none was recorded.
  const ReferentPtr<Allocator>& allocator() const { return allocator_; }

  // This thread's helper, created on first use; null when no thread-local
  // slot could be had.
  static Helper* GetHelper();

 protected:
  Allocatable();

 private:
  ReferentPtr<Allocator> allocator_;
  void* block_ = nullptr;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_ALLOCATABLE_H_
