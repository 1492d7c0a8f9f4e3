/*
 * Keeps a quantile sketch, a variance accumulator and a count over the same values, and converts
 * them to and from one summary message. Adding a value updates all three. A merge prepares every
 * new part first and stores them only when none has failed. The conversion compares the count held
 * by each part with the tracked one, so parts that drifted apart give an error instead of a
 * summary.
 */
#include "metricsrecorder/statistics_aggregator.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "tessarin/aggregation/proto/variance.pb.h"

namespace nimbra::games::metricsrecorder {

using tessarin::aggregation::AggregatorStateProto;
using tessarin::aggregation::KLLQuantileOptions;

KLLQuantileOptions StatisticsAggregator::DefaultSketchOptions() {
  KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  // Zero leaves k to be derived, which comes to 4096 with these options.
  options.k = 0;
  options.use_formula = false;
  options.encoding = tessarin::aggregation::kPackedValues;
  return options;
}

// Takes a sketch that is already built, so nothing can fail here. Create goes through this
// constructor after checking the status.
StatisticsAggregator::StatisticsAggregator(std::unique_ptr<Sketch> kll)
    : kll_(std::move(kll)), variance_(std::make_unique<tessarin::aggregation::Variance>()) {}

StatisticsAggregator::StatisticsAggregator() {
  absl::StatusOr<std::unique_ptr<Sketch>> kll = Sketch::Create(DefaultSketchOptions());
  // A constructor can't return a status, so a failure ends the process. The options are fixed, so
  // no input can cause it.
  CHECK_OK(kll.status());
  kll_ = *std::move(kll);
  variance_ = std::make_unique<tessarin::aggregation::Variance>();
}

absl::StatusOr<StatisticsAggregator> StatisticsAggregator::Create(
    const KLLQuantileOptions& options) {
  absl::StatusOr<std::unique_ptr<Sketch>> kll = Sketch::Create(options);
  if (!kll.ok()) return kll.status();
  return StatisticsAggregator(*std::move(kll));
}

void StatisticsAggregator::Add(int64_t value) {
  kll_->Add(value);
  // The accumulator works in double, so values beyond 2^53 in magnitude may be rounded here, while
  // the sketch receives the exact integer.
  variance_->Add(static_cast<double>(value));
  ++num_values_;
}

absl::Status StatisticsAggregator::MergeFromStatisticsProto(const StatisticsProto& summary) {
  // Both parts merge into copies that are kept only when both succeed, so a
  // refused summary leaves the metric as it was.
  std::unique_ptr<Sketch> kll = kll_->Clone();
  if (absl::Status status = kll->MergeFromProtoWithStatus(summary.kll_sketch()); !status.ok()) {
    return status;
  }
  // The summary holds the moments as plain fields, and the accumulator merges only from its own
  // state message, so they are packed back into one of type VARIANCE.
  AggregatorStateProto variance_state;
  variance_state.set_type(tessarin::aggregation::VARIANCE);
  variance_state.set_num_values(summary.num_values());
  auto* moments = variance_state.MutableExtension(tessarin::aggregation::variance_state);
  moments->set_mean(summary.mean());
  moments->set_scaled_variance(summary.scaled_variance());
  tessarin::aggregation::Variance variance = *variance_;
  if (absl::Status status = variance.MergeFromProtoWithStatus(variance_state); !status.ok()) {
    return status;
  }
  int64_t num_values = 0;
  // The builtin reports overflow, where a plain signed addition would be undefined. It runs before
  // any member is assigned, so this refusal changes nothing either.
  if (__builtin_add_overflow(num_values_, summary.num_values(), &num_values)) {
    return absl::OutOfRangeError(absl::StrCat("Merging num_values = ", summary.num_values(),
                                              " into num_values = ", num_values_,
                                              " would overflow"));
  }
  // Nothing below can fail, so the three parts change together. The sketch brings its own count,
  // which is compared with the tracked one only in ToProto.
  kll_ = std::move(kll);
  *variance_ = variance;
  num_values_ = num_values;
  return absl::OkStatus();
}

absl::StatusOr<StatisticsProto> StatisticsAggregator::ToProto() {
  // Filled step by step in a local, so an error return never hands out a partly filled summary.
  StatisticsProto summary;
  summary.set_num_values(num_values_);

  AggregatorStateProto variance_state;
  if (!variance_->SerializeToProto(&variance_state)) {
    return absl::InternalError("Could not extract variance aggregator state");
  }
  if (variance_state.type() != tessarin::aggregation::VARIANCE) {
    return absl::InternalError(absl::StrCat("Variance aggregator state was invalid, type: ",
                                            static_cast<int>(variance_state.type())));
  }
  // The counts part when a component refused a value that Add still counted.
  if (variance_state.num_values() != num_values_) {
    return absl::InternalError(
        absl::StrCat("Variance aggregator state (num_values = ", variance_state.num_values(),
                     ") did not match tracked num_values = ", num_values_));
  }
  const auto& moments = variance_state.GetExtension(tessarin::aggregation::variance_state);
  summary.set_mean(moments.mean());
  summary.set_scaled_variance(moments.scaled_variance());

  // Points into the summary, so the sketch is serialized in place and the checks below read what
  // will be returned.
  AggregatorStateProto* sketch = summary.mutable_kll_sketch();
  if (!kll_->SerializeToProto(sketch)) {
    return absl::InternalError("Could not extract quantile aggregator state");
  }
  if (sketch->type() != tessarin::aggregation::KLL_QUANTILES) {
    return absl::InternalError(absl::StrCat("Quantile aggregator state was invalid, type: ",
                                            static_cast<int>(sketch->type())));
  }
  if (sketch->num_values() != num_values_) {
    return absl::InternalError(
        absl::StrCat("Quantile aggregator state (num_values = ", sketch->num_values(),
                     ") did not match tracked num_values = ", num_values_));
  }
  return summary;
}

}  // namespace nimbra::games::metricsrecorder
