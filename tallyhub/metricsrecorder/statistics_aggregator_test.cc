/*
 * Builds aggregators from short lists of values and checks the summaries they convert to, merge
 * from and refuse. The failure tests start from a valid summary and alter one part of it, so the
 * expected error has a single cause. Errors are compared as whole statuses, message included, so a
 * changed wording in the aggregation library shows up here too.
 */
#include "metricsrecorder/statistics_aggregator.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"

namespace nimbra::games::metricsrecorder {
namespace {

using tessarin::aggregation::AggregatorStateProto;

// The aggregator can be moved but not copied, because it owns its parts through unique pointers;
// returning it by value works without a copy.
StatisticsAggregator Of(const std::vector<int64_t>& values) {
  StatisticsAggregator aggregator;
  for (int64_t v : values) aggregator.Add(v);
  return aggregator;
}

StatisticsProto SummaryOf(const std::vector<int64_t>& values) {
  absl::StatusOr<StatisticsProto> summary = Of(values).ToProto();
  EXPECT_TRUE(summary.ok()) << summary.status();
  return *summary;
}

TEST(StatisticsAggregatorTest, SummaryOfOneValue) {
  StatisticsProto summary = SummaryOf({5});
  EXPECT_EQ(summary.num_values(), 1);
  EXPECT_EQ(summary.mean(), 5);
  // A single value equals its own mean, so there is no deviation to add up.
  EXPECT_EQ(summary.scaled_variance(), 0);
  EXPECT_EQ(summary.kll_sketch().type(), tessarin::aggregation::KLL_QUANTILES);
  EXPECT_EQ(summary.kll_sketch().num_values(), 1);
  EXPECT_EQ(summary.kll_sketch().GetExtension(tessarin::aggregation::kll_quantiles_state).k(),
            4096);
}

TEST(StatisticsAggregatorTest, MergeAddsCountsAndMoments) {
  StatisticsAggregator aggregator = Of({1, 1});
  // Two values and three values make five, with a mean of 10 / 5 = 2.
  ASSERT_TRUE(aggregator.MergeFromStatisticsProto(SummaryOf({1, 5, 2})).ok());
  StatisticsProto merged = *aggregator.ToProto();
  // The same five values added one by one serve as the reference. The moments are compared with a
  // tolerance of a few units in the last place, since merging and adding take different
  // floating-point steps.
  StatisticsProto direct = SummaryOf({1, 1, 1, 5, 2});
  EXPECT_EQ(merged.num_values(), 5);
  EXPECT_DOUBLE_EQ(merged.mean(), direct.mean());
  EXPECT_DOUBLE_EQ(merged.scaled_variance(), direct.scaled_variance());
  EXPECT_EQ(merged.kll_sketch().num_values(), 5);
}

TEST(StatisticsAggregatorTest, RefusedSummariesLeaveTheMetricAsItWas) {
  struct Case {
    const char* name;
    // Alters a valid summary of three values in place, before it is offered for merging.
    std::function<void(StatisticsProto&)> change;
    absl::Status status;
  };
  const Case cases[] = {
      {"sketch of another kind",
       [](StatisticsProto& s) {
         // Only the type changes; the sketch state itself stays in the message.
         s.mutable_kll_sketch()->set_type(tessarin::aggregation::VARIANCE);
       },
       absl::InvalidArgumentError("No kll quantiles state in proto.")},
      // The sketch merges, the accumulator refuses: the sketch must not keep it.
      {"negative count", [](StatisticsProto& s) { s.set_num_values(-1); },
       absl::InternalError("MergeFromProto returned false; see ERROR log")},
      {"no sketch", [](StatisticsProto& s) { s.clear_kll_sketch(); },
       absl::InvalidArgumentError(
           "ValueOps in this and the serialized aggregator must be compatible. Instead, this "
           "aggregator has value type DefaultOpsType::INT64, while the serialized aggregator has "
           "value type UNKNOWN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsAggregator aggregator = Of({3, 4});
    // Converting sorts the sketch's levels in place, so taking this before the merge also gives
    // the later conversion the same arrangement to start from.
    StatisticsProto before = *aggregator.ToProto();
    // Made anew for each case, so one alteration doesn't carry over into the next.
    StatisticsProto summary = SummaryOf({7, 8, 9});
    c.change(summary);
    EXPECT_EQ(aggregator.MergeFromStatisticsProto(summary), c.status);
    // Comparing bytes covers the count, both moments and the sketch at once. The partial form
    // doesn't insist on required fields being set.
    EXPECT_EQ(aggregator.ToProto()->SerializePartialAsString(), before.SerializePartialAsString());
  }
}

TEST(StatisticsAggregatorTest, CountMismatchesFailTheConversion) {
  // The summary says 4 values, its sketch holds 3: the merge succeeds, the
  // conversion then refuses.
  StatisticsProto summary = SummaryOf({1, 2, 3});
  // This count goes to the accumulator and the tracked total, both of which become 4, so the
  // variance check passes. The sketch keeps its own count of 3 and fails the check after it.
  summary.set_num_values(4);
  StatisticsAggregator aggregator;
  ASSERT_TRUE(aggregator.MergeFromStatisticsProto(summary).ok());
  EXPECT_EQ(aggregator.ToProto().status(),
            absl::InternalError(
                "Quantile aggregator state (num_values = 3) did not match tracked num_values = 4"));
}

TEST(StatisticsAggregatorTest, OptionsComeFromTheSummaryAndAHostileKFailsCreation) {
  StatisticsProto summary = SummaryOf({1, 2});
  auto* kll =
      summary.mutable_kll_sketch()->MutableExtension(tessarin::aggregation::kll_quantiles_state);
  kll->set_k(200);
  // Reads the options out of the summary's sketch and builds an aggregator from them, passing on
  // the status of whichever step fails.
  auto for_summary = [](const StatisticsProto& summary) -> absl::StatusOr<StatisticsAggregator> {
    auto options = tessarin::aggregation::KllOptionsFromState(summary.kll_sketch());
    if (!options.ok()) return options.status();
    return StatisticsAggregator::Create(*options);
  };
  absl::StatusOr<StatisticsAggregator> made = for_summary(summary);
  ASSERT_TRUE(made.ok()) << made.status();
  // 200 instead of the default 4096 shows that the summary's options were used.
  EXPECT_EQ(made->kll().stack().k(), 200);

  // 1 << 30 is 1073741824, above the upper limit of 536870908. The pointer still leads into the
  // same summary, so the lambda sees the change.
  kll->set_k(1 << 30);
  EXPECT_EQ(
      for_summary(summary).status(),
      absl::InvalidArgumentError("Provided k:1073741824 but k needs to be >= 3 and <= 536870908."));
  // The k is still out of range, yet the error names the type, so the type is checked first.
  summary.mutable_kll_sketch()->set_type(tessarin::aggregation::VARIANCE);
  EXPECT_EQ(for_summary(summary).status(),
            absl::InvalidArgumentError("Aggregator is of type VARIANCE; expected KLL_QUANTILES"));
}

TEST(StatisticsAggregatorTest, ABatchWithAnEmptySummarySerializesAndPrints) {
  StatisticsAggregator empty;
  absl::StatusOr<StatisticsProto> summary = empty.ToProto();
  ASSERT_TRUE(summary.ok()) << summary.status();
  // Required fields must be set even when no value was ever added.
  EXPECT_TRUE(summary->IsInitialized());

  wireless_orvane_nimbra_tarnwick::TarnwickRecordBatch batch;
  auto* statistics = batch.add_records()->mutable_event_details()->mutable_statistics();
  // The summary crosses into the record as bytes, which works as long as the two messages agree on
  // the wire format.
  ASSERT_TRUE(statistics->ParseFromString(summary->SerializeAsString()));
  std::string bytes;
  ASSERT_TRUE(batch.SerializeToString(&bytes));
  // Only fields that are set get printed, so this shows that a count of zero is written
  // explicitly.
  EXPECT_NE(batch.DebugString().find("num_values: 0"), std::string::npos) << batch.DebugString();
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder
