/*
 * Implements the int64 KLL quantile sketch: it settles the compactor size k, feeds values to a
 * compactor stack, and writes and merges sketch states. The stack holds the values, while the
 * sketch keeps their count, minimum and maximum, which must stay in step with it. Adds check the
 * count first, then change the stack, and only then call TakeRange. Merges check what they can up
 * front and update count and range before the stack, so a merge that could still fail runs on a
 * copy, which replaces the sketch only on success. The bool methods log the errors that their
 * status counterparts return.
 */
#include "tessarin/aggregation/public/kll_quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "tessarin/aggregation/internal/kll_state.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"

namespace tessarin::aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

constexpr int32_t kMinK = 3;
constexpr int32_t kMaxK = 536870908;
constexpr int64_t kMaxInvEps = 200000000;
constexpr int64_t kMaxInvDelta = 2000000000;

// Range tests on inv_eps and inv_delta read them as unsigned, so that a
// negative value fails too.
bool InUnsignedRange(int64_t value, uint64_t low, uint64_t high) {
  uint64_t as_unsigned = static_cast<uint64_t>(value);
  return as_unsigned >= low && as_unsigned <= high;
}

// For inv_eps = 1000 the power is about 1180.9 and k rounds to 2954; for inv_eps = 1 the product
// 2.50 rounds to 3, just kMinK. The caller must have checked inv_eps against kMaxInvEps: at that
// limit the result is 792622660, which is refused as too large but still fits the int32_t cast.
absl::StatusOr<int32_t> CompactorSizeFromFormula(int64_t inv_eps) {
  double k = std::round(std::pow(static_cast<double>(inv_eps), 1.02406713) * 2.50181113);
  int32_t result = static_cast<int32_t>(k);
  if (result < kMinK || result > kMaxK) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Provided inv_eps (=", inv_eps,
        ") resulted in either too small or too large compactor size (expected at least ", kMinK,
        "and at most ", kMaxK, " but obtained ", result,
        "). Please increase or decrease the size of inv_eps."));
  }
  return result;
}

// Rounds inv_eps * sqrt(log2(inv_delta)) to a power of two, with the rounding done on the
// exponent. For inv_eps = 1000 and inv_delta = 100000 the product is about 4075, its log2 about
// 11.99, and k becomes 2^12 = 4096. An inv_delta of at least 2 keeps the inner log2 at 1 or more,
// so the square root is defined and the product is no smaller than inv_eps.
absl::StatusOr<int32_t> CoarseCompactorSize(int64_t inv_eps, int64_t inv_delta) {
  if (!InUnsignedRange(inv_delta, 2, kMaxInvDelta)) {
    return absl::InvalidArgumentError(absl::StrCat("Provided inv_delta:", inv_delta,
                                                   " but inv_delta needs to be >= ", 2,
                                                   " and <= ", kMaxInvDelta, "."));
  }
  long exponent = std::lround(std::log2(std::sqrt(std::log2(static_cast<double>(inv_delta))) *
                                        static_cast<double>(inv_eps)));
  // With inv_eps and inv_delta both at their upper limits the exponent is 30, so only an unchecked
  // inv_eps gets here.
  if (exponent >= 31) {
    return absl::InternalError(absl::StrCat(
        "Provided inv_eps (=", inv_eps, ") and inv_delta (=", inv_delta,
        ") would result in an overflow when computing the coarse k.).\nThis is a coding error as "
        "inv_eps and inv_delta should be validated before calling this function. Please report "
        "it to the maintainers of the aggregation library at tessarin-aggregation@nimbra.games."));
  }
  int64_t k = int64_t{1} << std::max(exponent, 0L);
  // Exponents 2 to 28 pass. 2^1 is below kMinK, and 2^29 is already four more than kMaxK.
  if (k < kMinK || k > kMaxK) {
    return absl::InvalidArgumentError(
        absl::StrCat("Provided inv_eps (=", inv_eps, ") and inv_delta (=", inv_delta,
                     ") resulted in too small or too large compactor size (expected at least ",
                     kMinK, " and at most ", kMaxK, " but obtained ", k,
                     "). Please increase or decrease the size of inv_eps and/or inv_delta."));
  }
  return static_cast<int32_t>(k);
}

absl::Status CountOverflowError() {
  return absl::OutOfRangeError(absl::StrCat(
      "Trying to add an item to a KLL instance whose number of added items already reached its "
      "maximum value: ",
      std::numeric_limits<int64_t>::max()));
}

// The new count after adding `added`, or OUT_OF_RANGE when it overflows.
absl::StatusOr<int64_t> CheckedCount(int64_t current, int64_t added) {
  int64_t sum = 0;
  if (__builtin_add_overflow(current, added, &sum)) return CountOverflowError();
  return sum;
}

absl::Status ValueTypeMismatch(absl::string_view other_kind, uint32_t own, int other) {
  return absl::InvalidArgumentError(
      absl::StrCat("ValueOps in this and the ", other_kind,
                   " aggregator must be compatible. Instead, this aggregator has value type ",
                   ValueTypeName(static_cast<int>(own)), ", while the ", other_kind,
                   " aggregator has value type ", ValueTypeName(other)));
}

}  // namespace

// A positive k wins, and inv_eps and inv_delta are then not looked at, so a sketch can carry an
// inv_eps of 0. Otherwise k is derived from inv_eps, and inv_delta matters only without
// use_formula. A negative k would be derived here like 0, which is why Create refuses it before
// calling.
absl::StatusOr<int32_t> CompactorSizeFromOptions(const KLLQuantileOptions& options) {
  if (options.k > 0) {
    if (options.k < kMinK || options.k > kMaxK) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Provided k:", options.k, " but k needs to be >= ", kMinK, " and <= ", kMaxK, "."));
    }
    return options.k;
  }
  if (!InUnsignedRange(options.inv_eps, 1, kMaxInvEps)) {
    return absl::InvalidArgumentError(absl::StrCat("Provided inv_eps:", options.inv_eps,
                                                   " but inv_eps needs to be >= ", 1,
                                                   " and <= ", kMaxInvEps, "."));
  }
  if (options.use_formula) return CompactorSizeFromFormula(options.inv_eps);
  return CoarseCompactorSize(options.inv_eps, options.inv_delta);
}

absl::StatusOr<std::unique_ptr<Sketch>> Sketch::Create(KLLQuantileOptions options) {
  if (options.k < 0) return absl::InvalidArgumentError("k must be >= 0");
  absl::StatusOr<int32_t> k = CompactorSizeFromOptions(options);
  if (!k.ok()) return k.status();
  KLLCompactorStack stack = options.random.has_value()
                                ? KLLCompactorStack(options.inv_eps, *k, *options.random)
                                : KLLCompactorStack(options.inv_eps, *k);
  std::unique_ptr<Sketch> sketch(new Sketch(std::move(stack), options.encoding));
  // Sets the count and the value type, which the constructor's initializer list leaves out.
  sketch->Reset();
  return sketch;
}

Sketch::KLLQuantile(KLLCompactorStack stack, int32_t encoding)
    : encoding_(encoding), stack_(std::move(stack)) {}

std::unique_ptr<Sketch> Sketch::Clone() const { return std::unique_ptr<Sketch>(new Sketch(*this)); }

// Leaves min_ and max_ as they are: they mean something only while num_values_ is above 0, and the
// next TakeRange overwrites them. The encoding is kept too, including one raised by an earlier
// merge.
void Sketch::Reset() {
  num_values_ = 0;
  value_type_ = DefaultOpsType::INT64;
  stack_.Reset();
}

int64_t Sketch::MemoryUsage() {
  int64_t bytes = static_cast<int64_t>(sizeof(*this)) + stack_.LevelMemoryUsage();
  if (stack_.sampler().has_value()) bytes += sizeof(KLLSampler);
  if (stack_.owns_generator()) bytes += sizeof(absl::BitGen);
  return bytes;
}

void Sketch::Widen(int64_t min, int64_t max) {
  min_ = std::min(min_, min);
  max_ = std::max(max_, max);
}

// Must run while num_values_ is still the old count, because a count of 0 is what marks min_ and
// max_ as not yet set. After a Reset, adding 7 has to make both 7 instead of widening the range
// left from before. The sum is not checked here, so callers rule out overflow first.
void Sketch::TakeRange(int64_t other_num_values, int64_t min, int64_t max) {
  if (num_values_ == 0) {
    min_ = min;
    max_ = max;
  } else {
    Widen(min, max);
  }
  num_values_ += other_num_values;
}

// The count is checked before the stack is touched, and count and range change only after the
// stack has taken the value. A failure at either step leaves num_values_, min_ and max_ as they
// were.
absl::Status Sketch::AddWithStatus(int64_t value) {
  absl::StatusOr<int64_t> count = CheckedCount(num_values_, 1);
  if (!count.ok()) return count.status();
  if (absl::Status status = stack_.Add(value); !status.ok()) return status;
  TakeRange(1, value, value);
  return absl::OkStatus();
}

namespace {

// The rare end of Add: a full count, or an add that broke the level limit.
// Out of line, so that the hot path keeps no logging frame.
[[gnu::noinline, gnu::cold]] bool RefusedAdd(Sketch& sketch, int64_t value) {
  // With a full count Add stopped before it reached the stack, so AddWithStatus can be called to
  // produce the error. In the other case the stack has already been given the value, and a second
  // call would offer it again; only the error is fetched.
  if (sketch.num_values() == std::numeric_limits<int64_t>::max()) {
    absl::Status status = sketch.AddWithStatus(value);
    LOG_IF(ERROR, !status.ok()) << status;
    return status.ok();
  }
  LOG(ERROR) << sketch.stack().LevelLimitError();
  return false;
}

}  // namespace

bool Sketch::Add(const int64_t& value) {
  // The hot path makes no status unless the add fails.
  if (num_values_ == std::numeric_limits<int64_t>::max() || !stack_.AddOne(value)) {
    return RefusedAdd(*this, value);
  }
  // The count has room for one more here, since the test above turned away a full one.
  TakeRange(1, value, value);
  return true;
}

// A weight of 0 or less is a successful no-op, even when the count is full. Otherwise the whole
// weight must fit into the count before any of it is added: a count of 3 and a weight of 6 give 9,
// while a weight that would pass the int64 maximum adds nothing.
absl::Status Sketch::AddWeightedWithStatus(int64_t value, int weight) {
  if (weight <= 0) return absl::OkStatus();
  absl::StatusOr<int64_t> count = CheckedCount(num_values_, weight);
  if (!count.ok()) return count.status();
  if (absl::Status status = stack_.AddWeighted(value, weight); !status.ok()) return status;
  TakeRange(weight, value, value);
  return absl::OkStatus();
}

bool Sketch::AddWeighted(const int64_t& value, int weight) {
  absl::Status status = AddWeightedWithStatus(value, weight);
  LOG_IF(ERROR, !status.ok()) << status;
  return status.ok();
}

// Clears `state` before writing. If a level cannot be written, the state is left partly filled, so
// callers must not use it after an error.
absl::Status Sketch::SerializeToProtoWithStatus(AggregatorStateProto* state) {
  if (state == nullptr) return absl::InvalidArgumentError("aggregator_state is nullptr");
  state->Clear();
  state->set_type(KLL_QUANTILES);
  state->set_num_values(num_values_);
  if (value_type_ != 0) state->set_value_type(static_cast<int32_t>(value_type_));
  KllQuantilesStateProto* kll = state->MutableExtension(kll_quantiles_state);
  kll->set_k(stack_.k());
  kll->set_inv_eps(stack_.inv_eps());
  // An empty sketch writes its k and inv_eps but no range, since min_ and max_ may be unset or
  // left from before a Reset.
  if (num_values_ == 0) return absl::OkStatus();

  internal::AppendByteForm(min_, kll->mutable_min());
  internal::AppendByteForm(max_, kll->mutable_max());
  // Reorders the sketch's own levels, which is one reason this method is not const.
  stack_.SortLevels();
  // Each level gets a compactor message, an empty one too, so that a compactor's place in the list
  // is its level's number.
  for (const std::vector<int64_t>& level : stack_.levels()) {
    if (absl::Status status =
            internal::WriteLevel(encoding_, level, stack_.k(), kll->add_compactors());
        !status.ok()) {
      return status;
    }
  }
  if (const std::optional<KLLSampler>& sampler = stack_.sampler()) {
    KllQuantilesStateProto::Sampler* out = kll->mutable_sampler();
    // After a flush the sampler's weight is 0 while sampled_item still holds the value it handed
    // on. Writing that item would count it twice, so only the capacity is written then.
    if (sampler->weight() != 0) {
      internal::AppendByteForm(sampler->sampled_item(), out->mutable_sampled_item());
      out->set_sampled_weight(sampler->weight());
    }
    out->set_log_capacity(sampler->log_capacity());
  }
  return absl::OkStatus();
}

bool Sketch::SerializeToProto(AggregatorStateProto* state) {
  absl::Status status = SerializeToProtoWithStatus(state);
  LOG_IF(ERROR, !status.ok()) << "Error serializing to proto: " << status;
  return status.ok();
}

absl::Status Sketch::MergeFromProtoWithStatus(const AggregatorStateProto& state) {
  // Everything that can refuse the state comes before the sketch changes.
  if (static_cast<int64_t>(state.value_type()) != static_cast<int64_t>(value_type_)) {
    return ValueTypeMismatch("serialized", value_type_, state.value_type());
  }
  internal::DecodedKllState decoded;
  if (absl::Status status = internal::DecodeKllState(state, &decoded); !status.ok()) {
    return status;
  }
  if (absl::StatusOr<int64_t> count = CheckedCount(num_values_, state.num_values()); !count.ok()) {
    return count.status();
  }
  absl::StatusOr<KLLQuantileOptions> options = KllOptionsFromState(state);
  if (!options.ok()) return options.status();
  // Such a state has passed the checks above, but only its encoding is taken over; its k and
  // inv_eps have no effect on this sketch.
  if (state.num_values() == 0) {
    encoding_ = std::max(encoding_, options->encoding);
    return absl::OkStatus();
  }
  const LevelSpans levels = decoded.Levels();
  // False means only that failure is not ruled out: the merge below may still succeed, at the
  // price of a copy. A state written by a sketch created with an explicit k and an inv_eps of 0
  // takes that way.
  const bool cannot_fail =
      decoded.inv_eps >= 1 && decoded.k >= 3 &&
      stack_.MergeCannotFail(levels.levels.size(), decoded.log_capacity,
                             static_cast<int64_t>(decoded.values.size()),
                             !levels.levels.empty() && levels.levels.back().size > 0);
  if (cannot_fail) return MergeDecodedInPlace(state.num_values(), options->encoding, decoded, levels);
  // A merge that may fail late runs on a copy, kept only whole, so that a
  // failure leaves this sketch as it was.
  Sketch merged(*this);
  if (absl::Status status =
          merged.MergeDecodedInPlace(state.num_values(), options->encoding, decoded, levels);
      !status.ok()) {
    return status;
  }
  *this = std::move(merged);
  return absl::OkStatus();
}

// Expects a decoded state with at least one value and a count already checked for overflow.
// Encoding, count and range change before the first step that can fail, so after an error this
// object is half merged and must be thrown away, unless the caller has ruled errors out.
absl::Status Sketch::MergeDecodedInPlace(int64_t other_num_values, int32_t other_encoding,
                                         const internal::DecodedKllState& decoded,
                                         const LevelSpans& levels) {
  encoding_ = std::max(encoding_, other_encoding);
  TakeRange(other_num_values, decoded.min, decoded.max);
  if (decoded.log_capacity > 0) {
    // Growing comes first so that there is a sampler to add to, with room for the state's pending
    // weight: a log_capacity of 3 asks for a capacity of 8. A sampled_weight of 0 then adds
    // nothing, as the loop in KLLSampler::AddWeighted does not run.
    stack_.GrowSamplerTo(int64_t{1} << decoded.log_capacity);
    if (absl::Status status = stack_.mutable_sampler()->AddWeighted(
            decoded.sampled_item, decoded.sampled_weight, stack_);
        !status.ok()) {
      return status;
    }
  }
  if (absl::Status status = stack_.MergeLevelSpans(decoded.inv_eps, decoded.k, levels); !status.ok()) {
    return status;
  }
  return CheckValuesRemain(other_num_values);
}

absl::Status Sketch::CheckValuesRemain(int64_t other_num_values) const {
  // Handing levels to a growing sampler compacts them whatever they hold, so
  // a state whose few values sit in levels the sampler takes over can lose
  // every one of them. The count would then stand for nothing, and the state
  // written next could not be read back.
  if (stack_.stored() > 0) return absl::OkStatus();
  // num_values_ already includes the merged count here, because both callers ran TakeRange first.
  return absl::InvalidArgumentError(absl::StrCat(
      "The merged values do not account for num_values: the merge left all compactors empty "
      "but num_values would be: ",
      num_values_, " (", other_num_values, " merged)."));
}

bool Sketch::MergeFromProto(const AggregatorStateProto& state) {
  absl::Status status = MergeFromProtoWithStatus(state);
  LOG_IF(ERROR, !status.ok()) << "Error merging from proto: " << status;
  return status.ok();
}

absl::Status Sketch::MergeFromAggregatorWithStatus(const Aggregator<int64_t, EmptyResult>& other) {
  // The pointer form of the cast yields null for another kind of aggregator, so a mismatch becomes
  // a status and not an exception.
  const auto* sketch = dynamic_cast<const Sketch*>(&other);
  if (sketch == nullptr) {
    return absl::InvalidArgumentError("The other aggregator is not a KLL quantile sketch.");
  }
  if (absl::StatusOr<int64_t> count = CheckedCount(num_values_, sketch->num_values_);
      !count.ok()) {
    return count.status();
  }
  if (sketch->value_type_ != value_type_) {
    return ValueTypeMismatch("other", value_type_, static_cast<int>(sketch->value_type_));
  }
  // An empty sketch's min_ and max_ may be left from before a Reset, so they must not reach
  // TakeRange.
  if (sketch->num_values_ == 0) {
    encoding_ = std::max(encoding_, sketch->encoding_);
    return absl::OkStatus();
  }
  // A sketch merged into itself takes the copy below, since in place it would read its levels
  // while changing them. With the copy, *sketch stays unchanged as the source, and a sketch of 3
  // values ends with a count of 6.
  if (sketch != this && stack_.MergeCannotFail(sketch->stack_)) {
    return MergeStackInPlace(*sketch);
  }
  // As with states: merged into a copy, kept only whole.
  Sketch merged(*this);
  if (absl::Status status = merged.MergeStackInPlace(*sketch); !status.ok()) return status;
  *this = std::move(merged);
  return absl::OkStatus();
}

// `other` must hold values and be a different object from this one. As in MergeDecodedInPlace, an
// error leaves this sketch half merged.
absl::Status Sketch::MergeStackInPlace(const Sketch& other) {
  encoding_ = std::max(encoding_, other.encoding_);
  TakeRange(other.num_values_, other.min_, other.max_);
  if (absl::Status status = stack_.MergeFrom(other.stack_); !status.ok()) return status;
  return CheckValuesRemain(other.num_values_);
}

bool Sketch::MergeFromAggregator(const Aggregator<int64_t, EmptyResult>& other) {
  absl::Status status = MergeFromAggregatorWithStatus(other);
  LOG_IF(ERROR, !status.ok()) << "Error merging from aggregator: " << status;
  return status.ok();
}

// The iterator has nothing to yield, whatever the sketch holds; the values leave through the
// serialized state.
std::unique_ptr<AggregatorResultIterator<int64_t>> Sketch::NewResultIterator() {
  return std::make_unique<internal::EmptyResultIterator<int64_t, int>>();
}

}  // namespace tessarin::aggregation
