// MetricsQueue: everything one stream of the recorder has recorded since its
// last export. Entries arrive already stamped (sequence numbers, times); the
// queue has no lock: its stream's mutex guards it until an export takes it out
// and hands it to batching.
#ifndef TALLYHUB_METRICSRECORDER_METRICS_QUEUE_H_
#define TALLYHUB_METRICSRECORDER_METRICS_QUEUE_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "google/protobuf/message_lite.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/statistics.pb.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace nimbra::games::metricsrecorder {

using RecordDetails = ::wireless_orvane_nimbra_tarnwick::RecordDetails;

// The deterministic serialization of a details message (fields in field-number
// order, map entries sorted), on the stack when it is small. Two details are
// the same key exactly when these bytes are equal, so a field explicitly set
// to its default differs from an absent one.
class SerializedDetails {
 public:
  explicit SerializedDetails(const google::protobuf::MessageLite& details);
  SerializedDetails(const SerializedDetails&) = delete;
  SerializedDetails& operator=(const SerializedDetails&) = delete;

  std::string_view bytes() const { return bytes_; }

 private:
  char stack_[1024];
  std::string heap_;
  std::string_view bytes_;
};

// The bytes of `details` when present, for a key or a key view. `serialized`
// holds them and must outlive the result.
std::optional<std::string_view> DetailsBytes(const std::optional<RecordDetails>& details,
                                             std::optional<SerializedDetails>& serialized);

// One instant event as the queue holds it: 56 bytes, its details out of line.
// It carries at most one of a descriptor and a metric value (no operation
// records both). Move-only.
struct InstantEvent {
  int64_t code = 0;
  int64_t sequence_number = 0;
  // Wall-clock time of the event, in microseconds since the Unix epoch rounded
  // toward the past, as its record carries it.
  int64_t time_usec = 0;
  std::unique_ptr<RecordDetails> details;

  void set_time(absl::Time time) { time_usec = absl::ToUnixMicros(time); }
  // The steady-clock span from the session's start, in nanoseconds.
  std::optional<int64_t> time_since_session_start_ns() const {
    return (flags_ & kHasSinceStart) != 0 ? std::optional<int64_t>(since_start_ns_) : std::nullopt;
  }
  void set_time_since_session_start_ns(int64_t nanoseconds) {
    since_start_ns_ = nanoseconds;
    flags_ |= kHasSinceStart;
  }
  std::optional<int64_t> descriptor() const { return ValueIf(kHasDescriptor); }
  std::optional<int64_t> metric_value() const { return ValueIf(kHasMetric); }
  // Each replaces the other: an event holds one value at most.
  void set_descriptor(int64_t descriptor) { SetValue(kHasDescriptor, descriptor); }
  void set_metric_value(int64_t metric) { SetValue(kHasMetric, metric); }

 private:
  static constexpr uint8_t kHasSinceStart = 1;
  static constexpr uint8_t kHasDescriptor = 2;
  static constexpr uint8_t kHasMetric = 4;

  std::optional<int64_t> ValueIf(uint8_t flag) const {
    return (flags_ & flag) != 0 ? std::optional<int64_t>(value_) : std::nullopt;
  }
  void SetValue(uint8_t flag, int64_t value) {
    value_ = value;
    flags_ = static_cast<uint8_t>((flags_ & kHasSinceStart) | flag);
  }

  int64_t since_start_ns_ = 0;
  int64_t value_ = 0;
  uint8_t flags_ = 0;
};

// A duration event, or the running state of a high-frequency counter. The
// record spans from `start_time` over `steady_end - steady_start` nanoseconds.
// Move-only.
struct ElapsedEvent {
  int64_t code = 0;
  int64_t start_sequence_number = 0;
  int64_t end_sequence_number = 0;
  int64_t count = 0;  // 1 for duration events, the sum of steps for counters
  absl::Time start_time;
  std::optional<absl::Duration> time_since_session_start;
  int64_t steady_start = 0;
  int64_t steady_end = 0;
  std::optional<int64_t> descriptor;
  std::optional<int64_t> metric_value;
  // Records never carry an elapsed event's details; a descriptor counter keeps
  // its details in its key instead.
  std::unique_ptr<RecordDetails> details;
};

// Key of the maps that tell entries apart by their details: the details are
// held as their deterministic serialization, taken once, and hashed and
// compared as bytes.
struct MetricKey {
  MetricKey() = default;
  // Serializes `details`; for tests and lookups that hold a message.
  MetricKey(int64_t code, int64_t descriptor, const std::optional<RecordDetails>& details);
  MetricKey(int64_t code, int64_t descriptor, std::nullopt_t) : code(code), descriptor(descriptor) {}
  MetricKey(int64_t code, int64_t descriptor, std::optional<std::string_view> details_bytes)
      : code(code),
        descriptor(descriptor),
        has_details(details_bytes.has_value()),
        details_bytes(details_bytes.value_or(std::string_view())) {}

  std::optional<std::string_view> details() const {
    return has_details ? std::optional<std::string_view>(details_bytes) : std::nullopt;
  }

  int64_t code = 0;
  int64_t descriptor = 0;  // 0 outside the descriptor counters
  bool has_details = false;
  std::string details_bytes;
};

// A key borrowed from its caller, to look an entry up without building a key.
struct MetricKeyView {
  int64_t code = 0;
  int64_t descriptor = 0;
  std::optional<std::string_view> details;
};

struct MetricKeyHash {
  using is_transparent = void;
  size_t operator()(const MetricKey& key) const { return Of(key.code, key.descriptor, key.details()); }
  size_t operator()(const MetricKeyView& key) const { return Of(key.code, key.descriptor, key.details); }

 private:
  static size_t Of(int64_t code, int64_t descriptor, std::optional<std::string_view> bytes) {
    return bytes.has_value() ? absl::HashOf(code, descriptor, *bytes) : absl::HashOf(code, descriptor);
  }
};

struct MetricKeyEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.code == b.code && a.descriptor == b.descriptor && Details(a) == Details(b);
  }

 private:
  static std::optional<std::string_view> Details(const MetricKeyView& key) { return key.details; }
  static std::optional<std::string_view> Details(const MetricKey& key) { return key.details(); }
};

template <typename Value>
using MetricMap = absl::flat_hash_map<MetricKey, Value, MetricKeyHash, MetricKeyEq>;

// Entries appended in chunks that never move what they hold: a growing queue
// copies nothing, and batching reads the entries where they are. Chunks grow
// from 16 entries to 4096.
template <typename T>
class Chunks {
 public:
  void push_back(T value) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      size_t capacity = chunks_.empty() ? 16 : std::min<size_t>(chunks_.back().capacity() * 2, 4096);
      chunks_.emplace_back().reserve(capacity);
    }
    chunks_.back().push_back(std::move(value));
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <typename F>
  void ForEach(F&& visit) const {
    for (const std::vector<T>& chunk : chunks_) {
      for (const T& entry : chunk) visit(entry);
    }
  }
  template <typename F>
  void ForEach(F&& visit) {
    for (std::vector<T>& chunk : chunks_) {
      for (T& entry : chunk) visit(entry);
    }
  }

 private:
  std::vector<std::vector<T>> chunks_;
  size_t size_ = 0;
};

// The per-code limit of a batch, applied as entries arrive so that a queue
// never holds what its batch would drop. Instant events reach a batch's limit
// first, in queue order, so the first `max_per_code` of a code are the ones
// the batch keeps; elapsed events come next, so the batch keeps at most
// `max_per_code` of them per code too. What is refused is counted as the
// batch would count it.
struct AdmissionLimit {
  int64_t max_per_code = 0;  // 0: no limit
  int64_t rate_limit_code = 0;
  bool report_rate_limit = false;
};

class MetricsQueue {
 public:
  explicit MetricsQueue(HistogramBucketTable histogram_prototypes);

  // Whether an instant event (respectively an elapsed event) of `code` with
  // `descriptor` fits within `limit`. One that does not is counted as dropped:
  // in admission_dropped() and, unless it is a report about dropped reports,
  // in admission_overflow_counts(). Call once per event, before adding it.
  bool AdmitInstantEvent(int64_t code, std::optional<int64_t> descriptor, const AdmissionLimit& limit);
  bool AdmitElapsedEvent(int64_t code, std::optional<int64_t> descriptor, const AdmissionLimit& limit);

  void AddInstantEvent(InstantEvent event);
  void AddElapsedEvent(ElapsedEvent event);
  // The first step of a code is stored as it is; later ones add their count
  // and move the end (end sequence number and steady reading) forward.
  void IncrementHighFrequencyEvent(ElapsedEvent event);
  // The counter of `code`, or null before its first step.
  ElapsedEvent* FindHighFrequencyCounter(int64_t code);
  // The descriptor counter of `key`, or null before its first step.
  ElapsedEvent* FindHighFrequencyDescriptorCounter(const MetricKeyView& key);
  // A later step of an existing counter: the count grows by `step` (stopping
  // at the ends of the int64 range) and the end moves forward.
  static void AddStep(ElapsedEvent& counter, int64_t step, int64_t end_sequence_number, int64_t steady_end);
  // As IncrementHighFrequencyEvent, per {code, descriptor, details}; the
  // details are given as bytes (absent: none) and `event.details` is ignored.
  // REQUIRES: event.descriptor is present.
  void IncrementHighFrequencyDescriptorEvent(ElapsedEvent event, std::optional<std::string_view> details);
  void IncrementHighFrequencyDescriptorEvent(ElapsedEvent event, const std::optional<RecordDetails>& details);
  void IncrementHighFrequencyDescriptorEvent(ElapsedEvent event) {
    IncrementHighFrequencyDescriptorEvent(std::move(event), std::optional<std::string_view>());
  }
  // Counts `value` in the histogram of {code, details}, made from the code's
  // prototype (or empty, for a code without one) on first use. Returns whether
  // the value was counted.
  bool IncrementHistogram(int64_t code, int64_t value, std::optional<std::string_view> details);
  bool IncrementHistogram(int64_t code, int64_t value, const std::optional<RecordDetails>& details);
  bool IncrementHistogram(int64_t code, int64_t value, std::nullopt_t) {
    return IncrementHistogram(code, value, std::optional<std::string_view>());
  }
  // Adds `value` to the summary of {code, details}, made with the default
  // sketch options on first use.
  void IncrementSummarizedMetric(int64_t code, int64_t value, std::optional<std::string_view> details);
  void IncrementSummarizedMetric(int64_t code, int64_t value, const std::optional<RecordDetails>& details);
  void IncrementSummarizedMetric(int64_t code, int64_t value, std::nullopt_t) {
    IncrementSummarizedMetric(code, value, std::optional<std::string_view>());
  }
  // Folds `statistics` into the summary of {code, details}. The sketch options
  // are read from statistics.kll_sketch first; a missing summary is made with
  // them. Any failure is returned and leaves the queue as it was: an existing
  // summary keeps what it held, and a summary made for this call is not kept.
  absl::Status MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics,
                                     std::optional<std::string_view> details);
  absl::Status MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics,
                                     const std::optional<RecordDetails>& details);
  absl::Status MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics, std::nullopt_t) {
    return MergeSummarizedMetric(code, statistics, std::optional<std::string_view>());
  }

  // True when nothing waits for export (histograms that never counted a
  // value do not count).
  bool IsEmpty() const;
  // The number of entries, each counting once whatever its count; events
  // refused by the admission limit count too, as the batch would have held
  // them before dropping them.
  int64_t Size() const;

  // Events refused by the admission limit, and those of them to report, per code.
  int64_t admission_dropped() const { return admission_dropped_; }
  const absl::flat_hash_map<int64_t, int64_t>& admission_overflow_counts() const {
    return admission_overflow_counts_;
  }

  const Chunks<InstantEvent>& instant_events() const { return instant_events_; }
  const Chunks<ElapsedEvent>& elapsed_events() const { return elapsed_events_; }
  const MetricMap<Histogram>& histograms() const { return histograms_; }
  const MetricMap<StatisticsAggregator>& summarized_metrics() const { return summarized_metrics_; }
  // Converting a summary sorts its sketch's levels, so batching needs them mutable.
  MetricMap<StatisticsAggregator>& mutable_summarized_metrics() { return summarized_metrics_; }
  const absl::flat_hash_map<int64_t, ElapsedEvent>& high_frequency_counters() const {
    return high_frequency_counters_;
  }
  const MetricMap<ElapsedEvent>& high_frequency_descriptor_counters() const {
    return high_frequency_descriptor_counters_;
  }
  // Batching owns the queue it was handed and renumbers the entries in place.
  Chunks<InstantEvent>& mutable_instant_events() { return instant_events_; }
  Chunks<ElapsedEvent>& mutable_elapsed_events() { return elapsed_events_; }
  absl::flat_hash_map<int64_t, ElapsedEvent>& mutable_high_frequency_counters() { return high_frequency_counters_; }
  MetricMap<ElapsedEvent>& mutable_high_frequency_descriptor_counters() {
    return high_frequency_descriptor_counters_;
  }

 private:
  int64_t CountedHistograms() const;
  bool Admit(absl::flat_hash_map<int64_t, int64_t>& admitted, int64_t code, std::optional<int64_t> descriptor,
             const AdmissionLimit& limit);

  HistogramBucketTable histogram_prototypes_;
  Chunks<InstantEvent> instant_events_;
  Chunks<ElapsedEvent> elapsed_events_;
  MetricMap<Histogram> histograms_;
  // A summary counts as an entry even before a value reached it.
  MetricMap<StatisticsAggregator> summarized_metrics_;
  absl::flat_hash_map<int64_t, ElapsedEvent> high_frequency_counters_;
  MetricMap<ElapsedEvent> high_frequency_descriptor_counters_;
  // Admission: events admitted so far per code, of each kind, and what was refused.
  absl::flat_hash_map<int64_t, int64_t> admitted_instant_;
  absl::flat_hash_map<int64_t, int64_t> admitted_elapsed_;
  int64_t admission_dropped_ = 0;
  absl::flat_hash_map<int64_t, int64_t> admission_overflow_counts_;
};

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_METRICS_QUEUE_H_
