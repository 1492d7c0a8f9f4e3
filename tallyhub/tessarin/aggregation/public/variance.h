// Count, mean and sum of squared deviations of a stream of doubles (Welford's
// method), merged pairwise (Chan's combination).
#ifndef TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_VARIANCE_H_
#define TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_VARIANCE_H_

#include <cstdint>
#include <memory>

#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "tessarin/aggregation/public/aggregator.h"

namespace tessarin::aggregation {

class Variance : public Aggregator<double, double> {
 public:
  Variance() = default;
  Variance(const Variance&) = default;
  Variance& operator=(const Variance&) = default;

  void Reset() override;
  // False, changing nothing, unless the state is a VARIANCE state of encoding
  // version 1 with a count of at least 0 and the variance_state extension, and
  // the combined count fits an int64.
  bool MergeFromProto(const AggregatorStateProto& state) override;
  // False only for a null pointer.
  bool SerializeToProto(AggregatorStateProto* state) override;
  int64_t MemoryUsage() override { return sizeof(*this); }
  bool Add(const double& value) override;
  // False when `other` is not a Variance or the combined count would overflow.
  bool MergeFromAggregator(const Aggregator<double, double>& other) override;
  AggregatorStatsProto GetStats() override;
  std::unique_ptr<AggregatorResultIterator<double>> NewResultIterator() override;
  // The sample variance: scaled_variance / (count - 1), or 0 below two values.
  const double& Result() override;

  int64_t count() const { return count_; }
  double mean() const { return mean_; }
  double scaled_variance() const { return scaled_variance_; }

 private:
  // False, changing nothing, when the combined count would overflow.
  bool Combine(int64_t other_count, double other_mean, double other_scaled_variance);

  int64_t count_ = 0;
  double mean_ = 0;
  double scaled_variance_ = 0;  // sum of squared deviations from the mean
  double result_ = 0;
};

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_VARIANCE_H_
