#include "logging/record_batcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "logging/rate_limiter.h"
#include "logging/time_stamp.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::nimbra::games::metricsrecorder::GlobalState;
using ::nimbra::games::metricsrecorder::MetricsQueue;
using ::nimbra::games::metricsrecorder::Session;

// The renumbering of one batch: the collected sequence numbers in ascending
// order, the n-th of them given the n-th of the indexes reserved for the batch.
class Renumbering {
 public:
  explicit Renumbering(size_t expected) { numbers_.reserve(expected); }

  void Collect(int64_t sequence_number) { numbers_.push_back(sequence_number); }

  // The largest number collected so far, or 0.
  int64_t Largest() const { return numbers_.empty() ? 0 : *std::max_element(numbers_.begin(), numbers_.end()); }

  // Sorts the collected numbers and reserves the session's indexes for them
  // and for `uncollected` more, which take the last ones.
  void Assign(Session& session, int64_t uncollected) {
    if (!std::is_sorted(numbers_.begin(), numbers_.end())) std::sort(numbers_.begin(), numbers_.end());
    numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
    first_index_ = session.ReserveRecordIndexes(static_cast<int64_t>(numbers_.size()) + uncollected);
  }

  // REQUIRES: Assign has run and `sequence_number` was collected. Lookups in
  // ascending order, as most of a batch's come, cost no search.
  int64_t IndexOf(int64_t sequence_number) {
    if (cursor_ >= numbers_.size() || numbers_[cursor_] != sequence_number) {
      if (cursor_ + 1 < numbers_.size() && numbers_[cursor_ + 1] == sequence_number) {
        ++cursor_;
      } else {
        cursor_ = std::lower_bound(numbers_.begin(), numbers_.end(), sequence_number) - numbers_.begin();
      }
    }
    return first_index_ + static_cast<int64_t>(cursor_);
  }

 private:
  std::vector<int64_t> numbers_;
  int64_t first_index_ = 0;
  size_t cursor_ = 0;
};

// The details a histogram or summary key holds, as the message its record
// takes; null for a key without details.
std::unique_ptr<mr::RecordDetails> ParsedDetails(const mr::MetricKey& key) {
  if (!key.has_details) return nullptr;
  auto details = std::make_unique<mr::RecordDetails>();
  details->ParseFromString(key.details_bytes);
  return details;
}

}  // namespace

RecordBatcher::RecordBatcher(std::unique_ptr<TarnwickRecordManager> record_manager, RecorderOptions options,
                             util::Clock* wall_clock, quendal::SteadyClock* steady_clock)
    : record_manager_(std::move(record_manager)),
      options_(options),
      wall_clock_(wall_clock),
      steady_clock_(steady_clock) {}

std::optional<RecordBatcher::Result> RecordBatcher::BuildBatch(std::unique_ptr<MetricsQueue> queue,
                                                               Session& session,
                                                               const GlobalState* global_state) const {
  if (queue->IsEmpty()) return std::nullopt;

  Renumbering renumbering(queue->instant_events().size() +
                          2 * (queue->elapsed_events().size() + queue->high_frequency_counters().size() +
                               queue->high_frequency_descriptor_counters().size()) +
                          queue->histograms().size() + queue->summarized_metrics().size());
  queue->instant_events().ForEach([&](const mr::InstantEvent& event) { renumbering.Collect(event.sequence_number); });
  auto collect_span = [&renumbering](const mr::ElapsedEvent& event) {
    renumbering.Collect(event.start_sequence_number);
    renumbering.Collect(event.end_sequence_number);
  };
  queue->elapsed_events().ForEach(collect_span);
  for (const auto& [code, counter] : queue->high_frequency_counters()) collect_span(counter);
  for (const auto& [key, counter] : queue->high_frequency_descriptor_counters()) collect_span(counter);

  // Histograms have no sequence number of their own: they follow everything
  // else, stamped now.
  int64_t last = renumbering.Largest();
  auto header_of = [&](const mr::MetricKey& key) {
    mr::InstantEvent header;
    header.code = key.code;
    TimeStamp::Now(*wall_clock_, *steady_clock_, session.steady_start()).ApplyTo(header);
    header.details = ParsedDetails(key);
    return header;
  };
  std::vector<mr::HistogramItem> histogram_items;
  for (const auto& [key, histogram] : queue->histograms()) {
    if (histogram.empty()) continue;
    mr::InstantEvent header = header_of(key);
    header.sequence_number = ++last;
    renumbering.Collect(header.sequence_number);
    histogram_items.push_back({std::move(header), histogram});
  }
  // Summaries follow the histograms the same way; one that holds no value, or
  // whose parts disagree, gives no record.
  std::vector<mr::StatisticsItem> statistics_items;
  for (auto& [key, aggregator] : queue->mutable_summarized_metrics()) {
    if (aggregator.num_values() == 0) continue;
    mr::InstantEvent header = header_of(key);
    absl::StatusOr<mr::StatisticsProto> statistics = aggregator.ToProto();
    if (!statistics.ok()) continue;
    header.sequence_number = ++last;
    renumbering.Collect(header.sequence_number);
    statistics_items.push_back({std::move(header), *std::move(statistics)});
  }
  // Events the queue refused at admission were dropped records all the same:
  // they take their indexes too.
  renumbering.Assign(session, queue->admission_dropped());

  Result result;
  result.batch = record_manager_->NewBatch(&session);
  if (global_state != nullptr && global_state->ByteSizeLong() != 0) {
    record_manager_->SetGlobalState(*global_state, &result.batch);
  }
  result.batch.mutable_records()->Reserve(static_cast<int>(
      queue->instant_events().size() + queue->elapsed_events().size() + queue->high_frequency_counters().size() +
      queue->high_frequency_descriptor_counters().size() + histogram_items.size() + statistics_items.size()));
  result.overflow_counts = queue->admission_overflow_counts();
  RateLimiter limiter(options_, &result.overflow_counts);
  auto renumber_span = [&renumbering](mr::ElapsedEvent& event) {
    event.start_sequence_number = renumbering.IndexOf(event.start_sequence_number);
    event.end_sequence_number = renumbering.IndexOf(event.end_sequence_number);
  };
  queue->mutable_instant_events().ForEach([&](mr::InstantEvent& event) {
    event.sequence_number = renumbering.IndexOf(event.sequence_number);
    if (!limiter.ShouldDrop(event.code, event.descriptor())) record_manager_->AddInstantRecord(event, &result.batch);
  });
  queue->mutable_elapsed_events().ForEach([&](mr::ElapsedEvent& event) {
    renumber_span(event);
    if (!limiter.ShouldDrop(event.code, event.descriptor)) record_manager_->AddElapsedRecord(event, &result.batch);
  });
  for (auto& [code, counter] : queue->mutable_high_frequency_counters()) {
    renumber_span(counter);
    if (!limiter.ShouldDrop(counter.code, counter.descriptor)) {
      record_manager_->AddHighFrequencyRecord(counter, &result.batch);
    }
  }
  for (auto& [key, counter] : queue->mutable_high_frequency_descriptor_counters()) {
    renumber_span(counter);
    if (!limiter.ShouldDrop(counter.code, counter.descriptor)) {
      record_manager_->AddHighFrequencyRecord(counter, &result.batch);
    }
  }
  for (mr::HistogramItem& item : histogram_items) {
    item.header.sequence_number = renumbering.IndexOf(item.header.sequence_number);
    if (!limiter.ShouldDrop(item.header.code, item.header.descriptor())) {
      record_manager_->AddHistogramRecord(item, &result.batch);
    }
  }
  for (mr::StatisticsItem& item : statistics_items) {
    item.header.sequence_number = renumbering.IndexOf(item.header.sequence_number);
    if (!limiter.ShouldDrop(item.header.code, item.header.descriptor())) {
      record_manager_->AddStatisticsRecord(item, &result.batch);
    }
  }
  return result;
}

}  // namespace tarnwick::logging
