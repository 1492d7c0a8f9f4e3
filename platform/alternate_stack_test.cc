#include "platform/alternate_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <latch>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

stack_t CurrentAlternateStack() {
  stack_t current = {};
  EXPECT_EQ(sigaltstack(nullptr, &current), 0);
  return current;
}

// Puts `replacement` (none: SS_DISABLE) in place of the thread's alternate
// stack, and the previous one back when it goes out of scope: a sanitizer's
// runtime gives every thread a stack of its own and unmaps whatever stack is
// in place as the thread ends.
constexpr stack_t kNoAlternateStack = {.ss_sp = nullptr, .ss_flags = SS_DISABLE, .ss_size = 0};

class ReplacedAlternateStack {
 public:
  explicit ReplacedAlternateStack(stack_t replacement = kNoAlternateStack) {
    EXPECT_EQ(sigaltstack(&replacement, &previous_), 0);
  }
  ~ReplacedAlternateStack() {
    if ((previous_.ss_flags & SS_DISABLE) == 0) sigaltstack(&previous_, nullptr);
  }
  ReplacedAlternateStack(const ReplacedAlternateStack&) = delete;
  ReplacedAlternateStack& operator=(const ReplacedAlternateStack&) = delete;

 private:
  stack_t previous_ = {};
};

// Whether every page of [address, address + size) is mapped in this process.
bool Mapped(void* address, size_t size) {
  std::vector<unsigned char> pages(size / static_cast<size_t>(sysconf(_SC_PAGESIZE)) + 1);
  if (mincore(address, size, pages.data()) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(AlternateStackTest, AThreadGetsOneStackThatIsGivenBackWhenItEnds) {
  stack_t first = {};
  stack_t second = {};
  std::thread([&] {
    ReplacedAlternateStack none;
    EnsureAlternateSignalStack();
    first = CurrentAlternateStack();
    EnsureAlternateSignalStack();
    second = CurrentAlternateStack();
  }).join();
  EXPECT_EQ(first.ss_flags, 0);
  EXPECT_EQ(first.ss_size, kAlternateSignalStackSize);
  EXPECT_EQ(second.ss_sp, first.ss_sp) << "one stack per thread, however often it asks";
  EXPECT_FALSE(Mapped(first.ss_sp, first.ss_size)) << "unmapped when the thread ended";
}

TEST(AlternateStackTest, ThreadsAliveTogetherHaveStacksOfTheirOwn) {
  stack_t stacks[2] = {};
  // Neither thread ends (giving its stack back for the other to reuse) before
  // both have asked.
  std::latch both_asked(2);
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&stacks, &both_asked, i] {
      ReplacedAlternateStack none;
      EnsureAlternateSignalStack();
      stacks[i] = CurrentAlternateStack();
      both_asked.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stacks[0].ss_flags, 0);
  EXPECT_EQ(stacks[1].ss_flags, 0);
  EXPECT_NE(stacks[0].ss_sp, stacks[1].ss_sp);
}

TEST(AlternateStackTest, AThreadKeepsTheStackItInstalledItself) {
  static char own[64 * 1024];
  stack_t kept = {};
  std::thread([&] {
    ReplacedAlternateStack installed({.ss_sp = own, .ss_flags = 0, .ss_size = sizeof(own)});
    EnsureAlternateSignalStack();
    kept = CurrentAlternateStack();
  }).join();
  EXPECT_EQ(kept.ss_sp, static_cast<void*>(own));
  EXPECT_EQ(kept.ss_size, sizeof(own));
}

}  // namespace
