// Turns queued items into records of a TarnwickRecordBatch.
#ifndef TALLYHUB_LOGGING_TARNWICK_RECORD_MANAGER_H_
#define TALLYHUB_LOGGING_TARNWICK_RECORD_MANAGER_H_

#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"
#include "metricsrecorder/record_manager.h"

namespace tarnwick::logging {

using ::wireless_orvane_nimbra_tarnwick::TarnwickRecordBatch;

// Holds no data of its own: what it builds lives in the batch passed in. Each Add call appends one
// record, so the order of calls is the order of records in the batch.
class TarnwickRecordManager
    : public nimbra::games::metricsrecorder::RecordManager<TarnwickRecordBatch> {
 public:
  using Session = nimbra::games::metricsrecorder::Session;
  using InstantEvent = nimbra::games::metricsrecorder::InstantEvent;
  using ElapsedEvent = nimbra::games::metricsrecorder::ElapsedEvent;
  using HistogramItem = nimbra::games::metricsrecorder::HistogramItem;
  using StatisticsItem = nimbra::games::metricsrecorder::StatisticsItem;
  using GlobalState = nimbra::games::metricsrecorder::GlobalState;

  TarnwickRecordBatch NewBatch(const Session* session) override;
  void AddInstantRecord(const InstantEvent& item, TarnwickRecordBatch* batch) override;
  // The item's steady end must not lie before its steady start; a negative span is fatal.
  void AddElapsedRecord(const ElapsedEvent& item, TarnwickRecordBatch* batch) override;
  void AddHistogramRecord(const HistogramItem& item, TarnwickRecordBatch* batch) override;
  void AddStatisticsRecord(const StatisticsItem& item, TarnwickRecordBatch* batch) override;
  // Writes the count even when it is zero, so the field is present on every counter record.
  void AddHighFrequencyRecord(const ElapsedEvent& item, TarnwickRecordBatch* batch) override;
  // Merges into what the batch already holds, so a second call adds to the first instead of
  // replacing it.
  void SetGlobalState(const GlobalState& state, TarnwickRecordBatch* batch) override;
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_TARNWICK_RECORD_MANAGER_H_
