/*
 * These tests pin down how MetricsQueue folds events into entries and how MetricKey decides which
 * entry an event belongs to. Each test builds a fresh queue, feeds it through the increment, add
 * or merge calls, then reads the result through the queue's accessors, Size() and IsEmpty(). The
 * helpers build the inputs: details with a package name, elapsed events, and serialized summaries
 * from a real aggregator. The cases cover sums at the integer limits, values that are refused, and
 * merges that fail and must leave no trace.
 */
#include "metricsrecorder/metrics_queue.h"

#include <limits>
#include <string>

#include "absl/hash/hash.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"
#include "gtest/gtest.h"

namespace nimbra::games::metricsrecorder {
namespace {

RecordDetails WithPackage(const std::string& name) {
  RecordDetails details;
  details.mutable_package_details()->set_package_name(name);
  return details;
}

// The single number `first` sets the start sequence number and the start time in Unix seconds, and
// the end number is one higher: first = 5 gives sequence numbers 5 and 6 and a start at second 5.
// Callers that fold several events pass 1, 3, 5 and so on, so the ranges follow each other without
// overlap.
ElapsedEvent Step(int64_t code, int64_t count, int64_t first, int64_t steady,
                  std::optional<int64_t> descriptor = std::nullopt) {
  ElapsedEvent event;
  event.code = code;
  event.start_sequence_number = first;
  event.end_sequence_number = first + 1;
  event.count = count;
  event.start_time = absl::FromUnixSeconds(first);
  event.steady_start = event.steady_end = steady;
  event.descriptor = descriptor;
  return event;
}

// Folding keeps the start fields of the first event and takes the end fields of the latest one.
// Here the counts 1 + 2 + 3 give 6, the start stays at sequence number 1 and steady reading 100,
// and the end moves to 5 + 1 = 6 and 300. Three increments of one code remain one entry, so Size()
// is 1.
TEST(MetricsQueueTest, CounterKeepsItsStartAndMovesItsEnd) {
  MetricsQueue queue({});
  queue.IncrementHighFrequencyEvent(Step(9, 1, 1, 100));
  queue.IncrementHighFrequencyEvent(Step(9, 2, 3, 200));
  queue.IncrementHighFrequencyEvent(Step(9, 3, 5, 300));
  ASSERT_EQ(queue.high_frequency_counters().size(), 1u);
  const ElapsedEvent& counter = queue.high_frequency_counters().at(9);
  EXPECT_EQ(counter.count, 6);
  EXPECT_EQ(counter.start_sequence_number, 1);
  EXPECT_EQ(counter.start_time, absl::FromUnixSeconds(1));
  EXPECT_EQ(counter.steady_start, 100);
  EXPECT_EQ(counter.end_sequence_number, 6);
  EXPECT_EQ(counter.steady_end, 300);
  EXPECT_EQ(queue.Size(), 1);
}

TEST(MetricsQueueTest, CounterSumsStopAtTheEndsOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Sums saturate instead of wrapping, since signed overflow would be undefined behaviour. Two
  // maxima stay at the maximum, and the minimum plus -1 stays at the minimum. The last two cases
  // have operands of opposite sign, which cannot overflow, so they must give the exact sum:
  // minimum plus maximum is -1.
  const struct {
    int64_t first, second, sum;
  } kCases[] = {{kMax, kMax, kMax}, {kMax, 1, kMax}, {kMin, -1, kMin}, {kMin, kMax, -1}, {kMax, -3, kMax - 3}};
  for (const auto& c : kCases) {
    MetricsQueue queue({});
    queue.IncrementHighFrequencyEvent(Step(9, c.first, 1, 0));
    queue.IncrementHighFrequencyEvent(Step(9, c.second, 3, 0));
    // The same pair goes through the descriptor counters too, so both counting paths are held to
    // the same limits.
    queue.IncrementHighFrequencyDescriptorEvent(Step(9, c.first, 5, 0, 2));
    queue.IncrementHighFrequencyDescriptorEvent(Step(9, c.second, 7, 0, 2));
    EXPECT_EQ(queue.high_frequency_counters().at(9).count, c.sum) << c.first << " + " << c.second;
    EXPECT_EQ(queue.high_frequency_descriptor_counters().begin()->second.count, c.sum);
  }
}

// Five increments of code 9 make four entries: descriptor 1, descriptor 2 without details,
// descriptor 2 with package "a", and descriptor 2 with package "b". Only package "a" repeats, so
// its count is 2.
TEST(MetricsQueueTest, DescriptorCountersAreKeyedByDescriptorAndDetails) {
  MetricsQueue queue({});
  queue.IncrementHighFrequencyDescriptorEvent(Step(9, 1, 1, 0, 1));
  queue.IncrementHighFrequencyDescriptorEvent(Step(9, 1, 3, 0, 2));
  queue.IncrementHighFrequencyDescriptorEvent(Step(9, 1, 5, 0, 2), WithPackage("a"));
  queue.IncrementHighFrequencyDescriptorEvent(Step(9, 1, 7, 0, 2), WithPackage("a"));
  queue.IncrementHighFrequencyDescriptorEvent(Step(9, 1, 9, 0, 2), WithPackage("b"));
  EXPECT_EQ(queue.high_frequency_descriptor_counters().size(), 4u);
  EXPECT_EQ(queue.high_frequency_descriptor_counters().at(MetricKey(9, 2, WithPackage("a"))).count, 2);
}

// Step leaves the descriptor unset here, and the queue treats that as a broken precondition that
// ends the process, not as an error to return. The expected text is a regular expression, hence
// the escaped parentheses.
TEST(MetricsQueueDeathTest, DescriptorCounterNeedsADescriptor) {
  MetricsQueue queue({});
  EXPECT_DEATH(queue.IncrementHighFrequencyDescriptorEvent(Step(9, 1, 1, 0)),
               "Check failed: high_frequency_descriptor_event.descriptor.has_value\\(\\)");
}

TEST(MetricsQueueTest, HistogramsCountOnlyWithBucketsAndNonNegativeValues) {
  HistogramBucketTable table;
  // Four boundaries make three buckets. Of the counted values, 0 and 1 fall into the first, 3 into
  // the second, and 500, past the last boundary, into the third.
  table.emplace(10001, Histogram({0, 2, 4, 100}));
  MetricsQueue queue(table);
  struct Case {
    int64_t code;
    int64_t value;
    bool counted;
  };
  // The return value tells whether the value was counted: -1 is refused although its code has
  // buckets, and 5 is refused because code 10002 has none.
  const Case cases[] = {
      {10001, -1, false}, {10002, 5, false}, {10001, 0, true},
      {10001, 1, true},   {10001, 3, true},  {10001, 500, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queue.IncrementHistogram(c.code, c.value, std::nullopt), c.counted) << c.code << " " << c.value;
  }
  const Histogram& histogram = queue.histograms().at(MetricKey(10001, 0, std::nullopt));
  ASSERT_EQ(histogram.buckets().size(), 3u);
  EXPECT_EQ(histogram.buckets()[0].count, 2);  // [0, 2)
  EXPECT_EQ(histogram.buckets()[1].count, 1);  // [2, 4)
  EXPECT_EQ(histogram.buckets()[2].count, 1);  // beyond the last boundary: the last bucket
  EXPECT_EQ(queue.Size(), 1) << "the entry of the code without buckets never counts";
}

TEST(MetricsQueueTest, EmptinessIgnoresHistogramsThatNeverCounted) {
  MetricsQueue queue({});
  EXPECT_TRUE(queue.IsEmpty());
  queue.IncrementHistogram(10002, 5, std::nullopt);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Size(), 0);
  queue.AddInstantEvent(InstantEvent{});
  queue.AddElapsedEvent(ElapsedEvent{});
  // Size() counts entries and not occurrences: a step of 50 adds one, which with the instant and
  // the elapsed event makes 3.
  queue.IncrementHighFrequencyEvent(Step(1, 50, 1, 0));
  EXPECT_FALSE(queue.IsEmpty());
  EXPECT_EQ(queue.Size(), 3);
}

TEST(MetricsQueueTest, KeysCompareDetailsBySerializationWithPresence) {
  // Setting a field to its default value still marks it as present, so these details serialize
  // differently from empty ones and must form another key.
  RecordDetails explicit_zero;
  explicit_zero.set_event_descriptor(0);
  // Both names are 3000 characters long and differ in the last one, so a comparison of lengths or
  // of a leading part would wrongly call the keys equal.
  RecordDetails large = WithPackage(std::string(3000, 'x'));
  RecordDetails large_other = WithPackage(std::string(2999, 'x') + "y");
  struct Case {
    const char* name;
    std::optional<RecordDetails> a;
    std::optional<RecordDetails> b;
    bool equal;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent and empty", std::nullopt, RecordDetails(), false},
      {"empty and empty", RecordDetails(), RecordDetails(), true},
      {"explicit default differs from absent field", explicit_zero, RecordDetails(), false},
      {"same package", WithPackage("a"), WithPackage("a"), true},
      {"other package", WithPackage("a"), WithPackage("b"), false},
      {"large and equal", large, large, true},
      {"large, last byte differs", large, large_other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricKey a{1, 0, c.a};
    MetricKey b{1, 0, c.b};
    EXPECT_EQ(MetricKeyEq()(a, b), c.equal);
    // A lookup by view finds a stored key only if equality and hash agree between the two types,
    // so each case is checked with the view as well. The view is built from b, which outlives it
    // here.
    EXPECT_EQ(MetricKeyEq()(a, MetricKeyView{b.code, b.descriptor, b.details()}), c.equal) << "as a borrowed view";
    // Hashes are compared for equal keys only, because unequal keys are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(MetricKeyHash()(a), MetricKeyHash()(b));
      EXPECT_EQ(MetricKeyHash()(a), MetricKeyHash()(MetricKeyView{b.code, b.descriptor, b.details()}));
    }
  }
  EXPECT_FALSE(MetricKeyEq()(MetricKey(1, 0, std::nullopt), MetricKey(2, 0, std::nullopt)));
  EXPECT_FALSE(MetricKeyEq()(MetricKey(1, 0, std::nullopt), MetricKey(1, 3, std::nullopt)));
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder

namespace nimbra::games::metricsrecorder {
namespace {

// Runs the values through a real aggregator and returns its state, so the merge tests start from
// well-formed summaries. Both dereferences require success: a failed Create or ToProto would end
// the test process.
StatisticsProto SummaryOf(std::initializer_list<int64_t> values, int32_t k = 0) {
  auto options = StatisticsAggregator::DefaultSketchOptions();
  options.k = k;
  StatisticsAggregator aggregator = *StatisticsAggregator::Create(options);
  for (int64_t v : values) aggregator.Add(v);
  return *aggregator.ToProto();
}

// Details separate summaries of the same code. Without details, code 5 holds the values 1 and 3;
// with package "a" it holds 3 plus the merged 7 and 8, which gives 3 values.
TEST(MetricsQueueTest, SummariesAreKeyedByCodeAndDetails) {
  MetricsQueue queue({});
  queue.IncrementSummarizedMetric(5, 1, std::nullopt);
  queue.IncrementSummarizedMetric(5, 3, std::nullopt);
  queue.IncrementSummarizedMetric(5, 3, WithPackage("a"));
  ASSERT_TRUE(queue.MergeSummarizedMetric(5, SummaryOf({7, 8}), WithPackage("a")).ok());
  ASSERT_EQ(queue.summarized_metrics().size(), 2u);
  EXPECT_EQ(queue.summarized_metrics().at(MetricKey(5, 0, std::nullopt)).num_values(), 2);
  EXPECT_EQ(queue.summarized_metrics().at(MetricKey(5, 0, WithPackage("a"))).num_values(), 3);
  EXPECT_EQ(queue.Size(), 2);

  // A summary without values still makes an entry, and the queue is not empty.
  MetricsQueue other({});
  ASSERT_TRUE(other.MergeSummarizedMetric(6, SummaryOf({}), std::nullopt).ok());
  EXPECT_FALSE(other.IsEmpty());
}

TEST(MetricsQueueTest, RefusedSummariesLeaveTheQueueAsItWas) {
  StatisticsProto hostile_k = SummaryOf({1, 2});
  // Only k inside the sketch state is altered. 1 << 30 is 1073741824, above the limit of 536870908
  // named in the expected error.
  hostile_k.mutable_kll_sketch()
      ->MutableExtension(tessarin::aggregation::kll_quantiles_state)
      ->set_k(1 << 30);
  StatisticsProto negative = SummaryOf({1, 2});
  negative.set_num_values(-1);
  StatisticsProto not_a_sketch = SummaryOf({1, 2});
  not_a_sketch.mutable_kll_sketch()->set_type(tessarin::aggregation::VARIANCE);
  struct Case {
    const char* name;
    StatisticsProto summary;
    absl::Status status;
    bool new_key_only;  // an existing sketch takes the state; only creation fails
  };
  const Case cases[] = {
      {"k the sketch cannot be built with", hostile_k,
       absl::InvalidArgumentError("Provided k:1073741824 but k needs to be >= 3 and <= 536870908."),
       true},
      {"negative count", negative, absl::InternalError("MergeFromProto returned false; see ERROR log"),
       false},
      {"another kind of state", not_a_sketch,
       absl::InvalidArgumentError("Aggregator is of type VARIANCE; expected KLL_QUANTILES"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsQueue queue({});
    // Key 5 gets one value first, so key 6 tests a refused creation and key 5 a refused merge into
    // an existing summary.
    queue.IncrementSummarizedMetric(5, 4, std::nullopt);
    // As the first summary of a key, and into an existing summary.
    EXPECT_EQ(queue.MergeSummarizedMetric(6, c.summary, std::nullopt), c.status);
    if (!c.new_key_only) {
      EXPECT_EQ(queue.MergeSummarizedMetric(5, c.summary, std::nullopt), c.status);
    }
    // One remaining entry shows that the refused merge left nothing behind for key 6, and one
    // value shows that key 5 was not changed.
    ASSERT_EQ(queue.summarized_metrics().size(), 1u);
    EXPECT_EQ(queue.summarized_metrics().at(MetricKey(5, 0, std::nullopt)).num_values(), 1);
  }
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder
