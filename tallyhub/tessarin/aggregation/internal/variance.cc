/*
 * Keeps a count, a running mean and the sum of squared deviations from that mean, and derives the
 * sample variance from them on request. Single values enter through Welford's update in Add. Whole
 * states, read from a proto or taken from another aggregator, go through Combine, which refuses a
 * state before it has changed any member. Serializing writes the same three numbers, so a written
 * state can be merged back later.
 */
#include "tessarin/aggregation/public/variance.h"

#include "tessarin/aggregation/proto/variance.pb.h"

namespace tessarin::aggregation {

void Variance::Reset() {
  count_ = 0;
  mean_ = 0;
  scaled_variance_ = 0;
}

bool Variance::MergeFromProto(const AggregatorStateProto& state) {
  if (state.encoding_version() != 1 || state.type() != VARIANCE) return false;
  if (state.num_values() < 0) return false;
  if (!state.HasExtension(variance_state)) return false;
  const VarianceStateProto& other = state.GetExtension(variance_state);
  return Combine(state.num_values(), other.mean(), other.scaled_variance());
}

// Leaves encoding_version unset; the field's default of 1 is what MergeFromProto accepts.
bool Variance::SerializeToProto(AggregatorStateProto* state) {
  if (state == nullptr) return false;
  state->Clear();
  state->set_type(VARIANCE);
  state->set_num_values(count_);
  VarianceStateProto* out = state->MutableExtension(variance_state);
  out->set_mean(mean_);
  out->set_scaled_variance(scaled_variance_);
  return true;
}

bool Variance::Add(const double& value) {
  ++count_;
  double delta = value - mean_;
  mean_ = delta / static_cast<double>(count_) + mean_;
  // Multiplies the distances from the new and the old mean: 4 added after 2 has delta 2 and mean
  // 3, so 1 * 2 = 2 is added.
  scaled_variance_ += (value - mean_) * delta;
  return true;
}

bool Variance::MergeFromAggregator(const Aggregator<double, double>& other) {
  const auto* variance = dynamic_cast<const Variance*>(&other);
  if (variance == nullptr) return false;
  return Combine(variance->count_, variance->mean_, variance->scaled_variance_);
}

bool Variance::Combine(int64_t other_count, double other_mean, double other_scaled_variance) {
  int64_t count = 0;
  // A count past the largest int64 cannot be kept; refuse it whole.
  if (__builtin_add_overflow(count_, other_count, &count)) return false;
  if (count == 0) return true;
  double na = static_cast<double>(count_);
  double nb = static_cast<double>(other_count);
  double n = static_cast<double>(count);
  // Must be taken before mean_ is overwritten below.
  double delta = other_mean - mean_;
  // The order of the operations is fixed so that every merge of the same
  // inputs gives the same bits.
  mean_ = (mean_ * na + other_mean * nb) / n;
  scaled_variance_ = ((delta * delta * na * nb) / n + other_scaled_variance) + scaled_variance_;
  count_ = count;
  return true;
}

AggregatorStatsProto Variance::GetStats() {
  AggregatorStatsProto stats;
  stats.set_num_values(count_);
  VarianceStatsProto* out = stats.MutableExtension(variance_stats);
  out->set_mean(mean_);
  out->set_variance(Result());
  return stats;
}

std::unique_ptr<AggregatorResultIterator<double>> Variance::NewResultIterator() {
  return std::make_unique<internal::EmptyResultIterator<double, int>>();
}

// The reference points at result_, which the next call of Result or GetStats overwrites.
const double& Variance::Result() {
  result_ = count_ >= 2 ? scaled_variance_ / static_cast<double>(count_ - 1) : 0.0;
  return result_;
}

}  // namespace tessarin::aggregation
