// RecordBatcher: turns one stream's swapped-out queue into one
// TarnwickRecordBatch, renumbering its entries by the session's record
// indexes and applying the per-code rate limit.
#ifndef TALLYHUB_LOGGING_RECORD_BATCHER_H_
#define TALLYHUB_LOGGING_RECORD_BATCHER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "logging/recorder_options.h"
#include "logging/tarnwick_record_manager.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace tarnwick::logging {

// Keeps nothing between batches: two batches may be built at once on
// different queues.
class RecordBatcher {
 public:
  struct Result {
    TarnwickRecordBatch batch;
    // Event code -> records of that code dropped by the rate limit.
    absl::flat_hash_map<int64_t, int64_t> overflow_counts;
  };

  // The clocks must outlive the batcher.
  RecordBatcher(std::unique_ptr<TarnwickRecordManager> record_manager, RecorderOptions options,
                util::Clock* wall_clock, quendal::SteadyClock* steady_clock);

  // Consumes `queue`. Absent when the queue holds nothing to send. Every
  // entry takes the session's next record index, in sequence order; records
  // follow in the order instant, elapsed, counters, descriptor counters,
  // histograms, summaries. `global_state` travels when given and not empty.
  std::optional<Result> BuildBatch(std::unique_ptr<nimbra::games::metricsrecorder::MetricsQueue> queue,
                                   nimbra::games::metricsrecorder::Session& session,
                                   const nimbra::games::metricsrecorder::GlobalState* global_state) const;

 private:
  std::unique_ptr<TarnwickRecordManager> record_manager_;
  const RecorderOptions options_;
  util::Clock* const wall_clock_;
  quendal::SteadyClock* const steady_clock_;
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_RECORD_BATCHER_H_
