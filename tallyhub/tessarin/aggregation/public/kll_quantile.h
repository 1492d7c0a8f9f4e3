// KLL (Karnin, Lang and Liberty) quantile sketch over signed 64-bit integers: a
// bounded random sample of the values added, kept in levels of increasing
// weight, from which the distribution of all values can be estimated. Here a
// sketch is filled, merged and written out as AggregatorStateProto; nothing in
// the library queries its quantiles.
//
// Every operation that changes the sketch either succeeds or leaves it exactly
// as it was.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_QUANTILE_H_
#define TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_QUANTILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/random/bit_gen_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "tessarin/aggregation/public/aggregator.h"
#include "tessarin/aggregation/public/default_ops.h"
#include "tessarin/aggregation/public/kll_compactor_stack.h"

namespace tessarin::aggregation {

namespace internal {
struct DecodedKllState;
}  // namespace internal

// How the levels are written (see the state writer): any value other than
// 1, 2 and 3 means 0.
enum KLLEncoding : int32_t {
  kNonPackedValues = 0,
  kPackedValues = 1,
  kDiffEncodedPackedValues = 2,
  kRunLengthPreference = 3,
};

struct KLLQuantileOptions {
  int64_t inv_eps = 0;       // inverse of the target rank error
  int64_t inv_delta = 0;     // inverse of the target failure probability
  int32_t k = 0;             // explicit compactor size; 0 derives it from inv_eps
  bool use_formula = false;  // derive k by the fitted formula, not the coarse rule
  // The caller's generator, which must outlive the sketch; absent: the sketch
  // owns one seeded from the operating system.
  std::optional<absl::BitGenRef> random;
  int32_t encoding = kPackedValues;
};

// The compactor size that `options` ask for, or INVALID_ARGUMENT (INTERNAL for
// an overflow that validated inputs cannot reach).
absl::StatusOr<int32_t> CompactorSizeFromOptions(const KLLQuantileOptions& options);

// The options under which a sketch can take `state`: its k (as an explicit k)
// and inv_eps, inv_delta 100000, and the encoding its first compactor uses.
absl::StatusOr<KLLQuantileOptions> KllOptionsFromState(const AggregatorStateProto& state);

// "UNKNOWN", "DefaultOpsType::<name>", "CustomValueType::<name>" or
// "<unnamed custom value type N>".
std::string ValueTypeName(int value_type);

template <typename T, typename Ops>
class KLLQuantile;

template <>
class KLLQuantile<int64_t, DefaultOps<int64_t>> final
    : public WeightedAggregator<int64_t, int, EmptyResult> {
 public:
  static absl::StatusOr<std::unique_ptr<KLLQuantile>> Create(KLLQuantileOptions options);

  // A copy that shares this sketch's random source.
  std::unique_ptr<KLLQuantile> Clone() const;

  void Reset() override;
  bool MergeFromProto(const AggregatorStateProto& state) override;
  absl::Status MergeFromProtoWithStatus(const AggregatorStateProto& state) override;
  // Sorts the levels in place; changes nothing else.
  bool SerializeToProto(AggregatorStateProto* state) override;
  absl::Status SerializeToProtoWithStatus(AggregatorStateProto* state) override;
  int64_t MemoryUsage() override;
  bool Add(const int64_t& value) override;
  absl::Status AddWithStatus(int64_t value);
  bool MergeFromAggregator(const Aggregator<int64_t, EmptyResult>& other) override;
  absl::Status MergeFromAggregatorWithStatus(
      const Aggregator<int64_t, EmptyResult>& other) override;
  AggregatorStatsProto GetStats() override { return AggregatorStatsProto(); }
  std::unique_ptr<AggregatorResultIterator<int64_t>> NewResultIterator() override;
  const EmptyResult& Result() override { return SharedEmptyResult(); }
  bool AddWeighted(const int64_t& value, int weight) override;
  absl::Status AddWeightedWithStatus(int64_t value, int weight);

  int64_t num_values() const { return num_values_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  int32_t encoding() const { return encoding_; }
  uint32_t value_type() const { return value_type_; }
  const KLLCompactorStack& stack() const { return stack_; }

 private:
  KLLQuantile(KLLCompactorStack stack, int32_t encoding);
  KLLQuantile(const KLLQuantile&) = default;
  KLLQuantile& operator=(const KLLQuantile&) = default;
  KLLQuantile(KLLQuantile&&) = default;
  KLLQuantile& operator=(KLLQuantile&&) = default;

  // The merges after their checks: these change the sketch in place and may
  // leave it partly merged when they fail, so the merges run them on a copy
  // unless the stack says that they cannot fail.
  absl::Status MergeDecodedInPlace(int64_t other_num_values, int32_t other_encoding,
                                   const internal::DecodedKllState& decoded,
                                   const LevelSpans& levels);
  absl::Status MergeStackInPlace(const KLLQuantile& other);
  // Fails when a merge of `other_num_values` left no value in any level.
  absl::Status CheckValuesRemain(int64_t other_num_values) const;
  void Widen(int64_t min, int64_t max);
  void TakeRange(int64_t other_num_values, int64_t min, int64_t max);

  DefaultOps<int64_t> ops_;
  int64_t min_ = 0;  // meaningful only while num_values_ > 0
  int64_t max_ = 0;
  int64_t num_values_ = 0;
  uint32_t value_type_ = DefaultOpsType::INT64;
  int32_t encoding_;
  KLLCompactorStack stack_;
};

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_KLL_QUANTILE_H_
