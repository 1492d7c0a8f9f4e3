// MetricsQueue: everything one stream of the recorder has recorded since its
// last export. Entries arrive already stamped (sequence numbers, times); the
// queue has no lock: its stream's mutex guards it until an export takes it out
// and hands it to batching.
#ifndef TALLYHUB_METRICSRECORDER_METRICS_QUEUE_H_
#define TALLYHUB_METRICSRECORDER_METRICS_QUEUE_H_

#include <cstdint>
#include <optional>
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

// One instant event, kept whole until batching.
struct InstantEvent {
  int64_t code = 0;
  int64_t sequence_number = 0;
  absl::Time time;
  std::optional<absl::Duration> time_since_session_start;
  std::optional<int64_t> descriptor;
  std::optional<int64_t> metric_value;
  std::optional<RecordDetails> details;
};

// A duration event, or the running state of a high-frequency counter. The
// record spans from `start_time` over `steady_end - steady_start` nanoseconds.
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
  std::optional<RecordDetails> details;
};

// True when `a` and `b` serialize deterministically to the same bytes (so a
// field explicitly set to its default differs from an absent one).
bool MessageEquals(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b);

// Folds the deterministic serialization of `message` into `state`.
void HashMessageInto(absl::HashState state, const google::protobuf::MessageLite& message);

template <typename H>
H MessageHash(H state, const google::protobuf::MessageLite& message) {
  HashMessageInto(absl::HashState::Create(&state), message);
  return state;
}

// Key of the maps that tell entries apart by their details.
struct MetricKey {
  int64_t code = 0;
  int64_t descriptor = 0;  // 0 outside the descriptor counters
  std::optional<RecordDetails> details;

  friend bool operator==(const MetricKey& a, const MetricKey& b) {
    if (a.code != b.code || a.descriptor != b.descriptor) return false;
    if (a.details.has_value() != b.details.has_value()) return false;
    return !a.details.has_value() || MessageEquals(*a.details, *b.details);
  }

  template <typename H>
  friend H AbslHashValue(H state, const MetricKey& key) {
    state = H::combine(std::move(state), key.code, key.descriptor);
    if (key.details.has_value()) state = MessageHash(std::move(state), *key.details);
    return state;
  }
};

class MetricsQueue {
 public:
  explicit MetricsQueue(HistogramBucketTable histogram_prototypes);

  void AddInstantEvent(InstantEvent event);
  void AddElapsedEvent(ElapsedEvent event);
  // The first step of a code is stored as it is; later ones add their count
  // and move the end (end sequence number and steady reading) forward.
  void IncrementHighFrequencyEvent(ElapsedEvent event);
  // As IncrementHighFrequencyEvent, per {code, descriptor, details}.
  // REQUIRES: event.descriptor is present.
  void IncrementHighFrequencyDescriptorEvent(ElapsedEvent event);
  // Counts `value` in the histogram of {code, details}, made from the code's
  // prototype (or empty, for a code without one) on first use. Returns whether
  // the value was counted.
  bool IncrementHistogram(int64_t code, int64_t value, const std::optional<RecordDetails>& details);
  // Adds `value` to the summary of {code, details}, made with the default
  // sketch options on first use.
  void IncrementSummarizedMetric(int64_t code, int64_t value, const std::optional<RecordDetails>& details);
  // Folds `statistics` into the summary of {code, details}. The sketch options
  // are read from statistics.kll_sketch first; a missing summary is made with
  // them. Any failure is returned and leaves the queue as it was: an existing
  // summary keeps what it held, and a summary made for this call is not kept.
  absl::Status MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics,
                                     const std::optional<RecordDetails>& details);

  // True when nothing waits for export (histograms that never counted a
  // value do not count).
  bool IsEmpty() const;
  // The number of entries, each counting once whatever its count.
  int64_t Size() const;

  const std::vector<InstantEvent>& instant_events() const { return instant_events_; }
  const std::vector<ElapsedEvent>& elapsed_events() const { return elapsed_events_; }
  const absl::flat_hash_map<MetricKey, Histogram>& histograms() const { return histograms_; }
  const absl::flat_hash_map<MetricKey, StatisticsAggregator>& summarized_metrics() const {
    return summarized_metrics_;
  }
  // Converting a summary sorts its sketch's levels, so batching needs them mutable.
  absl::flat_hash_map<MetricKey, StatisticsAggregator>& mutable_summarized_metrics() {
    return summarized_metrics_;
  }
  const absl::flat_hash_map<int64_t, ElapsedEvent>& high_frequency_counters() const {
    return high_frequency_counters_;
  }
  const absl::flat_hash_map<MetricKey, ElapsedEvent>& high_frequency_descriptor_counters() const {
    return high_frequency_descriptor_counters_;
  }
  // Batching owns the queue it was handed and renumbers the entries in place.
  std::vector<InstantEvent>& mutable_instant_events() { return instant_events_; }
  std::vector<ElapsedEvent>& mutable_elapsed_events() { return elapsed_events_; }
  absl::flat_hash_map<int64_t, ElapsedEvent>& mutable_high_frequency_counters() {
    return high_frequency_counters_;
  }
  absl::flat_hash_map<MetricKey, ElapsedEvent>& mutable_high_frequency_descriptor_counters() {
    return high_frequency_descriptor_counters_;
  }

 private:
  int64_t CountedHistograms() const;

  HistogramBucketTable histogram_prototypes_;
  std::vector<InstantEvent> instant_events_;
  std::vector<ElapsedEvent> elapsed_events_;
  absl::flat_hash_map<MetricKey, Histogram> histograms_;
  // A summary counts as an entry even before a value reached it.
  absl::flat_hash_map<MetricKey, StatisticsAggregator> summarized_metrics_;
  absl::flat_hash_map<int64_t, ElapsedEvent> high_frequency_counters_;
  absl::flat_hash_map<MetricKey, ElapsedEvent> high_frequency_descriptor_counters_;
};

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_METRICS_QUEUE_H_
