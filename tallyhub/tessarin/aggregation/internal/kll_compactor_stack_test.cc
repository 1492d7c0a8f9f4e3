/*
 * Checks the compactor stack by its visible state after adds, weighted adds and merges: which
 * values sit at which level, the running counters, the capacity and the sampler. The choice of k
 * selects the path: a large k compacts a plain level, while k = 3 brings in the sampler at the
 * first compaction. Randomness comes from seeded generators, or from a constant one where the coin
 * itself is under test. The stack refers to its generator without owning it, so the tests declare
 * the generator first.
 */
#include "tessarin/aggregation/public/kll_compactor_stack.h"

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace tessarin::aggregation {
namespace {

// A generator whose every output is the same, so the fair bit is fixed. Only
// for stacks that draw no uniform integers (no sampler).
struct ConstantBits {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() { return bits; }
  uint64_t bits;
};

// A recount to hold against stored(), which the stack adjusts step by step on appends, compactions
// and merges.
int64_t StoredInLevels(const KLLCompactorStack& stack) {
  int64_t total = 0;
  for (const auto& level : stack.levels()) total += static_cast<int64_t>(level.size());
  return total;
}

TEST(KLLCompactorStackTest, FirstCompactionAtK) {
  std::mt19937_64 random(1);
  KLLCompactorStack stack(1000, 4096, random);
  EXPECT_EQ(stack.levels().size(), 1u);
  EXPECT_EQ(stack.capacity(), 4096);
  // One short of the capacity, so nothing compacts yet; the next add makes the stored count equal
  // to it and triggers the compaction.
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(stack.Add(i).ok());
  EXPECT_EQ(stack.stored(), 4095);
  ASSERT_TRUE(stack.Add(4095).ok());
  ASSERT_EQ(stack.levels().size(), 2u);
  EXPECT_TRUE(stack.levels()[0].empty());
  // An even count halves exactly whichever way the coin falls, so the seed does not matter here.
  EXPECT_EQ(stack.levels()[1].size(), 2048u);
  EXPECT_EQ(stack.stored(), 2048);
  EXPECT_EQ(stack.stored_bytes(), 2048 * 8);
  // The new top level gets k, and level 0 drops to 4096 * 2/3 = 2730.67, rounded up to 2731.
  EXPECT_EQ(stack.capacity(), 4096 + 2731);
  EXPECT_EQ(stack.LevelCapacity(0), 2731);
}

TEST(KLLCompactorStackTest, CompactionKeepsEvenOrOddPositionsByTheCoin) {
  struct Case {
    uint64_t bits;
    std::vector<int64_t> survivors;
  };
  // k = 5: the fifth value fills the level; the values arrive unsorted.
  const Case cases[] = {{0, {10, 30, 50}}, {1, {20, 40}}};
  for (const Case& c : cases) {
    ConstantBits random{c.bits};
    // With k = 5 the lower level keeps a capacity of 4 (3.33 rounded up). That is at least the
    // minimum of 3, so no sampler appears and the constant generator is enough.
    KLLCompactorStack stack(10, 5, random);
    for (int64_t v : {50, 10, 40, 20, 30}) ASSERT_TRUE(stack.Add(v).ok());
    ASSERT_EQ(stack.levels().size(), 2u);
    EXPECT_EQ(stack.levels()[1], c.survivors);
    EXPECT_EQ(stack.stored(), static_cast<int64_t>(c.survivors.size()));
  }
}

TEST(KLLCompactorStackTest, SmallKHandsTheBottomToASampler) {
  std::mt19937_64 random(2);
  KLLCompactorStack stack(10, 3, random);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stack.Add(i).ok());
  ASSERT_TRUE(stack.sampler().has_value());
  EXPECT_EQ(stack.sampler()->capacity(), 2);
  EXPECT_EQ(stack.sampler()->log_capacity(), 1);
  // Level 0 would get 3 * 2/3 = 2, below the useful minimum of 3, so it adds nothing and only the
  // top level's 3 counts.
  EXPECT_EQ(stack.capacity(), 3);
  EXPECT_TRUE(stack.levels()[0].empty());

  // Many more values: the levels below the sampler stay empty and the stack
  // never exceeds its running capacity.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(stack.Add(i).ok());
  for (int h = 0; h < stack.sampler()->log_capacity(); ++h) EXPECT_TRUE(stack.levels()[h].empty());
  EXPECT_LT(stack.stored(), stack.capacity());
  EXPECT_EQ(stack.stored(), StoredInLevels(stack));
}

TEST(KLLCompactorStackTest, WeightedAddsPlaceTheValueByTheBitsOfTheWeight) {
  std::mt19937_64 random(3);
  KLLCompactorStack stack(1000, 100, random);
  // 5 is binary 101, so the value goes to levels 0 and 2, with weights 1 + 4. Level 1 is created
  // empty on the way.
  ASSERT_TRUE(stack.AddWeighted(9, 5).ok());
  ASSERT_EQ(stack.levels().size(), 3u);
  EXPECT_EQ(stack.levels()[0], std::vector<int64_t>{9});
  EXPECT_TRUE(stack.levels()[1].empty());
  EXPECT_EQ(stack.levels()[2], std::vector<int64_t>{9});
  ASSERT_TRUE(stack.AddWeighted(9, 0).ok());
  ASSERT_TRUE(stack.AddWeighted(9, -3).ok());
  EXPECT_EQ(stack.stored(), 2);

  // With an empty sampler of capacity 4: weight 7 gives it 3 and puts the
  // value once at level 2.
  KLLCompactorStack sampled(1000, 100, random);
  sampled.GrowSamplerTo(4);
  ASSERT_EQ(sampled.sampler()->capacity(), 4);
  // 7 / 4 leaves one multiple for level 2 and a remainder of 3 for the sampler, whose item
  // stored() does not count.
  ASSERT_TRUE(sampled.AddWeighted(9, 7).ok());
  EXPECT_EQ(sampled.sampler()->weight(), 3);
  EXPECT_EQ(sampled.sampler()->sampled_item(), 9);
  EXPECT_EQ(sampled.levels()[2], std::vector<int64_t>{9});
  EXPECT_EQ(sampled.stored(), 1);
}

TEST(KLLCompactorStackTest, MergingLowersParametersOnlyFromCompactedStacks) {
  std::mt19937_64 random(4);
  KLLCompactorStack small(50, 10, random);
  // Five values stay below k = 10, so this stack still has its single level.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(small.Add(i).ok());
  KLLCompactorStack target(1000, 200, random);
  ASSERT_TRUE(target.MergeFrom(small).ok());
  EXPECT_EQ(target.k(), 200);
  EXPECT_EQ(target.inv_eps(), 1000);
  EXPECT_EQ(target.stored(), 5);

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(small.Add(i).ok());
  ASSERT_GE(small.levels().size(), 2u);
  ASSERT_TRUE(target.MergeFrom(small).ok());
  EXPECT_EQ(target.k(), 10);
  EXPECT_EQ(target.inv_eps(), 50);
  EXPECT_EQ(target.stored(), StoredInLevels(target));
}

TEST(KLLCompactorStackTest, MergeLevelsChecksTheParameters) {
  std::mt19937_64 random(5);
  KLLCompactorStack stack(1000, 200, random);
  EXPECT_EQ(stack.MergeLevels(0, 200, {{1}}),
            absl::InvalidArgumentError("other_inv_eps needs to be >= 1 but 0 was provided."));
  EXPECT_EQ(stack.MergeLevels(10, 2, {{1}}),
            absl::InvalidArgumentError("other_k needs to be >= 3 but 2 was provided."));
  // Both parameters are checked before any level is taken over, so a refused merge leaves the
  // stack empty.
  EXPECT_EQ(stack.stored(), 0);
}

TEST(KLLCompactorStackTest, TooManyLevelsIsOutOfRange) {
  std::mt19937_64 random(6);
  KLLCompactorStack stack(1000, 200, random);
  // One value of weight 2^62 lands at level 62, the 63rd level.
  absl::Status status = stack.AddWeighted(1, int64_t{1} << 62);
  EXPECT_EQ(status, absl::OutOfRangeError(
                        "Exceeded capacity of the KLL aggregator: the resulting sketch would "
                        "have 63 compactors but at most 62 are allowed."));
}

}  // namespace
}  // namespace tessarin::aggregation
