// RecordManager: turns the items of a swapped-out queue into records of a
// batch, one record per call. Stateless; the batcher owns one.
#ifndef TALLYHUB_METRICSRECORDER_RECORD_MANAGER_H_
#define TALLYHUB_METRICSRECORDER_RECORD_MANAGER_H_

#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder.h"

namespace nimbra::games::metricsrecorder {

// A histogram of the queue as batching hands it over: its record's header
// (code, renumbered sequence number, time, details) and its buckets.
struct HistogramItem {
  InstantEvent header;
  Histogram histogram;
};

// A summary of the queue as batching hands it over: its record's header and
// the converted summary.
struct StatisticsItem {
  InstantEvent header;
  StatisticsProto statistics;
};

template <typename Batch>
class RecordManager {
 public:
  virtual ~RecordManager() = default;

  // A batch holding the session's information (and its invariants when not
  // empty). REQUIRES: session is not null.
  virtual Batch NewBatch(const Session* session) = 0;
  // Each appends exactly one record at the end of batch->records.
  virtual void AddInstantRecord(const InstantEvent& item, Batch* batch) = 0;
  // REQUIRES: item.steady_end >= item.steady_start.
  virtual void AddElapsedRecord(const ElapsedEvent& item, Batch* batch) = 0;
  virtual void AddHistogramRecord(const HistogramItem& item, Batch* batch) = 0;
  virtual void AddStatisticsRecord(const StatisticsItem& item, Batch* batch) = 0;
  // REQUIRES: item.steady_end >= item.steady_start.
  virtual void AddHighFrequencyRecord(const ElapsedEvent& item, Batch* batch) = 0;
  // Merges `state` into the batch's global state.
  virtual void SetGlobalState(const GlobalState& state, Batch* batch) = 0;
};

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_RECORD_MANAGER_H_
