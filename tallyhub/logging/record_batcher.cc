#include "logging/record_batcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "logging/rate_limiter.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::nimbra::games::metricsrecorder::GlobalState;
using ::nimbra::games::metricsrecorder::MetricsQueue;
using ::nimbra::games::metricsrecorder::Session;

// The renumbering of one batch: the collected sequence numbers in ascending
// order, each mapped to the session record index it was given.
class Renumbering {
 public:
  void Collect(int64_t sequence_number) { numbers_.push_back(sequence_number); }

  // Sorts the collected numbers and gives each the session's next index.
  void Assign(Session& session) {
    std::sort(numbers_.begin(), numbers_.end());
    numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
    indexes_.reserve(numbers_.size());
    for (size_t i = 0; i < numbers_.size(); ++i) indexes_.push_back(session.NextRecordIndex());
  }

  int64_t Largest() const {
    return numbers_.empty() ? 0 : *std::max_element(numbers_.begin(), numbers_.end());
  }

  // REQUIRES: Assign has run and `sequence_number` was collected.
  int64_t IndexOf(int64_t sequence_number) const {
    auto at = std::lower_bound(numbers_.begin(), numbers_.end(), sequence_number);
    return indexes_[at - numbers_.begin()];
  }

 private:
  std::vector<int64_t> numbers_;
  std::vector<int64_t> indexes_;
};

}  // namespace

RecordBatcher::RecordBatcher(std::unique_ptr<TarnwickRecordManager> record_manager,
                             RecorderOptions options, util::Clock* wall_clock,
                             quendal::SteadyClock* steady_clock)
    : record_manager_(std::move(record_manager)),
      options_(options),
      wall_clock_(wall_clock),
      steady_clock_(steady_clock) {}

std::optional<RecordBatcher::Result> RecordBatcher::BuildBatch(std::unique_ptr<MetricsQueue> queue,
                                                               Session& session,
                                                               const GlobalState* global_state) const {
  if (queue->IsEmpty()) return std::nullopt;

  Renumbering renumbering;
  for (const mr::InstantEvent& event : queue->instant_events()) renumbering.Collect(event.sequence_number);
  auto collect_span = [&renumbering](const mr::ElapsedEvent& event) {
    renumbering.Collect(event.start_sequence_number);
    renumbering.Collect(event.end_sequence_number);
  };
  for (const mr::ElapsedEvent& event : queue->elapsed_events()) collect_span(event);
  for (const auto& [code, counter] : queue->high_frequency_counters()) collect_span(counter);
  for (const auto& [key, counter] : queue->high_frequency_descriptor_counters()) collect_span(counter);

  // Histograms have no sequence number of their own: they follow everything
  // else, stamped now.
  int64_t last = renumbering.Largest();
  std::vector<mr::HistogramItem> histogram_items;
  for (const auto& [key, histogram] : queue->histograms()) {
    if (histogram.empty()) continue;
    mr::InstantEvent header;
    header.code = key.code;
    header.sequence_number = ++last;
    header.time = wall_clock_->Now();
    header.time_since_session_start = absl::Nanoseconds(steady_clock_->SteadyNow() - session.steady_start());
    header.details = key.details;
    renumbering.Collect(header.sequence_number);
    histogram_items.push_back({std::move(header), histogram});
  }
  // Summaries follow the histograms the same way; one that holds no value, or
  // whose parts disagree, gives no record.
  std::vector<mr::StatisticsItem> statistics_items;
  for (auto& [key, aggregator] : queue->mutable_summarized_metrics()) {
    if (aggregator.num_values() == 0) continue;
    mr::InstantEvent header;
    header.code = key.code;
    header.time = wall_clock_->Now();
    header.time_since_session_start = absl::Nanoseconds(steady_clock_->SteadyNow() - session.steady_start());
    header.details = key.details;
    absl::StatusOr<mr::StatisticsProto> statistics = aggregator.ToProto();
    if (!statistics.ok()) continue;
    header.sequence_number = ++last;
    renumbering.Collect(header.sequence_number);
    statistics_items.push_back({std::move(header), *std::move(statistics)});
  }
  renumbering.Assign(session);

  Result result;
  result.batch = record_manager_->NewBatch(&session);
  if (global_state != nullptr && global_state->ByteSizeLong() != 0) {
    record_manager_->SetGlobalState(*global_state, &result.batch);
  }
  RateLimiter limiter(options_, &result.overflow_counts);
  auto renumber_span = [&renumbering](mr::ElapsedEvent& event) {
    event.start_sequence_number = renumbering.IndexOf(event.start_sequence_number);
    event.end_sequence_number = renumbering.IndexOf(event.end_sequence_number);
  };
  for (mr::InstantEvent& event : queue->mutable_instant_events()) {
    event.sequence_number = renumbering.IndexOf(event.sequence_number);
    if (!limiter.ShouldDrop(event.code, event.descriptor)) record_manager_->AddInstantRecord(event, &result.batch);
  }
  for (mr::ElapsedEvent& event : queue->mutable_elapsed_events()) {
    renumber_span(event);
    if (!limiter.ShouldDrop(event.code, event.descriptor)) record_manager_->AddElapsedRecord(event, &result.batch);
  }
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
    if (!limiter.ShouldDrop(item.header.code, item.header.descriptor)) {
      record_manager_->AddHistogramRecord(item, &result.batch);
    }
  }
  for (mr::StatisticsItem& item : statistics_items) {
    item.header.sequence_number = renumbering.IndexOf(item.header.sequence_number);
    if (!limiter.ShouldDrop(item.header.code, item.header.descriptor)) {
      record_manager_->AddStatisticsRecord(item, &result.batch);
    }
  }
  return result;
}

}  // namespace tarnwick::logging
