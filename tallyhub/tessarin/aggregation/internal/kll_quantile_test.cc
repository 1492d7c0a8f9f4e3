/*
 * Tests the int64 sketch through its public methods: how Create settles or refuses k, how adds
 * move the count and the range, and how a sketch whose count is full turns down further values.
 * Failures are compared as whole statuses, so a change to an error's code or wording breaks these
 * tests. The full count comes from a state built by hand and merged in, since no test could add
 * that many values one at a time.
 */
#include "tessarin/aggregation/public/kll_quantile.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"

namespace tessarin::aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

KLLQuantileOptions Options(int64_t inv_eps, int64_t inv_delta, int32_t k, bool use_formula) {
  KLLQuantileOptions options;
  options.inv_eps = inv_eps;
  options.inv_delta = inv_delta;
  options.k = k;
  options.use_formula = use_formula;
  return options;
}

TEST(KLLQuantileCreateTest, DerivesOrChecksK) {
  struct Case {
    KLLQuantileOptions options;
    int32_t k;  // 0: creation fails with `error`
    absl::Status error;
  };
  // The inputs inv_eps = 1 and inv_delta = 2 separate the two derivations: the coarse one gets 2^0
  // = 1 and is refused, while the formula rounds 2.50 up to 3 and is accepted. The cases with an
  // explicit k of 3 or 536870908 pass with an inv_eps of 0, because a given k skips the checks on
  // the other options.
  const Case cases[] = {
      {Options(1000, 100000, 0, false), 4096, {}},
      {Options(1000, 100000, 0, true), 2954, {}},
      {Options(0, 0, 3, false), 3, {}},
      {Options(0, 0, 536870908, false), 536870908, {}},
      {Options(1000, 100000, -1, false), 0, absl::InvalidArgumentError("k must be >= 0")},
      {Options(1000, 100000, 2, false), 0,
       absl::InvalidArgumentError("Provided k:2 but k needs to be >= 3 and <= 536870908.")},
      {Options(1000, 100000, 536870909, false), 0,
       absl::InvalidArgumentError("Provided k:536870909 but k needs to be >= 3 and <= 536870908.")},
      {Options(0, 100000, 0, false), 0,
       absl::InvalidArgumentError(
           "Provided inv_eps:0 but inv_eps needs to be >= 1 and <= 200000000.")},
      {Options(-5, 100000, 0, true), 0,
       absl::InvalidArgumentError(
           "Provided inv_eps:-5 but inv_eps needs to be >= 1 and <= 200000000.")},
      {Options(1000, 1, 0, false), 0,
       absl::InvalidArgumentError(
           "Provided inv_delta:1 but inv_delta needs to be >= 2 and <= 2000000000.")},
      {Options(1, 2, 0, false), 0,
       absl::InvalidArgumentError(
           "Provided inv_eps (=1) and inv_delta (=2) resulted in too small or too large "
           "compactor size (expected at least 3 and at most 536870908 but obtained 1). Please "
           "increase or decrease the size of inv_eps and/or inv_delta.")},
      {Options(1, 2, 0, true), 3, {}},
      {Options(200000000, 2, 0, true), 0,
       absl::InvalidArgumentError(
           "Provided inv_eps (=200000000) resulted in either too small or too large compactor "
           "size (expected at least 3and at most 536870908 but obtained 792622660). Please "
           "increase or decrease the size of inv_eps.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "inv_eps " << c.options.inv_eps << " k " << c.options.k);
    auto sketch = Sketch::Create(c.options);
    // No valid k is 0, so 0 can mark the cases that must fail.
    if (c.k == 0) {
      EXPECT_EQ(sketch.status(), c.error);
      continue;
    }
    ASSERT_TRUE(sketch.ok()) << sketch.status();
    EXPECT_EQ((*sketch)->stack().k(), c.k);
    EXPECT_EQ((*sketch)->num_values(), 0);
    EXPECT_EQ((*sketch)->value_type(), 4u);
  }
}

TEST(KLLQuantileTest, AddsTrackCountAndRange) {
  auto sketch = *Sketch::Create(Options(1000, 100000, 0, false));
  EXPECT_TRUE(sketch->Add(7));
  // The first value has to set both ends of the range, whatever min_ and max_ held before.
  EXPECT_EQ(sketch->min(), 7);
  EXPECT_EQ(sketch->max(), 7);
  EXPECT_TRUE(sketch->Add(-3));
  EXPECT_TRUE(sketch->Add(12));
  EXPECT_EQ(sketch->min(), -3);
  EXPECT_EQ(sketch->max(), 12);
  EXPECT_EQ(sketch->num_values(), 3);

  // Weights of 0 and below report success but add nothing, so 100 must not show up in the maximum
  // yet.
  EXPECT_TRUE(sketch->AddWeighted(100, 0));
  EXPECT_TRUE(sketch->AddWeighted(100, -5));
  EXPECT_EQ(sketch->num_values(), 3);
  EXPECT_EQ(sketch->max(), 12);
  EXPECT_TRUE(sketch->AddWeighted(100, 6));
  // The weight counts in full: 3 + 6 = 9.
  EXPECT_EQ(sketch->num_values(), 9);
  EXPECT_EQ(sketch->max(), 100);

  EXPECT_TRUE(sketch->NewResultIterator()->Done());
  EXPECT_FALSE(sketch->GetStats().has_num_values());
  EXPECT_EQ(&sketch->Result(), &SharedEmptyResult());
  EXPECT_GT(sketch->MemoryUsage(), static_cast<int64_t>(sizeof(Sketch)));

  sketch->Reset();
  EXPECT_EQ(sketch->num_values(), 0);
  // Reset goes back to a single empty level whose capacity is again k, 4096 for these options.
  EXPECT_EQ(sketch->stack().stored(), 0);
  EXPECT_EQ(sketch->stack().levels().size(), 1u);
  EXPECT_EQ(sketch->stack().capacity(), 4096);
}

TEST(KLLQuantileTest, AFullCountRefusesOneMoreValueAndKeepsItsState) {
  // A state that already counts the largest int64.
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  state.set_num_values(std::numeric_limits<int64_t>::max());
  state.set_value_type(4);
  // One stored value stands for the whole count; the merge accepts the state although the two do
  // not match.
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->set_k(200);
  kll->set_inv_eps(100);
  kll->set_min("\x05");
  kll->set_max("\x05");
  kll->add_compactors()->set_packed_values("\x05");
  auto sketch = *Sketch::Create(Options(1000, 100000, 200, false));
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());

  const absl::Status full = absl::OutOfRangeError(
      "Trying to add an item to a KLL instance whose number of added items already reached its "
      "maximum value: 9223372036854775807");
  EXPECT_EQ(sketch->AddWithStatus(1), full);
  // The weight is checked against the count before the stack sees the value, so this fails just as
  // a single add does.
  EXPECT_EQ(sketch->AddWeightedWithStatus(1, 2), full);
  EXPECT_FALSE(sketch->Add(1));
  // The state was accepted once, but now the two counts overflow when added. That is found before
  // the sketch changes.
  EXPECT_EQ(sketch->MergeFromProtoWithStatus(state), full);
  EXPECT_EQ(sketch->num_values(), std::numeric_limits<int64_t>::max());
  // Had one of the refused adds of 1 got through to the range, the minimum would now be 1.
  EXPECT_EQ(sketch->min(), 5);
  EXPECT_EQ(sketch->stack().stored(), 1);
}

}  // namespace
}  // namespace tessarin::aggregation
