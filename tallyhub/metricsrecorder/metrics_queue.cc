/*
 * Accumulates what a stream records between exports: events are appended to lists, while counter
 * steps, histogram values and summaries are folded into map entries. Entries told apart by details
 * are looked up with a borrowed view of the serialized bytes, and an owning key is built only when
 * the entry is missing. Overloads that take a details message serialize it and forward to the
 * overloads that take bytes. Admission is a separate call made before an event is added, and
 * refused events still count towards the size.
 */
#include "metricsrecorder/metrics_queue.h"

#include <limits>
#include <memory>

#include "base/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace nimbra::games::metricsrecorder {
namespace {

// Counters take any step a host passes; a sum past the int64 range stops at
// its end instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // The builtin returns true on overflow. That needs two operands of the same sign, so the sign of
  // b alone tells which end was passed: the maximum plus 1 stays at the maximum.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Serializes deterministically into `out`, which must hold `size` bytes.
void SerializeDeterministically(const google::protobuf::MessageLite& message, size_t size, char* out) {
  google::protobuf::io::ArrayOutputStream stream(out, static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Without this, map fields could be written in varying order, and equal details would end up
  // under different keys.
  coded.SetSerializationDeterministic(true);
  // Relies on sizes cached by an earlier ByteSizeLong call on the same unchanged message, which
  // the constructor of SerializedDetails makes.
  message.SerializeWithCachedSizes(&coded);
}

// Finds the entry of `key`, making it with `make` when there is none: the key
// is copied only then.
template <typename Value, typename Make>
Value& FindOrMake(MetricMap<Value>& map, const MetricKeyView& key, Make make) {
  // The returned reference lasts only until the next insertion into the map, which may move its
  // entries.
  auto found = map.find(key);
  if (found != map.end()) return found->second;
  return map.emplace(MetricKey(key.code, key.descriptor, key.details), make()).first->second;
}

}  // namespace

// Up to 1024 bytes stay in stack_; 1025 or more go to heap_. Either way bytes_ may point into this
// very object, which is why it cannot be copied. The ByteSizeLong call also prepares the cached
// sizes that the serialization reads.
SerializedDetails::SerializedDetails(const google::protobuf::MessageLite& details) {
  const size_t size = details.ByteSizeLong();
  char* out = stack_;
  if (size > sizeof(stack_)) {
    heap_.resize(size);
    out = heap_.data();
  }
  if (size > 0) SerializeDeterministically(details, size, out);
  bytes_ = std::string_view(out, size);
}

std::optional<std::string_view> DetailsBytes(const std::optional<RecordDetails>& details,
                                             std::optional<SerializedDetails>& serialized) {
  // Absent details give no value, while a present message without fields gives an empty view. The
  // two stay different keys.
  if (!details.has_value()) return std::nullopt;
  return serialized.emplace(*details).bytes();
}

MetricKey::MetricKey(int64_t code, int64_t descriptor, const std::optional<RecordDetails>& details)
    : code(code), descriptor(descriptor), has_details(details.has_value()) {
  // The temporary lives until the end of this statement, long enough for its bytes to be copied
  // into the key.
  if (has_details) details_bytes = std::string(SerializedDetails(*details).bytes());
}

MetricsQueue::MetricsQueue(HistogramBucketTable histogram_prototypes)
    : histogram_prototypes_(std::move(histogram_prototypes)) {}

// Counts admitted events per code in the map it is given. With a limit of 2, the first two events
// of a code pass and the third is refused, leaving the count at 2. A limit of 0 returns before any
// bookkeeping.
bool MetricsQueue::Admit(absl::flat_hash_map<int64_t, int64_t>& admitted, int64_t code,
                         std::optional<int64_t> descriptor, const AdmissionLimit& limit) {
  if (limit.max_per_code == 0) return true;
  int64_t& count = admitted[code];
  if (count < limit.max_per_code) {
    ++count;
    return true;
  }
  ++admission_dropped_;
  // A dropped report about dropped reports is not counted again.
  bool report_about_reports =
      code == limit.rate_limit_code && descriptor.has_value() && *descriptor == limit.rate_limit_code;
  // admission_dropped_ has already grown at this point, so a refused report about reports appears
  // in the total but not per code.
  if (limit.report_rate_limit && !report_about_reports) ++admission_overflow_counts_[code];
  return false;
}

bool MetricsQueue::AdmitInstantEvent(int64_t code, std::optional<int64_t> descriptor,
                                     const AdmissionLimit& limit) {
  // Instant and elapsed events use separate maps, so a limit of 2 admits two of each kind for the
  // same code.
  return Admit(admitted_instant_, code, descriptor, limit);
}

bool MetricsQueue::AdmitElapsedEvent(int64_t code, std::optional<int64_t> descriptor,
                                     const AdmissionLimit& limit) {
  return Admit(admitted_elapsed_, code, descriptor, limit);
}

void MetricsQueue::AddInstantEvent(InstantEvent event) { instant_events_.push_back(std::move(event)); }

void MetricsQueue::AddElapsedEvent(ElapsedEvent event) { elapsed_events_.push_back(std::move(event)); }

// The start fields keep the values of the first step, so the counter spans from there to the
// latest one. The end is overwritten without comparison, so steps must arrive in order.
void MetricsQueue::AddStep(ElapsedEvent& counter, int64_t step, int64_t end_sequence_number, int64_t steady_end) {
  counter.count = SaturatingAdd(counter.count, step);
  counter.end_sequence_number = end_sequence_number;
  counter.steady_end = steady_end;
}

// The pointer goes stale once another counter is inserted, since the map may move its entries.
ElapsedEvent* MetricsQueue::FindHighFrequencyCounter(int64_t code) {
  auto found = high_frequency_counters_.find(code);
  return found == high_frequency_counters_.end() ? nullptr : &found->second;
}

ElapsedEvent* MetricsQueue::FindHighFrequencyDescriptorCounter(const MetricKeyView& key) {
  auto found = high_frequency_descriptor_counters_.find(key);
  return found == high_frequency_descriptor_counters_.end() ? nullptr : &found->second;
}

void MetricsQueue::IncrementHighFrequencyEvent(ElapsedEvent event) {
  // One lookup serves both cases: a new code gets a default entry that the whole event then
  // replaces.
  auto [entry, inserted] = high_frequency_counters_.try_emplace(event.code);
  if (inserted) {
    entry->second = std::move(event);
  } else {
    AddStep(entry->second, event.count, event.end_sequence_number, event.steady_end);
  }
}

void MetricsQueue::IncrementHighFrequencyDescriptorEvent(ElapsedEvent high_frequency_descriptor_event,
                                                         std::optional<std::string_view> details) {
  // A missing descriptor ends the process here, before the dereference below.
  CHECK(high_frequency_descriptor_event.descriptor.has_value());
  ElapsedEvent& event = high_frequency_descriptor_event;
  event.details.reset();
  // The view copies code and descriptor, so it stays usable when the event is moved into the map.
  // The details bytes still belong to the caller.
  MetricKeyView key{event.code, *event.descriptor, details};
  auto found = high_frequency_descriptor_counters_.find(key);
  if (found != high_frequency_descriptor_counters_.end()) {
    AddStep(found->second, event.count, event.end_sequence_number, event.steady_end);
    return;
  }
  high_frequency_descriptor_counters_.emplace(MetricKey(key.code, key.descriptor, key.details), std::move(event));
}

void MetricsQueue::IncrementHighFrequencyDescriptorEvent(ElapsedEvent event,
                                                         const std::optional<RecordDetails>& details) {
  // Must live through the call below, because the view passed on points into it.
  std::optional<SerializedDetails> serialized;
  IncrementHighFrequencyDescriptorEvent(std::move(event), DetailsBytes(details, serialized));
}

bool MetricsQueue::IncrementHistogram(int64_t code, int64_t value, std::optional<std::string_view> details) {
  // The prototype is copied only on first use. A code without one gets a histogram without
  // buckets, which stays in the map but refuses each value. Descriptor 0 fills the unused part of
  // the key.
  Histogram& histogram = FindOrMake(histograms_, MetricKeyView{code, 0, details}, [&] {
    auto prototype = histogram_prototypes_.find(code);
    return prototype == histogram_prototypes_.end() ? Histogram() : prototype->second;
  });
  return histogram.Add(value);
}

bool MetricsQueue::IncrementHistogram(int64_t code, int64_t value, const std::optional<RecordDetails>& details) {
  std::optional<SerializedDetails> serialized;
  return IncrementHistogram(code, value, DetailsBytes(details, serialized));
}

void MetricsQueue::IncrementSummarizedMetric(int64_t code, int64_t value,
                                             std::optional<std::string_view> details) {
  FindOrMake(summarized_metrics_, MetricKeyView{code, 0, details}, [] { return StatisticsAggregator(); }).Add(value);
}

void MetricsQueue::IncrementSummarizedMetric(int64_t code, int64_t value,
                                             const std::optional<RecordDetails>& details) {
  std::optional<SerializedDetails> serialized;
  IncrementSummarizedMetric(code, value, DetailsBytes(details, serialized));
}

// Reads the sketch options first, so an unusable state is rejected before any summary is touched,
// even when one exists. The options themselves are used only to build a missing summary.
absl::Status MetricsQueue::MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics,
                                                 std::optional<std::string_view> details) {
  absl::StatusOr<tessarin::aggregation::KLLQuantileOptions> options =
      tessarin::aggregation::KllOptionsFromState(statistics.kll_sketch());
  if (!options.ok()) return options.status();
  MetricKeyView key{code, 0, details};
  if (auto entry = summarized_metrics_.find(key); entry != summarized_metrics_.end()) {
    return entry->second.MergeFromStatisticsProto(statistics);
  }
  // The options come from the caller's state: a k the sketch cannot be built
  // with fails the merge instead of ending the process.
  absl::StatusOr<StatisticsAggregator> made = StatisticsAggregator::Create(*options);
  if (!made.ok()) return made.status();
  // The merge runs on a local summary, and only a successful one enters the map.
  if (absl::Status status = made->MergeFromStatisticsProto(statistics); !status.ok()) return status;
  summarized_metrics_.emplace(MetricKey(code, 0, details), *std::move(made));
  return absl::OkStatus();
}

absl::Status MetricsQueue::MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics,
                                                 const std::optional<RecordDetails>& details) {
  std::optional<SerializedDetails> serialized;
  return MergeSummarizedMetric(code, statistics, DetailsBytes(details, serialized));
}

// A refused value can leave an empty histogram behind, so the map's size would overstate what
// there is to export.
int64_t MetricsQueue::CountedHistograms() const {
  int64_t counted = 0;
  for (const auto& [key, histogram] : histograms_) {
    if (!histogram.empty()) ++counted;
  }
  return counted;
}

bool MetricsQueue::IsEmpty() const { return Size() == 0; }

// A counter stepped 100 times adds 1, while three refused events add 3. Refusals alone therefore
// make the queue count as not empty.
int64_t MetricsQueue::Size() const {
  return CountedHistograms() + admission_dropped_ +
         static_cast<int64_t>(instant_events_.size() + elapsed_events_.size() + summarized_metrics_.size() +
                              high_frequency_counters_.size() + high_frequency_descriptor_counters_.size());
}

}  // namespace nimbra::games::metricsrecorder
