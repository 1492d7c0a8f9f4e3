// The per-key state of a summarized metric between two exports: a quantile
// sketch and a variance accumulator of its values, and their count. Converted
// to and merged from StatisticsProto.
//
// Not thread-safe: it lives inside a metrics queue and is used under that
// queue's guard.
#ifndef TALLYHUB_METRICSRECORDER_STATISTICS_AGGREGATOR_H_
#define TALLYHUB_METRICSRECORDER_STATISTICS_AGGREGATOR_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "metricsrecorder/statistics.pb.h"
#include "tessarin/aggregation/public/default_ops.h"
#include "tessarin/aggregation/public/kll_quantile.h"
#include "tessarin/aggregation/public/variance.h"

namespace nimbra::games::metricsrecorder {

class StatisticsAggregator {
 public:
  using Sketch =
      tessarin::aggregation::KLLQuantile<int64_t, tessarin::aggregation::DefaultOps<int64_t>>;

  // The options of every aggregator made by an increment: inv_eps 1000,
  // inv_delta 100000, derived k (4096), packed encoding.
  static tessarin::aggregation::KLLQuantileOptions DefaultSketchOptions();

  // An aggregator with the default options (which always build a sketch).
  StatisticsAggregator();
  // An aggregator whose sketch has `options`; the sketch factory's status when
  // they do not build one.
  static absl::StatusOr<StatisticsAggregator> Create(
      const tessarin::aggregation::KLLQuantileOptions& options);

  StatisticsAggregator(StatisticsAggregator&&) = default;
  StatisticsAggregator& operator=(StatisticsAggregator&&) = default;

  // Adds `value` to the sketch and the accumulator and counts it, even when one
  // of them refuses it (the mismatch then fails ToProto).
  void Add(int64_t value);

  // Folds `summary` in. On failure (the sketch's or the accumulator's status)
  // nothing changes.
  absl::Status MergeFromStatisticsProto(const StatisticsProto& summary);

  // The summary with all four fields, or INTERNAL when the parts disagree.
  // Sorts the sketch's levels in place.
  absl::StatusOr<StatisticsProto> ToProto();

  int64_t num_values() const { return num_values_; }
  const Sketch& kll() const { return *kll_; }
  const tessarin::aggregation::Variance& variance() const { return *variance_; }

 private:
  explicit StatisticsAggregator(std::unique_ptr<Sketch> kll);

  std::unique_ptr<Sketch> kll_;
  std::unique_ptr<tessarin::aggregation::Variance> variance_;
  int64_t num_values_ = 0;
};

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_STATISTICS_AGGREGATOR_H_
