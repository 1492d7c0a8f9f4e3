/*
 * Tests how counted objects find, record and give back their allocator, and how the singletons
 * behind that are made and torn down. A recording allocator keeps a map of live blocks, so the
 * object tests can see which allocator served a block and got it back, while the thread's helper
 * must end up with no pending entries. The manager and thread-local tests then compare addresses.
 * The deleter tests check registration names, reverse destruction and creation by racing threads.
 */
#include "kiln/base/allocatable.h"

#include <cstdlib>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kiln/base/allocator.h"
#include "kiln/base/referent.h"
#include "kiln/base/static_deleter.h"
#include "kiln/base/thread_local_object.h"

namespace kiln::base {
namespace {

// A malloc allocator that knows which blocks it handed out, and can refuse.
class RecordingAllocator : public Allocator {
 public:
  std::map<void*, size_t> outstanding;
  int allocations = 0;
  bool refuse = false;

 protected:
  void* DoAllocate(size_t size) override {
    if (refuse) return nullptr;
    void* block = std::malloc(size);
    outstanding[block] = size;
    ++allocations;
    return block;
  }
  void DoDeallocate(void* pointer) override {
    // erase returns 0 for a block this allocator never gave out or has already freed, so both fail
    // here.
    EXPECT_EQ(outstanding.erase(pointer), 1u) << "freed a block it did not allocate";
    std::free(pointer);
  }
};

struct Padding {
  virtual ~Padding() = default;
  char bytes[200] = {};
};

// The Allocatable part sits 200 bytes into the block.
class Offset : public Padding, public Referent {};

class Plain : public Referent {};

TEST(AllocatableTest, ObjectRemembersTheAllocatorItsBlockCameFrom) {
  ReferentPtr<RecordingAllocator> allocator(new RecordingAllocator());
  ReferentPtr<Allocator> as_base = allocator;
  {
    ReferentPtr<Offset> object(new (as_base) Offset());
    ASSERT_EQ(allocator->outstanding.size(), 1u);
    const char* block = static_cast<const char*>(allocator->outstanding.begin()->first);
    EXPECT_NE(static_cast<const void*>(static_cast<Allocatable*>(object.get())), block)
        << "the base must not be at the start for this case";
    EXPECT_EQ(object->allocator().get(), allocator.get());
  }
  EXPECT_TRUE(allocator->outstanding.empty()) << "freed through the same allocator";
  // The constructor must have taken the entry left by operator new, and operator delete the one
  // left by the destructor.
  EXPECT_TRUE(Allocatable::GetHelper()->pending_allocations.empty());
  EXPECT_TRUE(Allocatable::GetHelper()->pending_releases.empty());
}

TEST(AllocatableTest, DefaultAndMissingAllocators) {
  ReferentPtr<Plain> object(new Plain());
  EXPECT_EQ(object->allocator().get(), DefaultAllocator().get());

  ReferentPtr<RecordingAllocator> refusing(new RecordingAllocator());
  refusing->refuse = true;
  // operator new is noexcept, so its null result skips the constructor and becomes the value of
  // the whole expression. No constructor runs to take a pending entry, hence the list must be
  // empty afterwards.
  EXPECT_EQ(new (ReferentPtr<Allocator>(refusing)) Plain(), nullptr);
  EXPECT_TRUE(Allocatable::GetHelper()->pending_allocations.empty());

  // An object not made by operator new records no block and no allocator...
  Plain member;
  EXPECT_FALSE(member.allocator());
  // ...unless a library container constructs it with its allocator.
  ReferentPtr<RecordingAllocator> allocator(new RecordingAllocator());
  std::list<Plain, StlAllocator<Plain>> elements{StlAllocator<Plain>(allocator)};
  // The element sits inside a list node, so it has no block of its own from Allocatable's operator
  // new. StlAllocator::construct sets the current allocator around the constructor and clears it
  // again, which the null check below confirms.
  elements.emplace_back();
  EXPECT_EQ(elements.front().allocator().get(), allocator.get());
  EXPECT_EQ(Allocatable::GetHelper()->current_allocator, nullptr);
}

TEST(AllocationManagerTest, EveryLifetimeIsTheOneMallocAllocator) {
  AllocationManager* manager = AllocationManager::GetInstance();
  EXPECT_EQ(manager, AllocationManager::GetInstance());
  // The raw pointer stays valid because the manager keeps its own references.
  Allocator* one = manager->AllocatorForLifetime(1).get();
  EXPECT_NE(dynamic_cast<AllocationManager::MallocAllocator*>(one), nullptr);
  for (int lifetime : {0, 1, 2}) EXPECT_EQ(manager->AllocatorForLifetime(lifetime).get(), one);
  EXPECT_EQ(manager->DefaultAllocator().get(), one);
  EXPECT_EQ(one->AllocatorForLifetime(2).get(), one);
}

TEST(ThreadLocalObjectTest, OneObjectPerThread) {
  ThreadLocalObject<int> slots;
  int* mine = slots.Get();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(slots.Get(), mine);
  int* theirs = nullptr;
  std::thread([&] { theirs = slots.Get(); }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  // Both stay until the object is deleted (ASan reports a leak otherwise).
}

TEST(StaticDeleterTest, TheWriterIsAlwaysTheFirstDeleter) {
  // Both singletons are made on first use; these calls register them even when this test runs
  // alone.
  AllocationManager::GetInstance();
  Allocatable::GetHelper();
  std::vector<std::string> names = StaticDeleterDeleter::GetInstance()->DeleterNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "port::LogEntryWriter*");
  EXPECT_THAT(names, testing::Contains("AllocationManager*"));
  EXPECT_THAT(names, testing::Contains("ThreadLocalObject<Helper>*"));
}

// Records the order of destruction in a shared log.
struct Recorded {
  Recorded(std::vector<int>* log, int id) : log(log), id(id) {}
  ~Recorded() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

TEST(StaticDeleterTest, DeletesInReverseOrderAndEmptiesTheSlots) {
  // Declared outside the deleters' scope, because each Recorded writes to it while being
  // destroyed.
  std::vector<int> log;
  std::atomic<Recorded*> slots[3];
  {
    ReferentPtr<StaticDeleterDeleter> deleters(new StaticDeleterDeleter());
    for (int i = 0; i < 3; ++i) {
      slots[i] = new Recorded(&log, i);
      // Added in the order 0, 1, 2; dropping the last reference at the end of the scope deletes 2
      // first.
      deleters->AddDeleter("Recorded*", &slots[i]);
    }
  }
  EXPECT_THAT(log, testing::ElementsAre(2, 1, 0));
  for (auto& slot : slots) EXPECT_EQ(slot.load(), nullptr);
}

std::atomic<int> racing_made{0};
struct RacingSingleton {
  RacingSingleton() { racing_made.fetch_add(1); }
};
std::atomic<RacingSingleton*> racing_slot{nullptr};

TEST(StaticDeleterTest, RacingCreatorsPublishOneSingletonAndOneDeleter) {
  constexpr int kThreads = 8;
  std::vector<RacingSingleton*> seen(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      seen[t] = GetOrCreateSingleton(racing_slot, "RacingSingleton*",
                                     [] { return new RacingSingleton(); });
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (RacingSingleton* one : seen) EXPECT_EQ(one, seen[0]);
  std::vector<std::string> names = StaticDeleterDeleter::GetInstance()->DeleterNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "RacingSingleton*"), 1);
  // A thread that loses the race may have built an instance too, so only the lower bound is fixed.
  EXPECT_GE(racing_made.load(), 1);
}

}  // namespace
}  // namespace kiln::base
