/*
 * Converts KLL sketch states between their serialized message and sorted or unsorted levels of
 * int64 values, and derives sketch options from a message. On the way out, WriteLevel turns one
 * level into one of the compactor forms. On the way in, DecodeKllState checks the header fields,
 * then decodes level after level into one shared buffer while a ValueBudget limits the total. The
 * order matters: min and max are read first, then widened by the decoded values and last by the
 * sampled item. ReadKllState copies the result into vectors of its own, whereas
 * DecodedKllState::Levels points into the buffer.
 */
#include "tessarin/aggregation/internal/kll_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "tessarin/aggregation/internal/kll_varint_run.h"
#include "tessarin/aggregation/proto/custom-value-type.pb.h"
#include "tessarin/aggregation/public/default_ops.h"
#include "tessarin/aggregation/public/kll_compactor_stack.h"
#include "tessarin/aggregation/public/kll_quantile.h"
#include "util/coding/coder.h"

namespace tessarin::aggregation {
namespace internal {
namespace {

using Compactor = KllQuantilesStateProto::Compactor;

constexpr int32_t kMinK = 3;
// Four times this is 2147483644, the highest multiple of 4 that an int32 holds, so RunLimit stays
// within 32 bits however large k is.
constexpr int32_t kMaxRunLimitK = 536870911;
// The largest decode buffer reserved by a loose bound (see DecodeKllState).
constexpr size_t kLooseReserveBytes = 64 * 1024;

// ---- Writing ----

void AppendVarint32(uint32_t value, std::string* out) {
  // The buffer has room for the longest varint; the encoder's return value tells how many of its
  // bytes are appended.
  char buffer[util::kMaxVarint32Bytes];
  out->append(buffer, util::EncodeVarint32(buffer, value));
}

void AppendVarint64(uint64_t value, std::string* out) {
  char buffer[util::kMaxVarint64Bytes];
  out->append(buffer, util::EncodeVarint64(buffer, value));
}

// The byte forms follow each other without separators. DecodeVarints reads them back as varints,
// which mark their own ends.
std::string PackedBytes(const std::vector<int64_t>& sorted) {
  std::string bytes;
  for (int64_t value : sorted) AppendByteForm(value, &bytes);
  return bytes;
}

// Differences are taken in uint64, where wrapping is defined, so a level may span all of int64.
// The first one is from 0 and is thus the value itself: {-2, 3, 3} gives 2^64 - 2, 5 and 0.
// AddUpDifferences wraps back the same way.
std::string DiffEncodedBytes(const std::vector<int64_t>& sorted) {
  std::string bytes;
  uint64_t previous = 0;
  for (int64_t value : sorted) {
    AppendVarint64(static_cast<uint64_t>(value) - previous, &bytes);
    previous = static_cast<uint64_t>(value);
  }
  return bytes;
}

// Maps small changes of either sign to small numbers, which take few varint bytes: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift spreads the sign bit, giving all ones for a negative value
// and zero otherwise.
uint32_t ZigZag32(int32_t value) {
  return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}

// Undoes ZigZag32: 3 has the low bit set, so 1 ^ -1 gives -2. The result is 64 bits wide so that
// adding it to a run length cannot overflow before DecodeRunLength checks the sum.
int64_t UnZigZag32(uint32_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

// ---- Reading ----

absl::Status CompactorError(absl::string_view field) {
  return absl::InvalidArgumentError(absl::StrCat("Error while parsing ", field, " in compactors."));
}

// Turns differences into running sums in place; false when a sum falls below
// the one before (signed), which no sorted level gives.
bool AddUpDifferences(int64_t* values, size_t count) {
  uint64_t previous = 0;
  bool ascending = true;
  for (size_t i = 0; i < count; ++i) {
    // The sum is unsigned because a difference may stand for a step across zero, such as from -2
    // to 3, where the addition wraps.
    const uint64_t value = static_cast<uint64_t>(values[i]) + previous;
    // The first value is exempt: the 0 before it is a starting point and not a value, and a level
    // may well begin below zero.
    ascending &= i == 0 || static_cast<int64_t>(value) >= static_cast<int64_t>(previous);
    values[i] = static_cast<int64_t>(value);
    previous = value;
  }
  return ascending;
}

// Whether values[0, count) ascend. Every pair is compared, without a branch
// on each: most levels do ascend, so an early way out would rarely be taken.
bool Ascending(const int64_t* values, size_t count) {
  // Runs of zero or one value count as ascending, since the loop then compares nothing.
  bool ascending = true;
  for (size_t i = 1; i < count; ++i) ascending &= values[i - 1] <= values[i];
  return ascending;
}

// Reads consecutive varints up to the end of `bytes`, as values or (with
// `running_sums`) as differences from the previous value; `sorted` tells
// whether the values ascend (as running sums always do). `at_most` bounds
// their number (see ValuesAtMost).
absl::Status DecodeVarints(absl::string_view bytes, size_t at_most, bool running_sums,
                           absl::string_view field, ValueBudget* budget, DecodedValues* out,
                           bool* sorted) {
  *sorted = true;
  // The varints are counted only when the bound exceeds the budget or the
  // room reserved (with the run decoder's slack).
  const size_t level_start = out->size();
  // The caller's bound may be just the byte count, which is loose when varints take several bytes.
  // Taking it as it stands saves a pass over the bytes.
  if (!budget->Has(static_cast<int64_t>(at_most)) ||
      level_start + at_most + kVarintRunSlack > out->capacity()) {
    at_most = CountVarintEnds(bytes);
  }
  if (budget->Has(static_cast<int64_t>(at_most))) {
    // No value can run out of the budget, so any failure is this field's
    // error and the whole run decodes at once.
    out->resize(level_start + at_most + kVarintRunSlack);
    // Taken after the resize, which may move the buffer. The second resize only shrinks it, so the
    // pointer still holds for the summing below.
    int64_t* values = out->data() + level_start;
    size_t count = 0;
    bool ascending = false;
    // The decoder may write past the last value, hence the slack in the size; the next resize cuts
    // the level back to what was decoded.
    if (!DecodeVarintRun(bytes, values, &count, &ascending)) return CompactorError(field);
    out->resize(level_start + count);
    // A negative difference shows up as a sum that falls, so adding up doubles as the check that
    // the level is sorted.
    if (running_sums && !AddUpDifferences(values, count)) return CompactorError(field);
    *sorted = running_sums || ascending;
    // Charges the values really decoded, not the bound, so that later levels can use the rest of
    // the budget.
    return budget->Take(static_cast<int64_t>(count));
  }
  // Value by value, so that the first value past the budget or the first bad
  // varint, whichever comes first, decides the error.
  const char* pos = bytes.data();
  const char* end = bytes.data() + bytes.size();
  uint64_t previous = 0;
  while (pos < end) {
    uint64_t value = 0;
    pos = util::ParseVarint64Bounded(pos, end, &value);
    if (pos == nullptr) return CompactorError(field);
    if (running_sums) {
      value += previous;
      // The size test makes sure that back() belongs to this level. Without it the first value
      // would be compared with the end of the level before, and levels need not ascend from one to
      // the next.
      if (out->size() > level_start && static_cast<int64_t>(value) < out->back()) {
        return CompactorError(field);
      }
      previous = value;
    }
    // Charged before the value is stored, so the buffer does not grow past the budget.
    if (absl::Status status = budget->Take(1); !status.ok()) return status;
    out->push_back(static_cast<int64_t>(value));
  }
  *sorted = running_sums || Ascending(out->data() + level_start, out->size() - level_start);
  return absl::OkStatus();
}

// Appends a compactor's values to `out`; `sorted` tells whether they ascend
// (the difference and run-length forms do by construction).
absl::Status DecodeCompactor(const Compactor& compactor, size_t at_most, int64_t run_limit,
                             ValueBudget* budget, DecodedValues* out, bool* sorted) {
  *sorted = true;
  switch (compactor.compactor_values_case()) {
    case Compactor::kPackedValues:
      return DecodeVarints(compactor.packed_values(), at_most, false, "packed_values", budget,
                           out, sorted);
    case Compactor::kDiffEncodedPackedValues:
      return DecodeVarints(compactor.diff_encoded_packed_values(), at_most, true,
                           "diff_encoded_packed_values", budget, out, sorted);
    case Compactor::kDiffEncodedPackedValuesWithRlePreference:
      // Same bytes as the plain difference form, and the same message.
      return DecodeVarints(compactor.diff_encoded_packed_values_with_rle_preference(), at_most,
                           true, "diff_encoded_packed_values", budget, out, sorted);
    // Here every value is a string of its own, which must be one byte form from start to end. The
    // checks run value by value, so the first bad string or the first value past the budget
    // decides the error.
    case Compactor::kOtherValues: {
      const size_t level_start = out->size();
      for (const std::string& bytes : compactor.other_values().values()) {
        int64_t value = 0;
        if (!ParseExactByteForm(bytes, &value)) return CompactorError("other_values");
        if (absl::Status status = budget->Take(1); !status.ok()) return status;
        out->push_back(value);
      }
      *sorted = Ascending(out->data() + level_start, out->size() - level_start);
      return absl::OkStatus();
    }
    case Compactor::kDeltaRunLengthEncodedValues:
      // `sorted` keeps the true set above, because DecodeRunLength rejects any value below the one
      // before it.
      return DecodeRunLength(compactor.delta_run_length_encoded_values(), run_limit, budget, out);
    case Compactor::COMPACTOR_VALUES_NOT_SET:
      break;
  }
  // Reached when no form is set at all. That differs from a form that is set but has no bytes,
  // which decodes as an empty level.
  return absl::InvalidArgumentError("Unsupported compactor encountered.");
}

// A log capacity of 0 stands for a sampler not in use and allows no weight. Otherwise the weight
// may go up to and including 2^log_capacity: 3 allows 0 to 8.
absl::Status ValidateSampler(int32_t log_capacity, int64_t weight) {
  if (log_capacity == 0) {
    if (weight != 0) {
      return absl::InvalidArgumentError(
          "Sampler is not initialized but sampled_weight is not zero.");
    }
    return absl::OkStatus();
  }
  // Must come before the shift below: 62 is the largest exponent whose power of two fits an int64,
  // and a negative shift is undefined.
  if (log_capacity < 0 || log_capacity > 62) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid sampler log capacity. Must be in [0, 62] but was ", log_capacity));
  }
  int64_t capacity = int64_t{1} << log_capacity;
  if (weight < 0 || weight > capacity) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid sampler weight. Must be in [0, ", capacity, "] but was ", weight));
  }
  return absl::OkStatus();
}

void Widen(int64_t value, KllStateScalars* contents) {
  contents->min = std::min(contents->min, value);
  contents->max = std::max(contents->max, value);
}

// Needs min and max already read by ReadRange, since the sampled item widens them; in the other
// order ReadRange would overwrite the widening.
absl::Status ReadSampler(const KllQuantilesStateProto& kll, KllStateScalars* contents) {
  const KllQuantilesStateProto::Sampler& sampler = kll.sampler();  // absent: all defaults
  if (sampler.has_sampled_item()) {
    if (!ParseExactByteForm(sampler.sampled_item(), &contents->sampled_item)) {
      return absl::InvalidArgumentError("Error while parsing sampled item.");
    }
    // The sampled item is in no compactor, so the levels' own widening does not cover it.
    Widen(contents->sampled_item, contents);
  } else if (sampler.has_sampled_weight() && sampler.sampled_weight() != 0) {
    // An explicit weight of 0 without an item passes, as does an absent sampler. A weight with no
    // item would count for a value nobody knows.
    return absl::InvalidArgumentError("Sampler has no sampled item but sampled_weight is set.");
  }
  contents->sampled_weight = sampler.sampled_weight();
  contents->log_capacity = sampler.log_capacity();
  return ValidateSampler(contents->log_capacity, contents->sampled_weight);
}

// Both ends are required, with no default. What is read here is a starting point that
// DecodeKllState widens where the values lie outside it.
absl::Status ReadRange(const KllQuantilesStateProto& kll, KllStateScalars* contents) {
  if (!kll.has_min()) return absl::InvalidArgumentError("No min found in non-empty proto.");
  if (!kll.has_max()) return absl::InvalidArgumentError("No max in non-empty proto.");
  if (!ParseExactByteForm(kll.min(), &contents->min)) {
    return absl::InvalidArgumentError("Error while parsing min.");
  }
  if (!ParseExactByteForm(kll.max(), &contents->max)) {
    return absl::InvalidArgumentError("Error while parsing max.");
  }
  return absl::OkStatus();
}

}  // namespace

// Picks the message by which limit applied: the fixed maximum when num_values lies above it,
// otherwise num_values itself.
absl::Status ValueBudget::Exceeded() const {
  if (num_values_ > kMaxStateValues) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Compactors in the provided proto hold more than ", kMaxStateValues, " values."));
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "Compactors in the provided proto hold more values than num_values: ", num_values_, "."));
}

void AppendByteForm(int64_t value, std::string* out) {
  DefaultOps<int64_t>().AppendToString(value, out);
}

// The longest run accepted at this k, used by writer and reader alike: k = 200 gives 800. Capping
// k first keeps the product within the bound noted at kMaxRunLimitK.
int64_t RunLimit(int32_t k) { return 4 * int64_t{std::min(k, kMaxRunLimitK)}; }

// Run lengths pay off when neighbours are mostly equal. {5, 5, 7, 7, 7} has 3 equal neighbours
// against 5 / 2 = 2 and qualifies; {5, 5, 5, 7} has 2 against 2 and does not.
bool QualifiesForRunLength(const std::vector<int64_t>& sorted, int64_t run_limit) {
  size_t n = sorted.size();
  if (n < 2) return false;
  // The same range limit as in EncodeRunLength, so a level that passes here cannot fail there. The
  // subtraction is unsigned because the signed one could overflow.
  if (static_cast<uint64_t>(sorted.back()) - static_cast<uint64_t>(sorted.front()) >=
      (uint64_t{1} << 62)) {
    return false;
  }
  size_t equal_neighbours = 0;
  int64_t run = 1;
  int64_t longest_run = 1;
  for (size_t i = 1; i < n; ++i) {
    bool equal = sorted[i] == sorted[i - 1];
    equal_neighbours += equal;
    run = equal ? run + 1 : 1;
    longest_run = std::max(longest_run, run);
  }
  // The run limit is part of the test because DecodeRunLength rejects longer runs; such a level
  // has to be written in another form.
  return equal_neighbours > n / 2 && longest_run <= run_limit;
}

// Each run becomes a code whose low two bits are a tag: 0 for a delta followed by a length change,
// 1 for a delta of 1 with the change in the code, 2 for an unchanged length. {5, 5, 5, 7, 7, 8}
// gives 5, then 0 and 2 (two more 5s, length up by 1), 10 (delta 2, same length) and 5 (delta 1,
// length down by 1).
absl::Status EncodeRunLength(const std::vector<int64_t>& sorted, std::string* out) {
  if (sorted.empty()) return absl::OkStatus();
  // A delta is multiplied by 4 to make room for the tag, so one of 2^62 or more would lose its top
  // bits.
  if (static_cast<uint64_t>(sorted.back()) - static_cast<uint64_t>(sorted.front()) >=
      (uint64_t{1} << 62)) {
    return absl::InvalidArgumentError("too-large range is unsupported");
  }
  AppendVarint64(static_cast<uint64_t>(sorted.front()), out);
  // x0 counts as the first run, of length 1.
  uint64_t previous_value = static_cast<uint64_t>(sorted.front());
  int64_t previous_length = 1;
  // Starts behind the first value, already written, so its repeats form a run of their own with
  // delta 0.
  for (size_t i = 1; i < sorted.size();) {
    size_t run_end = i;
    while (run_end < sorted.size() && sorted[run_end] == sorted[i]) ++run_end;
    int64_t length = static_cast<int64_t>(run_end - i);
    uint64_t delta = static_cast<uint64_t>(sorted[i]) - previous_value;
    int32_t length_change = static_cast<int32_t>(length - previous_length);
    // Tested before the delta of 1, so a step of 1 with an unchanged length takes tag 2.
    if (length_change == 0) {
      AppendVarint64(delta * 4 + 2, out);
    } else if (delta == 1) {
      AppendVarint32(ZigZag32(length_change) * 4 + 1, out);
    } else {
      AppendVarint64(delta * 4, out);
      AppendVarint32(ZigZag32(length_change), out);
    }
    previous_value = static_cast<uint64_t>(sorted[i]);
    previous_length = length;
    i = run_end;
  }
  return absl::OkStatus();
}

// Reverses EncodeRunLength, keeping the last value and run length as the base for the next code.
// On failure the values decoded so far stay in `out`.
absl::Status DecodeRunLength(absl::string_view bytes, int64_t run_limit, ValueBudget* budget,
                             DecodedValues* out) {
  if (bytes.empty()) return absl::OkStatus();
  const char* start = bytes.data();
  const char* end = start + bytes.size();
  uint64_t first = 0;
  const char* pos = util::ParseVarint64Bounded(start, end, &first);
  if (pos == nullptr) return absl::InvalidArgumentError("invalid varint64");
  if (absl::Status status = budget->Take(1); !status.ok()) return status;
  out->push_back(static_cast<int64_t>(first));
  uint64_t previous_value = first;
  int64_t previous_length = 1;
  while (pos < end) {
    // Remembers where the code starts, since `pos` has moved on by the time an error message needs
    // it.
    int64_t position = pos - start;
    uint64_t code = 0;
    pos = util::ParseVarint64Bounded(pos, end, &code);
    if (pos == nullptr) return absl::InvalidArgumentError("invalid varint64");
    uint64_t tag = code & 3;
    uint64_t payload = code >> 2;
    int64_t length = previous_length;
    uint64_t value = previous_value;
    switch (tag) {
      case 0: {
        uint32_t change = 0;
        pos = util::ParseVarint32Bounded(pos, end, &change);
        if (pos == nullptr) return absl::InvalidArgumentError("invalid varint32");
        length = previous_length + UnZigZag32(change);
        value = previous_value + payload;
        break;
      }
      case 1:
        // The change is a 32-bit number; the cast below would silently drop higher bits.
        if (payload >= (uint64_t{1} << 32)) {
          // The tag is annotated onto the message the way a status builder joins it.
          return absl::InvalidArgumentError(absl::StrFormat(
              "value %d is out of bounds (position=%d);  tag=%d", payload, position, tag));
        }
        length = previous_length + UnZigZag32(static_cast<uint32_t>(payload));
        value = previous_value + 1;
        break;
      case 2:
        value = previous_value + payload;
        break;
      default:
        return absl::InvalidArgumentError(
            absl::StrFormat("unrecognized code unit with tag=%d at position %d", tag, position));
    }
    // A change can bring the length to zero or below, for instance -1 after a run of 1. Checking
    // here also keeps the cast to size_t below from turning a negative length into a huge one.
    if (length < 1 || length > run_limit) {
      return absl::InvalidArgumentError(
          absl::StrFormat("invalid length=%d at position=%d", length, position));
    }
    // Unsigned addition wraps past INT64_MAX to a negative value, which this signed comparison
    // catches. Equal values pass, as a delta of 0 is how repeats of the first value are written.
    if (static_cast<int64_t>(value) < out->back()) {
      return absl::InvalidArgumentError(
          absl::StrFormat("elements not sorted starting from position=%d", position));
    }
    // Charged for the whole run before the insert, so a few bytes that claim a long run fail
    // before the buffer grows.
    if (absl::Status status = budget->Take(length); !status.ok()) return status;
    out->insert(out->end(), static_cast<size_t>(length), static_cast<int64_t>(value));
    previous_value = value;
    previous_length = length;
  }
  return absl::OkStatus();
}

// `k` must be the one stored in the same state, because the reader derives its run limit from the
// stored k.
absl::Status WriteLevel(int32_t encoding, const std::vector<int64_t>& sorted, int32_t k,
                        Compactor* out) {
  switch (encoding) {
    case kPackedValues:
      out->set_packed_values(PackedBytes(sorted));
      return absl::OkStatus();
    case kDiffEncodedPackedValues:
      out->set_diff_encoded_packed_values(DiffEncodedBytes(sorted));
      return absl::OkStatus();
    case kRunLengthPreference:
      // Decided level by level, so one state may mix both forms. The fallback has the bytes of the
      // plain difference form but a field of its own, which lets KllOptionsFromState recognise the
      // preference.
      if (QualifiesForRunLength(sorted, RunLimit(k))) {
        return EncodeRunLength(sorted, out->mutable_delta_run_length_encoded_values());
      }
      out->set_diff_encoded_packed_values_with_rle_preference(DiffEncodedBytes(sorted));
      return absl::OkStatus();
    default: {
      // Creating the message before the loop sets the form even for an empty level, which the
      // reader would otherwise reject as unset.
      Compactor::NonPackableValues* values = out->mutable_other_values();
      for (int64_t value : sorted) AppendByteForm(value, values->add_values());
      return absl::OkStatus();
    }
  }
}

// An upper bound on the values a compactor decodes into, for reserving (runs
// aside, which may grow the buffer): for the varint forms their number with
// `count`, else their bytes.
size_t ValuesAtMost(const Compactor& compactor, bool count) {
  auto varints = [count](const std::string& bytes) {
    // A varint takes at least one byte, so the byte count is a bound that costs no pass over the
    // data.
    return count ? CountVarintEnds(bytes) : bytes.size();
  };
  switch (compactor.compactor_values_case()) {
    case Compactor::kPackedValues:
      return varints(compactor.packed_values());
    case Compactor::kDiffEncodedPackedValues:
      return varints(compactor.diff_encoded_packed_values());
    case Compactor::kDiffEncodedPackedValuesWithRlePreference:
      return varints(compactor.diff_encoded_packed_values_with_rle_preference());
    case Compactor::kOtherValues:
      return static_cast<size_t>(compactor.other_values().values_size());
    case Compactor::kDeltaRunLengthEncodedValues:
      // Not a true bound, as one code can stand for many values; DecodeRunLength inserts and lets
      // the buffer grow.
      return compactor.delta_run_length_encoded_values().size();
    case Compactor::COMPACTOR_VALUES_NOT_SET:
      break;
  }
  return 0;
}

// Expects a fresh `out`, since values and level ends are appended. After an error it may be partly
// filled.
absl::Status DecodeKllState(const AggregatorStateProto& state, DecodedKllState* out) {
  if (state.type() != KLL_QUANTILES || !state.HasExtension(kll_quantiles_state)) {
    return absl::InvalidArgumentError("No kll quantiles state in proto.");
  }
  const int64_t num_values = state.num_values();
  // An empty state succeeds before the precision, k, range and compactors are looked at, and
  // leaves `out` as it was.
  if (num_values == 0) return absl::OkStatus();
  if (num_values < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid num_values found in proto. Expected num_values to be non-negative but found: ",
        num_values));
  }
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);
  out->inv_eps = kll.inv_eps();
  out->k = kll.k();
  if (out->inv_eps < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid approximation precision (epsilon) found in proto. inv_eps found in proto: ",
        out->inv_eps, " but inv_eps needs to be >= ", 1, "."));
  }
  if (out->k < kMinK) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid max compactor size (k) found in proto. k found in proto: ", out->k,
        " but k needs to be >= ", kMinK, "."));
  }
  if (absl::Status status = ReadRange(kll, out); !status.ok()) return status;
  // Also guards the fixed-size array below, which is indexed by level.
  if (kll.compactors_size() > KLLCompactorStack::kMaxLevels) {
    return absl::InvalidArgumentError(
        absl::StrCat("Expected at most ", KLLCompactorStack::kMaxLevels,
                     " compactor levels in proto but found ", kll.compactors_size()));
  }
  // Reserved once for the most values the compactors can hold: reserved but
  // untouched memory costs nothing as long as it stays within the heap. A
  // larger bound is narrowed by counting the varints, since the allocator
  // maps a large block afresh each time and every page of it is then
  // faulted in anew.
  std::array<size_t, KLLCompactorStack::kMaxLevels> values_at_most;
  size_t at_most = 0;
  for (int i = 0; i < kll.compactors_size(); ++i) {
    values_at_most[i] = ValuesAtMost(kll.compactors(i), false);
    at_most += values_at_most[i];
  }
  // The limit is 8192 values of 8 bytes. The counted bounds replace the loose ones for the levels
  // too, so DecodeVarints gets the tighter numbers.
  if (at_most * sizeof(int64_t) > kLooseReserveBytes) {
    at_most = 0;
    for (int i = 0; i < kll.compactors_size(); ++i) {
      values_at_most[i] = ValuesAtMost(kll.compactors(i), true);
      at_most += values_at_most[i];
    }
  }
  // The slack lets the last level's run decoder write past its values.
  out->values.reserve(std::min<size_t>(at_most, static_cast<size_t>(std::min(
                                                    num_values, kMaxStateValues))) +
                      kVarintRunSlack);
  const int64_t run_limit = RunLimit(out->k);
  // One budget serves all levels, so their sum is held to the limit rather than each level alone.
  ValueBudget budget(num_values);
  for (int i = 0; i < kll.compactors_size(); ++i) {
    const Compactor& compactor = kll.compactors(i);
    const size_t start = out->values.size();
    bool sorted = true;
    if (absl::Status status = DecodeCompactor(compactor, values_at_most[i], run_limit, &budget,
                                              &out->values, &sorted);
        !status.ok()) {
      return status;
    }
    // Fetched after decoding, because a growing buffer may have moved; `start` is an index for the
    // same reason.
    const int64_t* begin = out->values.data() + start;
    const int64_t* end = out->values.data() + out->values.size();
    if (begin != end) {
      // A sorted level has its extremes at its two ends; an unsorted one has to be searched in
      // full.
      if (sorted) {
        Widen(*begin, out);
        Widen(*(end - 1), out);
      } else {
        for (const int64_t* value = begin; value != end; ++value) Widen(*value, out);
      }
    }
    // Ends are positions in the shared buffer: levels of 3, 0 and 2 values give 3, 3, 5. Empty
    // levels are recorded as well, so an index here remains the compactor's index.
    out->level_ends.push_back(out->values.size());
    out->level_sorted.push_back(sorted);
  }
  if (out->values.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "All compactors in the provided proto are empty but num_values was: ", num_values,
        ". Expected num_values to be 0."));
  }
  return ReadSampler(kll, out);
}

// The spans point into `values` and hold only while this object lives and that buffer is not
// changed. Each level starts where the one before ended.
LevelSpans DecodedKllState::Levels() const {
  LevelSpans spans;
  size_t start = 0;
  for (size_t i = 0; i < level_ends.size(); ++i) {
    spans.levels.push_back({values.data() + start, level_ends[i] - start, level_sorted[i]});
    start = level_ends[i];
  }
  return spans;
}

absl::StatusOr<KllStateContents> ReadKllState(const AggregatorStateProto& state) {
  DecodedKllState decoded;
  if (absl::Status status = DecodeKllState(state, &decoded); !status.ok()) return status;
  KllStateContents contents;
  // Copies the scalar part shared by both types; the levels follow separately because their
  // storage differs.
  static_cast<KllStateScalars&>(contents) = decoded;
  for (const LevelSpans::Level& level : decoded.Levels().levels) {
    // Copied, since `decoded` and its buffer end with this function. Whether a level was sorted is
    // not carried over.
    contents.levels.emplace_back(level.values, level.values + level.size);
  }
  return contents;
}

}  // namespace internal

std::string ValueTypeName(int value_type) {
  if (value_type == 0) return "UNKNOWN";
  if (value_type >= 1 && value_type <= 12) {
    return absl::StrCat("DefaultOpsType::",
                        DefaultOpsType::Id_Name(static_cast<DefaultOpsType::Id>(value_type)));
  }
  // Numbers outside 0 to 12 are looked up among the custom types, and one unknown there is still
  // shown by its number.
  if (CustomValueType::Id_IsValid(value_type)) {
    return absl::StrCat("CustomValueType::",
                        CustomValueType::Id_Name(static_cast<CustomValueType::Id>(value_type)));
  }
  return absl::StrCat("<unnamed custom value type ", value_type, ">");
}

absl::StatusOr<KLLQuantileOptions> KllOptionsFromState(const AggregatorStateProto& state) {
  if (state.type() != KLL_QUANTILES) {
    // A type number without a name leaves the name in the message empty.
    std::string name =
        AggregatorType_IsValid(state.type()) ? AggregatorType_Name(state.type()) : std::string();
    return absl::InvalidArgumentError(
        absl::StrCat("Aggregator is of type ", name, "; expected KLL_QUANTILES"));
  }
  if (!state.HasExtension(kll_quantiles_state)) {
    return absl::InvalidArgumentError("AggregatorStateProto missing kll_quantiles_state extension");
  }
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);
  KLLQuantileOptions options;
  // Copied without the range checks of DecodeKllState. Of the options set here, inv_delta and
  // use_formula are constants and do not come from the state.
  options.inv_eps = kll.inv_eps();
  options.k = kll.k();
  options.inv_delta = 100000;
  options.use_formula = false;
  options.encoding = kPackedValues;
  // The first compactor decides for the whole state. Both forms that WriteLevel may choose under
  // the run-length preference lead back to it; no compactors, packed values or other values leave
  // kPackedValues.
  if (kll.compactors_size() > 0) {
    switch (kll.compactors(0).compactor_values_case()) {
      case internal::Compactor::kDiffEncodedPackedValues:
        options.encoding = kDiffEncodedPackedValues;
        break;
      case internal::Compactor::kDeltaRunLengthEncodedValues:
      case internal::Compactor::kDiffEncodedPackedValuesWithRlePreference:
        options.encoding = kRunLengthPreference;
        break;
      default:
        break;
    }
  }
  return options;
}

}  // namespace tessarin::aggregation
