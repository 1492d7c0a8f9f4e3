/*
 * Checks the variance aggregator through its public interface: exact results on small sets, the
 * round trip through a serialized state, refusal of bad states, and accuracy on data that is hard
 * for floating point. Of builds an aggregator by adding values one at a time, and the tests
 * compare that path with merging parts, directly or through a proto. The accuracy test measures
 * both paths against a separate two-pass computation in long double.
 */
#include "tessarin/aggregation/public/variance.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "tessarin/aggregation/proto/variance.pb.h"

namespace tessarin::aggregation {
namespace {

Variance Of(const std::vector<double>& values) {
  Variance variance;
  for (double v : values) variance.Add(v);
  return variance;
}

TEST(VarianceTest, WelfordAndChanAgreeOnASmallSet) {
  // The mean is 5 and the squared deviations are 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 = 32; the sample
  // variance divides by 8 - 1.
  Variance all = Of({2, 4, 4, 4, 5, 5, 7, 9});
  EXPECT_EQ(all.count(), 8);
  EXPECT_EQ(all.mean(), 5.0);
  EXPECT_EQ(all.scaled_variance(), 32.0);
  EXPECT_DOUBLE_EQ(all.Result(), 32.0 / 7);

  // Merges in both directions. The halves have means 3.5 and 6.5 and scaled variances 3 and 11, so
  // the merge adds 3 * 3 * 4 * 4 / 8 = 18 for the gap between the means: 18 + 11 + 3 = 32.
  for (bool reverse : {false, true}) {
    Variance a = Of({2, 4, 4, 4});
    Variance b = Of({5, 5, 7, 9});
    Variance& into = reverse ? b : a;
    ASSERT_TRUE(into.MergeFromAggregator(reverse ? a : b));
    EXPECT_EQ(into.count(), 8);
    EXPECT_EQ(into.mean(), 5.0);
    EXPECT_EQ(into.scaled_variance(), 32.0);
  }
  // With fewer than two values there is no n - 1 to divide by, and the result is defined as 0.
  EXPECT_EQ(Of({3}).Result(), 0.0);
  EXPECT_EQ(Of({}).Result(), 0.0);

  AggregatorStatsProto stats = all.GetStats();
  EXPECT_EQ(stats.num_values(), 8);
  EXPECT_EQ(stats.GetExtension(variance_stats).mean(), 5.0);
  EXPECT_DOUBLE_EQ(stats.GetExtension(variance_stats).variance(), 32.0 / 7);
  EXPECT_TRUE(all.NewResultIterator()->Done());
}

TEST(VarianceTest, SerializedStateMergesBackExactly) {
  // Merging into an empty aggregator computes mean * 4 / 4, which is exact because 4 is a power of
  // two, so the comparisons below can ask for equality.
  Variance source = Of({1.5, -2.25, 1e6, 3});
  AggregatorStateProto state;
  ASSERT_TRUE(source.SerializeToProto(&state));
  EXPECT_EQ(state.type(), VARIANCE);
  EXPECT_EQ(state.num_values(), 4);
  EXPECT_FALSE(state.has_value_type());
  EXPECT_FALSE(state.has_encoding_version());
  Variance target;
  ASSERT_TRUE(target.MergeFromProto(state));
  EXPECT_EQ(target.count(), source.count());
  EXPECT_EQ(target.mean(), source.mean());
  EXPECT_EQ(target.scaled_variance(), source.scaled_variance());
  EXPECT_FALSE(target.SerializeToProto(nullptr));
}

TEST(VarianceTest, RefusedStatesChangeNothing) {
  // A state that would be accepted; each case below spoils one thing in it, so a refusal can only
  // come from that change.
  auto valid = [] {
    AggregatorStateProto state;
    state.set_type(VARIANCE);
    state.set_num_values(2);
    state.MutableExtension(variance_state)->set_mean(1);
    return state;
  };
  struct Case {
    const char* name;
    AggregatorStateProto state;
  };
  std::vector<Case> cases;
  cases.push_back({"encoding version 2", valid()});
  cases.back().state.set_encoding_version(2);
  cases.push_back({"another kind", valid()});
  cases.back().state.set_type(KLL_QUANTILES);
  cases.push_back({"negative count", valid()});
  cases.back().state.set_num_values(-1);
  cases.push_back({"no extension", valid()});
  cases.back().state.ClearExtension(variance_state);
  cases.push_back({"count overflows", valid()});
  // This count is valid by itself and overflows only when added to the two values already held, so
  // the refusal comes from Combine.
  cases.back().state.set_num_values(std::numeric_limits<int64_t>::max());

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variance variance = Of({1, 2});
    EXPECT_FALSE(variance.MergeFromProto(c.state));
    // Variance implements the bool form; the status comes from the default forwarding in
    // SerializableAggregator.
    absl::Status status = variance.MergeFromProtoWithStatus(c.state);
    EXPECT_EQ(status, absl::InternalError("MergeFromProto returned false; see ERROR log"));
    EXPECT_EQ(variance.count(), 2);
    EXPECT_EQ(variance.mean(), 1.5);
    EXPECT_EQ(variance.scaled_variance(), 0.5);
  }

  // A state with no values is accepted, but its mean of 1 must not leak into the target: Combine
  // returns before touching the mean when both counts are 0.
  AggregatorStateProto empty = valid();
  empty.set_num_values(0);
  Variance variance;
  EXPECT_TRUE(variance.MergeFromProto(empty));
  EXPECT_EQ(variance.count(), 0);
  EXPECT_EQ(variance.mean(), 0.0);
}

// Sum of squared deviations computed in two passes, in long double.
long double TwoPassScaledVariance(const std::vector<double>& values) {
  long double mean = 0;
  for (double v : values) mean += v;
  mean /= values.size();
  long double sum = 0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return sum;
}

TEST(VarianceTest, MatchesATwoPassReferenceOnAdversarialData) {
  struct Case {
    const char* name;
    double offset;
    double spread;
    // Relative: the running mean's rounding grows with offset / spread. A sum
    // of squares minus the squared sum would be off by far more than 100 %.
    double tolerance;
  };
  // Large offsets with tiny variance are where a sum of squares minus the
  // squared sum loses every digit. The spreads stay a few thousand units in the
  // last place of the offset, so that the doubles themselves can carry them.
  const Case cases[] = {
      {"plain", 0, 1, 1e-12},
      {"large offset, tiny spread", 1e9, 1e-3, 1e-4},
      {"larger offset, unit spread", 1e12, 1, 1e-4},
      {"negative offset", -1e15, 1000, 1e-4},
      {"huge values", 1e150, 1e140, 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed makes every run draw the same values.
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> noise(-1, 1);
    std::vector<double> values;
    for (int i = 0; i < 20000; ++i) values.push_back(c.offset + c.spread * noise(random));
    long double reference = TwoPassScaledVariance(values);

    Variance sequential = Of(values);
    // The same values merged from 7 uneven parts.
    Variance merged;
    for (size_t start = 0, part = 1; start < values.size(); start += part * 1000, ++part) {
      // Each part is 1000 values longer than the one before; the min cuts the last one, which
      // would run from 15000 to 21000, at 20000.
      size_t end = std::min(values.size(), start + part * 1000);
      Variance piece = Of(std::vector<double>(values.begin() + start, values.begin() + end));
      AggregatorStateProto state;
      ASSERT_TRUE(piece.SerializeToProto(&state));
      ASSERT_TRUE(merged.MergeFromProto(state));
    }
    for (const Variance* v : {&sequential, &merged}) {
      EXPECT_EQ(v->count(), 20000);
      // Comparing the ratio with 1 makes the tolerance relative, so one check serves scaled
      // variances of very different sizes.
      EXPECT_NEAR(v->scaled_variance() / static_cast<double>(reference), 1.0, c.tolerance);
    }
  }
}

}  // namespace
}  // namespace tessarin::aggregation
