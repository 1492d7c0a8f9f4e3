// One alternate signal stack per thread that asks, owned by a thread-local
// object whose destructor gives it back as the thread ends.
#include "platform/alternate_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class AlternateStack {
 public:
  AlternateStack() = default;
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;
  ~AlternateStack() {
    if (mapping_ == nullptr) return;
    // The thread's own code may have put another stack in place since.
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == Usable()) {
      stack_t disable = {};
      disable.ss_flags = SS_DISABLE;
      sigaltstack(&disable, nullptr);
    }
    munmap(mapping_, MappingSize());
  }

  // Gives the calling thread this stack unless it already has one.
  void InstallOnce() {
    if (tried_) return;
    tried_ = true;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    void* mapping = mmap(nullptr, MappingSize(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = mapping;
    mprotect(mapping_, GuardSize(), PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = Usable();
    stack.ss_size = kAlternateSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(mapping_, MappingSize());
      mapping_ = nullptr;
    }
  }

 private:
  static size_t GuardSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  static size_t MappingSize() { return GuardSize() + kAlternateSignalStackSize; }
  void* Usable() const { return static_cast<char*>(mapping_) + GuardSize(); }

  void* mapping_ = nullptr;
  bool tried_ = false;
};

thread_local AlternateStack alternate_stack;

}  // namespace

void EnsureAlternateSignalStack() { alternate_stack.InstallOnce(); }
