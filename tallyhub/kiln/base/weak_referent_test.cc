#include "kiln/base/weak_referent.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kiln::base {
namespace {

// Counts its instances and poisons itself when destroyed, so a use after
// death shows (and ASan sees the freed block).
class Watched : public WeakReferent {
 public:
  static constexpr uint32_t kAlive = 0xA11FE;
  explicit Watched(std::atomic<int>* live) : live_(live) { live_->fetch_add(1); }
  ~Watched() override {
    magic_ = 0;
    live_->fetch_sub(1);
  }
  uint32_t magic() const { return magic_; }

 private:
  std::atomic<int>* live_;
  volatile uint32_t magic_ = kAlive;
};

TEST(ReferentPtrTest, CountsCopiesAndDestroysOnceAtZero) {
  std::atomic<int> live{0};
  auto* object = new Watched(&live);
  EXPECT_EQ(object->reference_count(), 0);
  {
    ReferentPtr<Watched> first(object);
    ReferentPtr<Watched> copy = first;
    ReferentPtr<WeakReferent> upcast = copy;
    EXPECT_EQ(object->reference_count(), 3);
    ReferentPtr<Watched> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(object->reference_count(), 3);
    first.reset();
    upcast.reset();
    EXPECT_EQ(live.load(), 1);
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(WeakReferentTest, AcquireFollowsTheObjectsLife) {
  std::atomic<int> live{0};
  ReferentPtr<Watched> strong(new Watched(&live));
  WeakReferentPtr<Watched> weak(strong);
  WeakReferentPtr<Watched> other(strong);
  EXPECT_EQ(weak.proxy(), other.proxy()) << "two weak references share one proxy";

  ReferentPtr<Watched> acquired = weak.Acquire();
  ASSERT_TRUE(acquired);
  EXPECT_EQ(acquired.get(), strong.get());
  EXPECT_EQ(strong->reference_count(), 2);

  acquired.reset();
  strong.reset();
  EXPECT_EQ(live.load(), 0);
  // The proxy outlives the object and answers every acquire with nothing.
  EXPECT_FALSE(weak.empty());
  EXPECT_FALSE(weak.Acquire());
  EXPECT_FALSE(other.Acquire());
  EXPECT_FALSE(WeakReferentPtr<Watched>().Acquire());
}

TEST(WeakReferentTest, WatchingAnUnownedObjectReportsAndDeletesIt) {
  std::atomic<int> live{0};
  auto* unowned = new Watched(&live);
  testing::internal::CaptureStderr();
  WeakReferentPtr<Watched> weak(unowned);
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, testing::MatchesRegex(
                          "ERROR \\[.*weak_referent\\.cc:[0-9]+\\] Input pointer was not owned by a "
                          "ReferentPtr and will be deleted\n"));
  EXPECT_EQ(live.load(), 0);
  EXPECT_FALSE(weak.Acquire());
}

// The last strong reference goes while other threads make weak references and
// acquire through them: an acquire yields a live object or nothing, and the
// object is destroyed exactly once.
TEST(WeakReferentTest, AcquireRacingTheLastReleaseNeverYieldsADeadObject) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> live{0};
  std::atomic<int> acquired_alive{0};
  for (int round = 0; round < kRounds; ++round) {
    ReferentPtr<Watched> owner(new Watched(&live));
    WeakReferentPtr<Watched> shared(owner);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Half the threads make their own first weak reference (racing to
        // install the proxy), half use the shared one.
        WeakReferentPtr<Watched> mine;
        if (t % 2 == 0) {
          ReferentPtr<Watched> keep = shared.Acquire();
          if (keep) mine = keep.get();
        } else {
          mine = shared;
        }
        ready.fetch_add(1);
        for (int i = 0; i < 50; ++i) {
          ReferentPtr<Watched> strong = mine.Acquire();
          if (!strong) break;
          EXPECT_EQ(strong->magic(), Watched::kAlive);
          acquired_alive.fetch_add(1);
        }
      });
    }
    while (ready.load() < kThreads / 2) std::this_thread::yield();
    owner.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(live.load(), 0);
  }
  EXPECT_GT(acquired_alive.load(), 0);
}

TEST(WeakReferentTest, ThreadsMakingTheFirstWeakReferenceShareOneProxy) {
  std::atomic<int> live{0};
  for (int round = 0; round < 200; ++round) {
    ReferentPtr<Watched> owner(new Watched(&live));
    std::vector<WeakReferentPtr<Watched>> weaks(8);
    std::vector<std::thread> threads;
    for (auto& weak : weaks) threads.emplace_back([&weak, &owner] { weak = owner.get(); });
    for (auto& thread : threads) thread.join();
    for (const auto& weak : weaks) ASSERT_EQ(weak.proxy(), weaks[0].proxy());
  }
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace kiln::base
