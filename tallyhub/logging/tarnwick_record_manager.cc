#include "logging/tarnwick_record_manager.h"

#include "absl/time/time.h"
#include "base/logging.h"

namespace tarnwick::logging {
namespace {

using ::wireless_orvane_nimbra_tarnwick::ClientTimingInfo;
using ::wireless_orvane_nimbra_tarnwick::Record;

// Wall-clock times round toward the past; spans truncate toward zero.
int64_t ToMicros(absl::Time time) { return absl::ToUnixMicros(time); }
int64_t ToMicros(absl::Duration span) { return absl::ToInt64Microseconds(span); }

// Fills the code, descriptor, metric, details and instant timing shared by
// instant, histogram and statistics records.
void FillInstant(const nimbra::games::metricsrecorder::InstantEvent& item, Record* record);
void FillElapsed(const nimbra::games::metricsrecorder::ElapsedEvent& item, Record* record);

}  // namespace

// The batch names its session by id and start time. Invariants travel only
// when they hold something, so an empty set costs the batch nothing; a present
// but empty sub-message is something and travels. The batcher always passes
// the recorder's current session: a missing one is a programming error.
// Field numbers and presence here are the logging backend's contract.
TarnwickRecordBatch TarnwickRecordManager::NewBatch(const Session* session) {
  CHECK(session) << "No session provided";
  TarnwickRecordBatch batch;
  batch.mutable_session_info()->set_session_id(session->session_id());
  batch.mutable_session_info()->set_client_start_time_usec(ToMicros(session->start_time()));
  nimbra::games::metricsrecorder::SessionInvariants invariants = session->invariants();
  if (invariants.ByteSizeLong() > 0) batch.mutable_session_invariants()->MergeFrom(invariants);
  return batch;
}

void TarnwickRecordManager::AddInstantRecord(const InstantEvent& item, TarnwickRecordBatch* batch) {
  FillInstant(item, batch->add_records());
}

void TarnwickRecordManager::AddElapsedRecord(const ElapsedEvent& item, TarnwickRecordBatch* batch) {
  FillElapsed(item, batch->add_records());
}

void TarnwickRecordManager::AddHistogramRecord(const HistogramItem& item, TarnwickRecordBatch* batch) {
  Record* record = batch->add_records();
  FillInstant(item.header, record);
  auto* details = record->mutable_event_details();
  for (const auto& bucket : item.histogram.buckets()) {
    if (bucket.count <= 0) continue;
    auto* out = details->add_histogram_buckets();
    out->set_range_start(bucket.range_start);
    out->set_range_end(bucket.range_end);
    out->set_count(bucket.count);
  }
}

// The three moments are always marked present. A summary without a sketch
// state gets an empty one whose required fields are set, so that the batch
// still serializes.
void TarnwickRecordManager::AddStatisticsRecord(const StatisticsItem& item, TarnwickRecordBatch* batch) {
  Record* record = batch->add_records();
  FillInstant(item.header, record);
  auto* statistics = record->mutable_event_details()->mutable_statistics();
  statistics->set_num_values(item.statistics.num_values());
  statistics->set_mean(item.statistics.mean());
  statistics->set_scaled_variance(item.statistics.scaled_variance());
  auto* sketch = statistics->mutable_kll_sketch();
  if (item.statistics.has_kll_sketch()) {
    *sketch = item.statistics.kll_sketch();
  } else {
    sketch->set_type(tessarin::aggregation::AGGREGATOR_TYPE_UNSPECIFIED);
    sketch->set_num_values(0);
  }
}

void TarnwickRecordManager::AddHighFrequencyRecord(const ElapsedEvent& item,
                                                   TarnwickRecordBatch* batch) {
  Record* record = batch->add_records();
  FillElapsed(item, record);
  record->mutable_event_details()->set_high_frequency_count(static_cast<uint64_t>(item.count));
}

void TarnwickRecordManager::SetGlobalState(const GlobalState& state, TarnwickRecordBatch* batch) {
  batch->mutable_global_state()->MergeFrom(state);
}

namespace {

void FillInstant(const nimbra::games::metricsrecorder::InstantEvent& item, Record* record) {
  record->set_event_code(item.code);
  if (std::optional<int64_t> descriptor = item.descriptor()) {
    record->mutable_event_details()->set_event_descriptor(*descriptor);
  }
  if (std::optional<int64_t> metric = item.metric_value()) record->mutable_event_details()->set_metric_value(*metric);
  if (item.details != nullptr) record->mutable_event_details()->MergeFrom(*item.details);
  ClientTimingInfo* timing = record->mutable_client_timing_info();
  timing->mutable_instant_timing()->set_client_time_usec(item.time_usec);
  if (std::optional<int64_t> since = item.time_since_session_start_ns()) {
    timing->set_time_since_session_start_usec(ToMicros(absl::Nanoseconds(*since)));
  }
}

void FillElapsed(const nimbra::games::metricsrecorder::ElapsedEvent& item, Record* record) {
  record->set_event_code(item.code);
  if (item.descriptor.has_value()) record->mutable_event_details()->set_event_descriptor(*item.descriptor);
  absl::Duration duration = absl::Nanoseconds(item.steady_end) - absl::Nanoseconds(item.steady_start);
  CHECK(duration >= absl::ZeroDuration()) << "Elapsed record with negative duration";
  ClientTimingInfo* timing = record->mutable_client_timing_info();
  timing->mutable_elapsed_timing()->set_start_client_time_usec(ToMicros(item.start_time));
  timing->mutable_elapsed_timing()->set_end_client_time_usec(ToMicros(item.start_time + duration));
  if (item.time_since_session_start.has_value()) {
    timing->set_time_since_session_start_usec(ToMicros(*item.time_since_session_start));
  }
}

}  // namespace

}  // namespace tarnwick::logging
