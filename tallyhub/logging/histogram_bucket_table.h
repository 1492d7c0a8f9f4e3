// The recorder's histogram buckets: one prototype histogram per event code
// that has buckets, and the queues that start from a copy of them.
#ifndef TALLYHUB_LOGGING_HISTOGRAM_BUCKET_TABLE_H_
#define TALLYHUB_LOGGING_HISTOGRAM_BUCKET_TABLE_H_

#include <memory>

#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"

namespace tarnwick::logging {

// The process-wide table of histogram prototypes by event code, built on first
// use (thread-safe) and never freed. Codes without an entry count nothing.
const nimbra::games::metricsrecorder::HistogramBucketTable& HistogramBucketTable();

// A new queue holding a copy of HistogramBucketTable(). Thread-safe.
std::unique_ptr<nimbra::games::metricsrecorder::MetricsQueue> NewMetricsQueue();

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_HISTOGRAM_BUCKET_TABLE_H_
