// The state of a KLL sketch: the writer's bytes, the reader's checks and the
// merges.
#include "tessarin/aggregation/internal/kll_state.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <sstream>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"
#include "tessarin/aggregation/public/kll_quantile.h"
#include "util/coding/coder.h"

namespace tessarin::aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;
using Compactor = KllQuantilesStateProto::Compactor;

// Builds the string with push_back, so zero bytes stay in it; a literal such as "\x05\x00" passed
// as a C string would end at the zero. Values from 128 to 255, such as 0x80, become the char with
// the same bit pattern.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The sketch draws its coins through a reference to `random`, so the generator must outlive the
// sketch. Sketches that share one generator also share its sequence: reordering their calls
// changes which values survive a compaction.
std::unique_ptr<Sketch> NewSketch(int32_t k, int32_t encoding, std::mt19937_64* random) {
  KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  options.k = k;
  options.encoding = encoding;
  options.random = absl::BitGenRef(*random);
  auto sketch = Sketch::Create(options);
  EXPECT_TRUE(sketch.ok()) << sketch.status();
  return *std::move(sketch);
}

// Takes the sketch by non-const reference because writing sorts its levels in place. Tests that
// compare a decoded state with stack().levels() call this first and rely on that order.
AggregatorStateProto Serialize(Sketch& sketch) {
  AggregatorStateProto state;
  absl::Status status = sketch.SerializeToProtoWithStatus(&state);
  EXPECT_TRUE(status.ok()) << status;
  return state;
}

// Returns a reference into `state`, so the argument has to be a named state that lives as long as
// the result is used, not the temporary that Serialize returns.
const KllQuantilesStateProto& Kll(const AggregatorStateProto& state) {
  return state.GetExtension(kll_quantiles_state);
}

// A small valid state: the values 1, 2, 3 at the bottom level.
AggregatorStateProto BaseState() {
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  // Exactly the number of values stored below, so the budget is used up: one more value in a level
  // is already too many.
  state.set_num_values(3);
  // 4 is the value type of int64, the type these sketches hold; a merge refuses a state with
  // another one.
  state.set_value_type(4);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  // With k = 200 the reader accepts runs of up to 4 * 200 = 800 equal values, which the run-length
  // cases in CheckCases count on.
  kll->set_k(200);
  kll->set_inv_eps(100);
  // Values below 128 are a single byte as varints, so here the byte is the value itself.
  kll->set_min(Bytes({1}));
  kll->set_max(Bytes({3}));
  kll->add_compactors()->set_packed_values(Bytes({1, 2, 3}));
  return state;
}

// Builds its options by hand rather than through NewSketch so that k and the encoding keep their
// defaults; the expected text shows that this k is written as 4096.
TEST(KllStateWriteTest, EmptySketchWritesOnlyItsParameters) {
  std::mt19937_64 random(1);
  KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  auto sketch = *Sketch::Create(options);
  AggregatorStateProto state = Serialize(*sketch);
  EXPECT_EQ(state.type(), KLL_QUANTILES);
  EXPECT_EQ(state.num_values(), 0);
  EXPECT_EQ(state.value_type(), 4);
  EXPECT_FALSE(state.has_encoding_version());
  // The debug string prints whatever fields are set, so this comparison also proves that min, max,
  // the compactors and the sampler are absent.
  EXPECT_EQ(Kll(state).ShortDebugString(), "k: 4096 inv_eps: 1000");
  EXPECT_EQ(sketch->SerializeToProtoWithStatus(nullptr),
            absl::InvalidArgumentError("aggregator_state is nullptr"));
}

TEST(KllStateWriteTest, LevelBytesInEachEncoding) {
  // `values` go in through Add in the order given, while `bytes` describe the sorted level: 5, 1,
  // 1, 1 is written as 1, 1, 1, 5 and, in the difference form, as 1, 0, 0, 4.
  struct Case {
    std::vector<int64_t> values;
    int32_t encoding;
    Compactor::CompactorValuesCase field;
    std::string bytes;  // for encoding 0: the concatenated elements
  };
  // In the run-length form the first value stands alone, then codes follow; the low two bits are
  // the tag and the rest a payload. Tag 0 is a value step followed by a zigzag change of the run
  // length, which starts at 1. So 1, 0, 4, 0x10, 3 reads: 1; step 0, length 1 + 2 = 3, three more
  // 1s; step 4, length 3 - 2 = 1, one 5. Tag 1 means step 1 with the length change as payload (9
  // is +1), tag 2 a step with the length unchanged.
  const Case cases[] = {
      {{1, 1, 1, 5}, 1, Compactor::kPackedValues, Bytes({1, 1, 1, 5})},
      {{5, 1, 1, 1}, 2, Compactor::kDiffEncodedPackedValues, Bytes({1, 0, 0, 4})},
      // Two equal neighbours of four do not qualify for runs.
      {{1, 1, 1, 5}, 3, Compactor::kDiffEncodedPackedValuesWithRlePreference, Bytes({1, 0, 0, 4})},
      {{1, 1, 1, 1, 5}, 3, Compactor::kDeltaRunLengthEncodedValues, Bytes({1, 0, 4, 0x10, 3})},
      {{7, 7, 7, 8, 8, 8, 9},
       3,
       Compactor::kDeltaRunLengthEncodedValues,
       Bytes({7, 0, 2, 9, 0x0d})},
      {{1, 1, 3, 3, 3, 3}, 3, Compactor::kDeltaRunLengthEncodedValues, Bytes({1, 2, 8, 6})},
      {{5, 1, 1, 1}, 0, Compactor::kOtherValues, Bytes({1, 1, 1, 5})},
      {{1, 1, 1, 5}, 7, Compactor::kOtherValues, Bytes({1, 1, 1, 5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << " first " << c.values[0]);
    std::mt19937_64 random(2);
    // At k = 200 the seven values or fewer of a case stay in the bottom level uncompacted, so its
    // bytes are predictable whatever the seed.
    auto sketch = NewSketch(200, c.encoding, &random);
    for (int64_t v : c.values) ASSERT_TRUE(sketch->Add(v));
    AggregatorStateProto state = Serialize(*sketch);
    ASSERT_EQ(Kll(state).compactors_size(), 1);
    const Compactor& compactor = Kll(state).compactors(0);
    // Has to stop the test on a mismatch: the switch below picks the getter by the expected field,
    // and the getter of an unset field would only return an empty string.
    ASSERT_EQ(compactor.compactor_values_case(), c.field);
    std::string bytes;
    switch (c.field) {
      case Compactor::kPackedValues:
        bytes = compactor.packed_values();
        break;
      case Compactor::kDiffEncodedPackedValues:
        bytes = compactor.diff_encoded_packed_values();
        break;
      case Compactor::kDiffEncodedPackedValuesWithRlePreference:
        bytes = compactor.diff_encoded_packed_values_with_rle_preference();
        break;
      case Compactor::kDeltaRunLengthEncodedValues:
        bytes = compactor.delta_run_length_encoded_values();
        break;
      default:
        // This form stores one string per value. Joining them loses the boundaries, so the count
        // is checked separately; both cases that arrive here, encoding 0 and the unlisted encoding
        // 7, have four values.
        for (const std::string& value : compactor.other_values().values()) bytes += value;
        EXPECT_EQ(compactor.other_values().values_size(), 4);
    }
    EXPECT_EQ(bytes, c.bytes);
    // Searched for rather than taken from the front, as some cases list their values unsorted.
    // Each minimum is below 128, so a single byte is its whole varint.
    int64_t min = *std::min_element(c.values.begin(), c.values.end());
    EXPECT_EQ(Kll(state).min(), Bytes({static_cast<int>(min)}));
  }
}

TEST(KllStateWriteTest, NegativeMinAndSamplerFields) {
  std::mt19937_64 random(3);
  auto sketch = NewSketch(3, 1, &random);  // k = 3 gets a sampler at once
  for (int64_t v : {-1, 4, 4, 4, 4, 4, 4}) ASSERT_TRUE(sketch->Add(v));
  AggregatorStateProto state = Serialize(*sketch);
  // -1 is 64 one bits. A varint byte carries seven of them, so nine bytes of 0xff cover 63 bits
  // and a last byte of 1 holds the remaining one.
  EXPECT_EQ(Kll(state).min(), std::string(9, '\xff') + "\x01");
  ASSERT_TRUE(Kll(state).has_sampler());
  const auto& sampler = Kll(state).sampler();
  EXPECT_EQ(sampler.log_capacity(), sketch->stack().sampler()->log_capacity());
  // The sampled item is written only while the sampler holds some weight. An unset sampled_weight
  // reads as 0, so the next line holds in both situations.
  EXPECT_EQ(sampler.has_sampled_item(), sketch->stack().sampler()->weight() != 0);
  EXPECT_EQ(sampler.sampled_weight(), sketch->stack().sampler()->weight());
}

// The values of every level survive each encoding's round trip, as do min,
// max and the sampler.
TEST(KllStateReadTest, RoundTripsInEachEncoding) {
  for (int32_t encoding : {0, 1, 2, 3}) {
    SCOPED_TRACE(encoding);
    std::mt19937_64 random(4);
    // A k this small against 30000 values forces many compactions, so the state has several levels
    // and a sampler to carry over, not just a bottom level.
    auto sketch = NewSketch(20, encoding, &random);
    // Few distinct values make some levels qualify for runs, and negative
    // ones test the sign handling.
    for (int i = 0; i < 30000; ++i)
      ASSERT_TRUE(sketch->Add(static_cast<int64_t>(random() % 7) - 3));
    // The two extremes may be dropped by a compaction or stay in a level. Either way min and max
    // must report them, and a level that keeps both spans the whole 64-bit range, too wide for the
    // run-length form.
    ASSERT_TRUE(sketch->Add(std::numeric_limits<int64_t>::min()));
    ASSERT_TRUE(sketch->Add(std::numeric_limits<int64_t>::max()));
    AggregatorStateProto state = Serialize(*sketch);
    if (encoding == 3) {
      // Makes sure that encoding 3 really used the run-length form for some level; otherwise the
      // round trip could pass on the difference form alone.
      int runs = 0;
      for (const auto& c : Kll(state).compactors()) runs += c.has_delta_run_length_encoded_values();
      EXPECT_GT(runs, 0);
    }
    absl::StatusOr<internal::KllStateContents> contents = internal::ReadKllState(state);
    ASSERT_TRUE(contents.ok()) << contents.status();
    EXPECT_EQ(contents->levels, sketch->stack().levels());  // serialization sorted them
    EXPECT_EQ(contents->min, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(contents->max, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(contents->k, 20);
    EXPECT_EQ(contents->inv_eps, 1000);
    // Must be an ASSERT, because the lines after it dereference the optional sampler.
    ASSERT_TRUE(sketch->stack().sampler().has_value());
    EXPECT_EQ(contents->log_capacity, sketch->stack().sampler()->log_capacity());
    EXPECT_EQ(contents->sampled_weight, sketch->stack().sampler()->weight());

    // One uncompacted level with values of every varint length, so that the
    // reader meets each length both far from the end of the level's bytes
    // and within its last 8 bytes.
    auto wide = NewSketch(1000, encoding, &random);
    // A bit at `shift` makes the positive values 1 to 9 bytes long: 1 takes one byte, 128 + 7 =
    // 135 takes two, and a value with bit 62 set takes nine. The negative ones take ten. The loop
    // ends before 63 because 2^63 does not fit an int64.
    for (int shift = 0; shift < 63; ++shift) {
      ASSERT_TRUE(wide->Add((int64_t{1} << shift) | shift));
      ASSERT_TRUE(wide->Add(-(int64_t{1} << shift)));
    }
    absl::StatusOr<internal::KllStateContents> wide_contents =
        internal::ReadKllState(Serialize(*wide));
    ASSERT_TRUE(wide_contents.ok()) << wide_contents.status();
    // Comparable only because Serialize above has already sorted the levels of `wide`.
    EXPECT_EQ(wide_contents->levels, wide->stack().levels());
  }
}

// Starting from BaseState, each change trips one check of the reader.
struct CheckCase {
  const char* name;
  // Applied to a fresh BaseState, so a change needs to touch only what its check looks at and keep
  // valid what earlier checks look at.
  std::function<void(AggregatorStateProto&)> change;
  // Compared in full, for a direct read as well as for a merge, so rewording an error in the
  // reader means changing it here too.
  std::string message;  // INVALID_ARGUMENT with this text
};

// The returned functions outlive this call, so the helper lambdas and the byte strings are
// captured by value.
std::vector<CheckCase> CheckCases() {
  auto kll = [](AggregatorStateProto& s) { return s.MutableExtension(kll_quantiles_state); };
  auto only_level = [kll](AggregatorStateProto& s) { return kll(s)->mutable_compactors(0); };
  // Setting this field replaces the packed values of BaseState, since a compactor holds one form
  // at a time. The length cases start from a run length of 1: a change byte of 1 is zigzag for -1
  // and gives length 0, while 0xc0, 0x0c is 1600, or +800, and gives 801, one above the limit.
  auto run_length = [only_level](std::string bytes) {
    return [only_level, bytes](AggregatorStateProto& s) {
      only_level(s)->set_delta_run_length_encoded_values(bytes);
    };
  };
  // Eight bytes of seven one bits and a ninth with seven more make 63 one bits, the largest int64.
  // Any further step up wraps to a negative value, which the reader reports as an order error.
  const std::string max_value = std::string(8, '\xff') + "\x7f";
  return {
      {"variance type", [](auto& s) { s.set_type(VARIANCE); }, "No kll quantiles state in proto."},
      {"no extension", [](auto& s) { s.ClearExtension(kll_quantiles_state); },
       "No kll quantiles state in proto."},
      {"negative count", [](auto& s) { s.set_num_values(-1); },
       "Invalid num_values found in proto. Expected num_values to be non-negative but found: -1"},
      {"inv_eps 0", [kll](auto& s) { kll(s)->set_inv_eps(0); },
       "Invalid approximation precision (epsilon) found in proto. inv_eps found in proto: 0 but "
       "inv_eps needs to be >= 1."},
      {"k 2", [kll](auto& s) { kll(s)->set_k(2); },
       "Invalid max compactor size (k) found in proto. k found in proto: 2 but k needs to be >= "
       "3."},
      {"no min", [kll](auto& s) { kll(s)->clear_min(); }, "No min found in non-empty proto."},
      {"no max", [kll](auto& s) { kll(s)->clear_max(); }, "No max in non-empty proto."},
      {"min truncated", [kll](auto& s) { kll(s)->set_min("\x80"); }, "Error while parsing min."},
      {"min with a tail", [kll](auto& s) { kll(s)->set_min("\x01\x01"); },
       "Error while parsing min."},
      {"max empty", [kll](auto& s) { kll(s)->set_max(""); }, "Error while parsing max."},
      {"63 levels",
       [kll](auto& s) {
         // Together with the one level of BaseState this makes 63, one more than allowed. The
         // added levels have no field set, so the number of levels has to be checked before their
         // contents for this message to appear.
         for (int i = 0; i < 62; ++i) kll(s)->add_compactors();
       },
       "Expected at most 62 compactor levels in proto but found 63"},
      {"no field", [only_level](auto& s) { only_level(s)->Clear(); },
       "Unsupported compactor encountered."},
      {"packed truncated", [only_level](auto& s) { only_level(s)->set_packed_values("\x01\x80"); },
       "Error while parsing packed_values in compactors."},
      {"diff past the largest int64",
       [only_level, max_value](auto& s) {
         only_level(s)->set_diff_encoded_packed_values(max_value + "\x01");
       },
       "Error while parsing diff_encoded_packed_values in compactors."},
      {"diff with preference truncated",
       [only_level](auto& s) {
         // The error text names diff_encoded_packed_values for this field as well; both difference
         // forms share one message.
         only_level(s)->set_diff_encoded_packed_values_with_rle_preference("\x01\x80");
       },
       "Error while parsing diff_encoded_packed_values in compactors."},
      {"other value with two varints",
       [only_level](auto& s) { only_level(s)->mutable_other_values()->add_values("\x01\x02"); },
       "Error while parsing other_values in compactors."},
      {"runs: tag 3", run_length(Bytes({5, 3})), "unrecognized code unit with tag=3 at position 1"},
      {"runs: first value truncated", run_length(Bytes({0x80})), "invalid varint64"},
      {"runs: code truncated", run_length(Bytes({5, 0x80})), "invalid varint64"},
      {"runs: length change missing", run_length(Bytes({5, 0})), "invalid varint32"},
      {"runs: length change too long", run_length(Bytes({5, 0, 0xff, 0xff, 0xff, 0xff, 0x10})),
       "invalid varint32"},
      {"runs: tag 1 payload too large", run_length(Bytes({5, 0x81, 0x80, 0x80, 0x80, 0x40})),
       "value 4294967296 is out of bounds (position=1);  tag=1"},
      {"runs: length 0", run_length(Bytes({5, 0, 1})), "invalid length=0 at position=1"},
      // k = 200 allows runs of 800.
      {"runs: too long", run_length(Bytes({5, 0, 0xc0, 0x0c})), "invalid length=801 at position=1"},
      {"runs: wraps below", run_length(max_value + Bytes({6})),
       "elements not sorted starting from position=9"},
      {"more packed values than counted",
       [only_level](auto& s) {
         // The fourth value is well formed and in order, so nothing but the count of 3 can refuse
         // it.
         only_level(s)->set_packed_values(Bytes({1, 2, 3, 3}));
       },
       "Compactors in the provided proto hold more values than num_values: 3."},
      {"all levels empty", [only_level](auto& s) { only_level(s)->set_packed_values(""); },
       "All compactors in the provided proto are empty but num_values was: 3. Expected "
       "num_values to be 0."},
      {"no levels", [kll](auto& s) { kll(s)->clear_compactors(); },
       "All compactors in the provided proto are empty but num_values was: 3. Expected "
       "num_values to be 0."},
      {"sampled item truncated",
       [kll](auto& s) { kll(s)->mutable_sampler()->set_sampled_item("\x80"); },
       "Error while parsing sampled item."},
      {"weight without item", [kll](auto& s) { kll(s)->mutable_sampler()->set_sampled_weight(2); },
       "Sampler has no sampled item but sampled_weight is set."},
      {"weight without capacity",
       [kll](auto& s) {
         // The item is set so that the check for a weight without an item passes and the one for a
         // log capacity of 0 is reached.
         kll(s)->mutable_sampler()->set_sampled_item("\x01");
         kll(s)->mutable_sampler()->set_sampled_weight(1);
       },
       "Sampler is not initialized but sampled_weight is not zero."},
      {"log capacity 63", [kll](auto& s) { kll(s)->mutable_sampler()->set_log_capacity(63); },
       "Invalid sampler log capacity. Must be in [0, 62] but was 63"},
      {"log capacity -1", [kll](auto& s) { kll(s)->mutable_sampler()->set_log_capacity(-1); },
       "Invalid sampler log capacity. Must be in [0, 62] but was -1"},
      {"weight above capacity",
       [kll](auto& s) {
         kll(s)->mutable_sampler()->set_sampled_item("\x01");
         // A log capacity of 3 allows weights up to 2^3 = 8, so 9 is the first one refused.
         kll(s)->mutable_sampler()->set_sampled_weight(9);
         kll(s)->mutable_sampler()->set_log_capacity(3);
       },
       "Invalid sampler weight. Must be in [0, 8] but was 9"},
      {"negative weight",
       [kll](auto& s) {
         kll(s)->mutable_sampler()->set_sampled_item("\x01");
         kll(s)->mutable_sampler()->set_sampled_weight(-1);
         kll(s)->mutable_sampler()->set_log_capacity(3);
       },
       "Invalid sampler weight. Must be in [0, 8] but was -1"},
  };
}

// Runs each case through the reader alone and through both merge calls, and compares the
// serialized sketch before and after, so a merge that changed anything before it failed would
// show.
TEST(KllStateReadTest, EveryCheckRefusesWithItsTextAndTheSketchStaysAsItWas) {
  std::mt19937_64 random(5);
  for (const CheckCase& c : CheckCases()) {
    SCOPED_TRACE(c.name);
    AggregatorStateProto state = BaseState();
    c.change(state);
    EXPECT_EQ(internal::ReadKllState(state).status(), absl::InvalidArgumentError(c.message));

    auto sketch = NewSketch(200, 1, &random);
    // 40 lies outside the 1 to 3 of BaseState, so a min taken over from the refused state would
    // change the bytes compared below.
    ASSERT_TRUE(sketch->Add(40));
    std::string before = Serialize(*sketch).SerializePartialAsString();
    EXPECT_EQ(sketch->MergeFromProtoWithStatus(state), absl::InvalidArgumentError(c.message));
    // The merge that returns a bool must refuse the same state; the comparison after it covers
    // both attempts at once.
    EXPECT_FALSE(sketch->MergeFromProto(state));
    EXPECT_EQ(Serialize(*sketch).SerializePartialAsString(), before);
  }
}

TEST(KllStateReadTest, HugeRunsInATinyMessageAreRefusedBeforeAnyAllocation) {
  // Run-length codes of two billion values each, in 30-odd bytes: refused by
  // a small num_values, and by the reader's own limit when num_values is as
  // large as the runs.
  struct Case {
    // The budget is the smaller of this count and kMaxStateValues, and the message tells which of
    // the two was the bound.
    int64_t num_values;
    std::string message;
  };
  const Case cases[] = {
      {5, "Compactors in the provided proto hold more values than num_values: 5."},
      {int64_t{1} << 62, "Compactors in the provided proto hold more than 1048576 values."},
  };
  for (const Case& c : cases) {
    AggregatorStateProto state = BaseState();
    state.set_num_values(c.num_values);
    KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
    kll->set_k(536870908);  // allows runs of 2147483632
    std::string runs = Bytes({5});
    // The first code makes a run of 1 + 1999999999 = 2000000000 values, below the run limit of
    // 2147483632, so it is the budget that has to refuse it. Lengths build on the previous run: a
    // second such code would ask for 3999999999, but the reader has stopped by then.
    for (int i = 0; i < 4; ++i) {
      // Tag 0, value step 0, length change +1999999999 (zigzag 3999999998).
      runs += Bytes({0x00, 0xfe, 0xcf, 0xac, 0xf3, 0x0e});
    }
    kll->mutable_compactors(0)->set_delta_run_length_encoded_values(runs);
    // Keeps the premise honest: the whole message, not only the runs, stays under 64 bytes.
    ASSERT_LT(state.ByteSizeLong(), 64u);
    EXPECT_EQ(internal::ReadKllState(state).status(), absl::InvalidArgumentError(c.message));
  }

  // Right at the limit, a state still reads.
  AggregatorStateProto state = BaseState();
  state.set_num_values(internal::kMaxStateValues);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->set_k(536870908);
  kll->set_max(Bytes({2}));
  std::string runs = Bytes({1});  // then a run of 2^20 - 1 twos
  // The first byte is tag 0 with a value step of 1, from 1 to 2. The other three are the varint
  // 2097148, zigzag for +1048574, so the run is 1048575 long. With the leading 1 that makes
  // 1048576 values, exactly kMaxStateValues.
  runs += Bytes({0x00 | (1 << 2), 0xfc, 0xff, 0x7f});
  kll->mutable_compactors(0)->set_delta_run_length_encoded_values(runs);
  absl::StatusOr<internal::KllStateContents> contents = internal::ReadKllState(state);
  ASSERT_TRUE(contents.ok()) << contents.status();
  EXPECT_EQ(static_cast<int64_t>(contents->levels[0].size()), internal::kMaxStateValues);
}

// Reads `bytes` the plain way, one varint after the other, with the checks and
// texts of the reader: the level's values, or the reader's error.
absl::StatusOr<std::vector<int64_t>> ReadVarintsOneByOne(const std::string& bytes,
                                                         bool running_sums,
                                                         int64_t num_values) {
  // Only these two forms are modelled. The inputs of the tests that call this are a few hundred
  // bytes at most, so the reader's own limit of 2^20 values never comes into play and is not
  // modelled either.
  const std::string field = running_sums ? "diff_encoded_packed_values" : "packed_values";
  const absl::Status bad_varint =
      absl::InvalidArgumentError(absl::StrCat("Error while parsing ", field, " in compactors."));
  std::vector<int64_t> values;
  const char* pos = bytes.data();
  const char* end = pos + bytes.size();
  // Unsigned, so that a sum past 64 bits wraps in a defined way and the comparison below can
  // detect it.
  uint64_t sum = 0;
  while (pos < end) {
    uint64_t value = 0;
    pos = util::ParseVarint64Bounded(pos, end, &value);
    if (pos == nullptr) return bad_varint;
    if (running_sums) {
      value += sum;
      // The first value has no predecessor and may be negative. After that a sum must not fall
      // below the one before it when both are read as signed: -3 plus 2 gives -1 and passes, while
      // the largest int64 plus 1 wraps to the smallest and fails.
      if (!values.empty() && static_cast<int64_t>(value) < values.back()) return bad_varint;
      sum = value;
    }
    // Comes after the varint and order checks on purpose. When the first value over the count is
    // itself malformed, the reader reports the malformed value, and the two must agree on the
    // error, not just on failing.
    if (static_cast<int64_t>(values.size()) == num_values) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Compactors in the provided proto hold more values than num_values: ", num_values, "."));
    }
    values.push_back(static_cast<int64_t>(value));
  }
  // Reached when `bytes` is empty. The level is the state's only one and num_values is at least 1,
  // so the reader finds nothing to account for the count.
  if (values.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "All compactors in the provided proto are empty but num_values was: ", num_values,
        ". Expected num_values to be 0."));
  }
  return values;
}

TEST(KllStateReadTest, LevelBytesReadAsConsecutiveVarintsWhateverTheyHold) {
  // Random bytes, mostly ending varints or mostly continuing them, now and
  // then a ten-byte varint at the edge of 64 bits; num_values from below the
  // number of values to far above it. The reader decodes a level in one go
  // when the budget allows, so it must agree with reading varint by varint.
  std::mt19937_64 random(11);
  for (int round = 0; round < 3000; ++round) {
    // Cycles with period 3 while running_sums alternates with period 2, so each mix of bytes meets
    // both level forms within six rounds.
    const int continue_percent = std::array{10, 50, 90}[round % 3];
    std::string bytes;
    // 0 to 40 bytes, so some levels are empty. The ten-byte piece below can carry a level past
    // this length, which does no harm.
    const int length = static_cast<int>(random() % 41);
    while (static_cast<int>(bytes.size()) < length) {
      if (random() % 16 == 0) {
        // Nine bytes of 0xff hold 63 one bits. A last byte of 0 leaves the largest int64 in a
        // longer form than it needs, 1 makes -1, and 2 sets a bit beyond the 64th. After a byte
        // that still continues, the same piece belongs to an even longer varint.
        bytes += std::string(9, '\xff') + static_cast<char>(random() % 3);
        continue;
      }
      char byte = static_cast<char>(random() % 128);
      // The high bit marks a varint that goes on, so this percentage steers the lengths: at 10
      // most varints are one byte, at 90 many run on for too long or are cut off at the end.
      if (static_cast<int>(random() % 100) < continue_percent) byte |= static_cast<char>(0x80);
      bytes.push_back(byte);
    }
    // Stays at 1 or more, because a state that counts 0 is read as empty without a look at its
    // levels. `length` is at least the number of values unless the ten-byte piece overshot it, and
    // 2^40 is far above it.
    const int64_t num_values = std::array<int64_t, 4>{
        1, length / 4 + 1, std::max(length, 1), int64_t{1} << 40}[random() % 4];
    const bool running_sums = round % 2 == 1;
    SCOPED_TRACE(absl::StrCat("round ", round, ", num_values ", num_values));

    AggregatorStateProto state = BaseState();
    state.set_num_values(num_values);
    Compactor* level = state.MutableExtension(kll_quantiles_state)->mutable_compactors(0);
    if (running_sums) {
      level->set_diff_encoded_packed_values(bytes);
    } else {
      level->set_packed_values(bytes);
    }
    absl::StatusOr<std::vector<int64_t>> expected =
        ReadVarintsOneByOne(bytes, running_sums, num_values);
    absl::StatusOr<internal::KllStateContents> read = internal::ReadKllState(state);
    // Stops the test on a mismatch, since the values of `read` may be accessed only when both
    // sides succeeded.
    ASSERT_EQ(read.status(), expected.status());
    if (expected.ok()) {
      EXPECT_EQ(read->levels[0], *expected);
    }
  }
}

TEST(KllStateReadTest, LongLevelsReadAsConsecutiveVarintsAcrossEveryBlockEdge) {
  // The reader finds varint ends 64 bytes at a time, decodes two values at
  // once, checks their order as it goes and writes a little past each level.
  // Two levels of up to 200 bytes, most of a length near a multiple of 64, of
  // varints of 1 to 10 bytes (now and then one too long), ascending, all but
  // one pair ascending, or in no order, some cut off at the end: each level
  // must read as varint by varint, a packed level counts as sorted exactly
  // when it is, and the first level's writes past its end must not show in
  // the second.
  std::mt19937_64 random(29);
  // Holds the generator by reference, so successive calls give different levels. For the
  // difference form the values made here are the steps between values, not the values themselves.
  auto level_bytes = [&random] {
    const std::array<size_t, 8> lengths{
        7, 8, 63 + random() % 3, 64, 127 + random() % 3, 128, 190 + random() % 10,
        1 + random() % 200};
    const size_t length = lengths[random() % lengths.size()];
    // One value per byte is enough: each takes at least one byte, so the loop below reaches
    // `length` bytes before it runs out of values.
    std::vector<int64_t> values(length);
    // Shifting by 0 to 63 bits spreads the magnitudes over the varint lengths. Only an unshifted
    // number can be negative and take ten bytes.
    for (int64_t& value : values) value = static_cast<int64_t>(random() >> (random() % 64));
    const int order = static_cast<int>(random() % 3);
    if (order < 2) std::sort(values.begin(), values.end());
    // The two positions can coincide or hold equal values, and the level is then still sorted.
    // That is why the expectation below comes from is_sorted and not from `order`.
    if (order == 1) std::swap(values[random() % length], values[random() % length]);
    std::string bytes;
    for (size_t i = 0; bytes.size() < length; ++i) {
      // Eleven bytes, one more than a 64-bit varint can take, so the level must be refused
      // wherever this lands, unless the resize below cuts it off.
      if (random() % 64 == 0) bytes += std::string(10, '\xff') + '\x01';
      internal::AppendByteForm(values[i], &bytes);
    }
    // The loop has produced at least `length` bytes, so this only ever shortens. It also puts the
    // end of the level exactly on the chosen length, which the block edges depend on.
    if (random() % 2 == 0) bytes.resize(length);  // may cut the last varint
    return bytes;
  };
  for (int round = 0; round < 1500; ++round) {
    const bool running_sums = round % 2 == 1;
    const std::array<std::string, 2> levels{level_bytes(), level_bytes()};
    AggregatorStateProto state = BaseState();
    // Far above the number of values that two such levels can hold, so the count never causes a
    // refusal here and bad bytes are the only reason left.
    state.set_num_values(int64_t{1} << 40);
    KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
    kll->clear_compactors();
    absl::Status expected_status;
    std::vector<std::vector<int64_t>> expected;
    for (const std::string& bytes : levels) {
      Compactor* level = kll->add_compactors();
      if (running_sums) {
        level->set_diff_encoded_packed_values(bytes);
      } else {
        level->set_packed_values(bytes);
      }
      absl::StatusOr<std::vector<int64_t>> values =
          ReadVarintsOneByOne(bytes, running_sums, int64_t{1} << 40);
      // Keeps the first failure in level order, which is the one the reader must report when both
      // levels are bad.
      if (expected_status.ok()) expected_status = values.status();
      if (values.ok()) expected.push_back(*values);
    }
    SCOPED_TRACE(absl::StrCat("round ", round, ", level sizes ", levels[0].size(), " and ",
                              levels[1].size()));
    // Declared inside the loop because DecodeKllState needs a freshly constructed target.
    internal::DecodedKllState read;
    ASSERT_EQ(internal::DecodeKllState(state, &read), expected_status);
    if (!expected_status.ok()) continue;
    // These are views into `read`, so they hold only while `read` lives and its values are left
    // alone.
    const LevelSpans spans = read.Levels();
    ASSERT_EQ(spans.levels.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const LevelSpans::Level& level = spans.levels[i];
      EXPECT_EQ(std::vector<int64_t>(level.values, level.values + level.size), expected[i]);
      // Levels in the difference form have passed the order check and are ascending, so the flag
      // must be true for them; for packed levels it depends on the bytes.
      EXPECT_EQ(level.sorted, std::is_sorted(expected[i].begin(), expected[i].end()));
    }
  }
}

TEST(KllStateReadTest, PackedLevelsCountAsSortedExactlyWhenTheyAscend) {
  // Values of up to eight bytes are compared two at a time by their
  // difference, away from the level's last bytes; values before them that are
  // longer (negative, or from 2^56 on) must not upset that. Ten more values
  // after each case keep it away from the end.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Eight varint bytes carry 56 bits, so 2^56 is the smallest positive value that needs a ninth.
  constexpr int64_t kLarge = int64_t{1} << 56;
  auto then_ten = [](std::vector<int64_t> values) {
    // These ascend from 2^50 and take eight bytes each, so 80 bytes follow the case itself. The
    // cases expected to be sorted end at 2^41 or lower, so the added values never break their
    // order.
    for (int64_t i = 0; i < 10; ++i) values.push_back((int64_t{1} << 50) + i);
    return values;
  };
  const struct {
    std::vector<int64_t> values;
    bool sorted;
  } cases[] = {
      {then_ten({7}), true},
      {then_ten({4, 4, 4, 4, 4}), true},
      {then_ten({5, 3, 7, 9}), false},
      {then_ten({1, 3, 2, 4}), false},
      {then_ten({1, 2, 3, 5, 4}), false},
      {then_ten({kMin, kMin + 5, int64_t{1} << 40, int64_t{1} << 41}), true},
      {then_ten({kMin + 5, kMin, 1, 2}), false},
      {then_ten({-3, -1, 0, 1, 2}), true},
      {then_ten({kLarge, kLarge + 1, 1, 2}), false},
      {then_ten({0, kLarge, 3, 4}), false},
      {then_ten({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}),
       true},
      {then_ten({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 17, 19, 20, 21}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    AggregatorStateProto state = BaseState();
    // Matches the number of values exactly, which is the least the budget accepts. The min and max
    // of BaseState do not bound these values; the reader widens them as it decodes.
    state.set_num_values(static_cast<int64_t>(c.values.size()));
    std::string bytes;
    for (int64_t value : c.values) internal::AppendByteForm(value, &bytes);
    state.MutableExtension(kll_quantiles_state)->mutable_compactors(0)->set_packed_values(bytes);
    internal::DecodedKllState read;
    ASSERT_TRUE(internal::DecodeKllState(state, &read).ok());
    ASSERT_EQ(read.level_sorted.size(), 1u);
    EXPECT_EQ(read.level_sorted[0], c.sorted);
  }
}

TEST(KllStateReadTest, EmptyStateReadsAsNothingWithoutFurtherChecks) {
  AggregatorStateProto state = BaseState();
  state.set_num_values(0);
  // A k of 0 is refused in a state that counts values, so success here shows that the check is
  // skipped. The level with 1, 2, 3 is still in the state and must not be read.
  state.MutableExtension(kll_quantiles_state)->set_k(0);
  auto contents = internal::ReadKllState(state);
  ASSERT_TRUE(contents.ok());
  EXPECT_TRUE(contents->levels.empty());

  std::mt19937_64 random(6);
  auto sketch = NewSketch(200, 1, &random);
  ASSERT_TRUE(sketch->Add(7));
  std::string before = Serialize(*sketch).SerializePartialAsString();
  // Merging an empty state succeeds and changes nothing, including k: the bytes compared below
  // contain it.
  EXPECT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  EXPECT_EQ(Serialize(*sketch).SerializePartialAsString(), before);
}

TEST(KllStateTest, ValueTypeNamesAndMismatch) {
  struct Case {
    int value_type;
    std::string name;
  };
  const Case cases[] = {{0, "UNKNOWN"},
                        {4, "DefaultOpsType::INT64"},
                        {12, "DefaultOpsType::UTF16_STRING"},
                        {101, "CustomValueType::INT128"},
                        {13, "<unnamed custom value type 13>"},
                        {-2, "<unnamed custom value type -2>"}};
  for (const Case& c : cases) EXPECT_EQ(ValueTypeName(c.value_type), c.name);

  std::mt19937_64 random(7);
  auto sketch = NewSketch(200, 1, &random);
  AggregatorStateProto state = BaseState();
  // An unset value type reads as 0, which the message below names UNKNOWN. The rest of the state
  // is valid, so the type alone causes the refusal.
  state.clear_value_type();
  EXPECT_EQ(sketch->MergeFromProtoWithStatus(state),
            absl::InvalidArgumentError(
                "ValueOps in this and the serialized aggregator must be compatible. Instead, this "
                "aggregator has value type DefaultOpsType::INT64, while the serialized aggregator "
                "has value type UNKNOWN"));
}

TEST(KllStateTest, OptionsFromState) {
  AggregatorStateProto variance;
  // This state has no KLL extension either, so the expected text also shows that the type is
  // checked before the extension.
  variance.set_type(VARIANCE);
  variance.set_num_values(1);
  EXPECT_EQ(KllOptionsFromState(variance).status(),
            absl::InvalidArgumentError("Aggregator is of type VARIANCE; expected KLL_QUANTILES"));
  AggregatorStateProto bare = BaseState();
  bare.ClearExtension(kll_quantiles_state);
  EXPECT_EQ(
      KllOptionsFromState(bare).status(),
      absl::InvalidArgumentError("AggregatorStateProto missing kll_quantiles_state extension"));

  struct Case {
    // Fills in the first compactor; a null function means that the state has no compactor at all.
    std::function<void(Compactor*)> first;
    int32_t encoding;
  };
  // The encoding follows from which field the first compactor has set, even when that field is
  // empty. With no compactor, no field, or other_values it is 1, and both forms that come from the
  // run-length preference give 3.
  const Case cases[] = {
      {nullptr, 1},
      {[](Compactor*) {}, 1},
      {[](Compactor* c) { c->set_packed_values(""); }, 1},
      {[](Compactor* c) { c->mutable_other_values(); }, 1},
      {[](Compactor* c) { c->set_diff_encoded_packed_values(""); }, 2},
      {[](Compactor* c) { c->set_delta_run_length_encoded_values(""); }, 3},
      {[](Compactor* c) { c->set_diff_encoded_packed_values_with_rle_preference(""); }, 3},
  };
  for (const Case& c : cases) {
    AggregatorStateProto state = BaseState();
    KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
    kll->clear_compactors();
    if (c.first) c.first(kll->add_compactors());
    auto options = KllOptionsFromState(state);
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options->encoding, c.encoding);
    EXPECT_EQ(options->k, 200);
    EXPECT_EQ(options->inv_eps, 100);
    // Nothing in BaseState sets inv_delta, so this value comes from KllOptionsFromState itself.
    EXPECT_EQ(options->inv_delta, 100000);
    EXPECT_FALSE(options->use_formula);
  }
}

TEST(KllStateMergeTest, RunLengthStateRaisesTheEncoding) {
  std::mt19937_64 random(8);
  auto sketch = NewSketch(200, 1, &random);
  AggregatorStateProto state = BaseState();
  // The bytes below decode to 1, then three more 1s, then one 5: five values, so both the count
  // and the max of BaseState have to be raised to match.
  state.set_num_values(5);
  state.MutableExtension(kll_quantiles_state)
      ->mutable_compactors(0)
      ->set_delta_run_length_encoded_values(Bytes({1, 0, 4, 0x10, 3}));
  state.MutableExtension(kll_quantiles_state)->set_max(Bytes({5}));
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  // The sketch was made with encoding 1. Taking in a level in run-length form moves it to 3, so
  // its next state may use runs again.
  EXPECT_EQ(sketch->encoding(), 3);
  EXPECT_EQ(sketch->num_values(), 5);
  EXPECT_EQ(sketch->min(), 1);
  EXPECT_EQ(sketch->max(), 5);
  EXPECT_EQ(sketch->stack().levels()[0], (std::vector<int64_t>{1, 1, 1, 1, 5}));
}

// These failures come after the state has been read and accepted, so unlike the cases of
// CheckCases they test that the merge itself is undone or never applied in part.
TEST(KllStateMergeTest, AMergeThatFailsLateLeavesTheSketchAsItWas) {
  // Each state reads fine, but merging it needs a 63rd level.
  struct Case {
    const char* name;
    int32_t k;  // of the receiving sketch
    std::function<void(AggregatorStateProto&)> change;
  };
  const Case cases[] = {
      {"full sampler at level 62", 200,
       [](AggregatorStateProto& s) {
         KllQuantilesStateProto::Sampler* sampler =
             s.MutableExtension(kll_quantiles_state)->mutable_sampler();
         sampler->set_sampled_item(Bytes({2}));
         // A weight of 2^62 equals the capacity for log capacity 62, the highest the reader
         // allows. The sampler is therefore full and its item is due at level 62, while the levels
         // of a state end at 61.
         sampler->set_sampled_weight(int64_t{1} << 62);
         sampler->set_log_capacity(62);
       }},
      // Compacting level 61 up pushes the sampler past level 62, where its
      // capacity no longer fits an int64.
      {"empty sampler at level 62 under a full top level", 3,
       [](AggregatorStateProto& s) {
         KllQuantilesStateProto* kll = s.MutableExtension(kll_quantiles_state);
         kll->clear_compactors();
         // Setting the field to an empty string matters: a compactor with no field set would be
         // refused as unsupported. These 61 empty levels put the next one at level 61, the last
         // one allowed.
         for (int i = 0; i < 61; ++i) kll->add_compactors()->set_packed_values("");
         // Ten values are more than a top level can keep at k = 3, so the merge has to compact it
         // upwards.
         kll->add_compactors()->set_packed_values(Bytes({2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
         kll->mutable_sampler()->set_log_capacity(62);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AggregatorStateProto state = BaseState();
    // Covers the sampled weight of 2^62 plus the three values of BaseState. The second case stores
    // ten values, far fewer than this, which the reader accepts.
    state.set_num_values((int64_t{1} << 62) + 3);
    c.change(state);
    // Shows that the state is valid by itself, so the failure below can only come from the merge.
    ASSERT_TRUE(internal::ReadKllState(state).ok());

    std::mt19937_64 random(9);
    auto sketch = NewSketch(c.k, 1, &random);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sketch->Add(i));
    std::string before = Serialize(*sketch).SerializePartialAsString();
    absl::Status status = sketch->MergeFromProtoWithStatus(state);
    // Compares the code alone: kOutOfRange sets this failure apart from the kInvalidArgument of a
    // state that does not read.
    EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange) << status;
    EXPECT_EQ(sketch->num_values(), 1000);
    EXPECT_EQ(Serialize(*sketch).SerializePartialAsString(), before);
  }
}

TEST(KllStateMergeTest, AStateWrittenAfterAMergeLoweredKReadsBack) {
  // A wide sketch full of one value takes a compacted k = 200 state: its k
  // drops to 200 while its levels still hold runs far longer than 4 * 200.
  std::mt19937_64 random(11);
  auto wide = NewSketch(4096, 3, &random);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(wide->Add(7));
  auto narrow = NewSketch(200, 3, &random);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(narrow->Add(i));
  ASSERT_TRUE(wide->MergeFromProtoWithStatus(Serialize(*narrow)).ok());
  ASSERT_EQ(wide->stack().k(), 200);
  // Proves the premise of the test: a level of more than 800 values must exist after k has
  // dropped, or the write below would never face a run that is too long for k = 200.
  size_t longest_level = 0;
  for (const auto& level : wide->stack().levels())
    longest_level = std::max(longest_level, level.size());
  ASSERT_GT(longest_level, 800u);

  AggregatorStateProto state = Serialize(*wide);
  absl::StatusOr<internal::KllStateContents> contents = internal::ReadKllState(state);
  ASSERT_TRUE(contents.ok()) << contents.status();
  EXPECT_EQ(contents->levels, wide->stack().levels());
  // The two sides of the limit: RunLimit(200) is 800, so 800 equal values may be written as a run,
  // and 801 go out in the difference form.
  EXPECT_FALSE(
      internal::QualifiesForRunLength(std::vector<int64_t>(801, 7), internal::RunLimit(200)));
  EXPECT_TRUE(
      internal::QualifiesForRunLength(std::vector<int64_t>(800, 7), internal::RunLimit(200)));
}

std::string Fixture(const std::string& name) {
  // Opened as binary so that no platform translates bytes that look like line ends.
  std::ifstream file(
      std::string(TALLYHUB_SOURCE_DIR) + "/tessarin/aggregation/internal/testdata/" + name,
      std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // Copying through rdbuf() leaves the state of `file` itself untouched at the end of the data, so
  // good() still tells whether the file could be opened.
  EXPECT_TRUE(file.good()) << name;
  return bytes.str();
}

// A state found by the fuzzer: nine values at the bottom of eight levels of a
// k = 8 sketch that counts 24. Merging it hands the bottom levels to a sampler
// one after the other, and each hand-over halves the values by a coin: often
// none is left, and the sketch then counted 24 values in empty compactors and
// wrote a state its own reader refuses. Such a merge is now refused and
// changes nothing; every merge that is accepted writes a state that reads
// back and merges again.
TEST(KllStateMergeTest, AStateWhoseValuesDoNotSurviveItsMergeIsRefused) {
  AggregatorStateProto state;
  ASSERT_TRUE(state.ParsePartialFromString(Fixture("kll-fuzzer-unreadable-after-merge.bin")));
  ASSERT_TRUE(internal::ReadKllState(state).ok());
  int refused = 0;
  int accepted = 0;
  // Each seed fixes the coin flips of its merges, so the split between refused and accepted is the
  // same on each run with the same generator and code.
  for (uint64_t seed = 0; seed < 64; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    // A new sketch made for the state, as the recorder makes one, and
    // sketches that already hold values.
    std::vector<std::unique_ptr<Sketch>> sketches;
    absl::StatusOr<KLLQuantileOptions> options = KllOptionsFromState(state);
    ASSERT_TRUE(options.ok()) << options.status();
    // Must be set before Create. `random` is declared ahead of `sketches`, so it is destroyed
    // after the sketches that refer to it.
    options->random = absl::BitGenRef(random);
    sketches.push_back(*Sketch::Create(*options));
    for (int32_t k : {4096, 3}) {
      sketches.push_back(NewSketch(k, 1, &random));
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(sketches.back()->Add(i * 7 % 1000));
    }
    for (std::unique_ptr<Sketch>& sketch : sketches) {
      const int64_t count_before = sketch->num_values();
      const std::string before = Serialize(*sketch).SerializePartialAsString();
      absl::Status status = sketch->MergeFromProtoWithStatus(state);
      AggregatorStateProto written = Serialize(*sketch);
      if (!status.ok()) {
        ++refused;
        EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
        // count_before is 0 for the new sketch and 50 for the two filled ones, so the total in the
        // message is 24 or 74.
        EXPECT_EQ(status.message(),
                  absl::StrCat("The merged values do not account for num_values: the merge left "
                               "all compactors empty but num_values would be: ",
                               count_before + 24, " (24 merged)."));
        EXPECT_EQ(written.SerializePartialAsString(), before);
        continue;
      }
      ++accepted;
      EXPECT_EQ(sketch->num_values(), count_before + 24);
      ASSERT_TRUE(internal::ReadKllState(written).ok()) << written.ShortDebugString();
      // A separate sketch takes the written state, which tests that it can be merged and not only
      // decoded.
      std::unique_ptr<Sketch> again = NewSketch(200, 1, &random);
      EXPECT_TRUE(again->MergeFromProtoWithStatus(written).ok());
    }
  }
  // Both outcomes happen, so both were checked.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// Two sketches merged answer like one sketch fed both streams: the same count
// and bounds, and a retained size within what the merged levels allow.
TEST(KllStateMergeTest, MergedSketchesMatchOneSketchOfBothStreams) {
  struct Case {
    const char* name;
    // Maps the index of an Add to the value added, so the first stream is first(0) up to
    // first(first_count - 1); a count of 0 leaves the sketch empty.
    std::function<int64_t(int)> first;
    int first_count;
    std::function<int64_t(int)> second;
    int second_count;
  };
  const Case cases[] = {
      {"disjoint ranges", [](int i) { return i; }, 5000, [](int i) { return -i - 1; }, 7000},
      {"overlapping", [](int i) { return i % 97; }, 20000, [](int i) { return i % 13; }, 300},
      {"second empty", [](int i) { return i * 3; }, 4000, [](int i) { return 0; }, 0},
      {"first empty", [](int i) { return 0; }, 0, [](int i) { return 1 - i; }, 9000},
      {"extremes", [](int i) { return std::numeric_limits<int64_t>::max() - i; }, 1000,
       [](int i) { return std::numeric_limits<int64_t>::min() + i; }, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the same case through both ways of merging: directly from the other sketch, and through
    // its serialized state.
    for (bool through_state : {false, true}) {
      std::mt19937_64 random(10);
      auto first = NewSketch(200, 2, &random);
      auto second = NewSketch(200, 2, &random);
      // The reference sketch sees both streams in full. Its stored values may differ from those of
      // the merged one because compactions are random, so only the count and the bounds are
      // compared.
      auto both = NewSketch(200, 2, &random);
      for (int i = 0; i < c.first_count; ++i) {
        ASSERT_TRUE(first->Add(c.first(i)));
        ASSERT_TRUE(both->Add(c.first(i)));
      }
      for (int i = 0; i < c.second_count; ++i) {
        ASSERT_TRUE(second->Add(c.second(i)));
        ASSERT_TRUE(both->Add(c.second(i)));
      }
      if (through_state) {
        ASSERT_TRUE(first->MergeFromProtoWithStatus(Serialize(*second)).ok());
      } else {
        ASSERT_TRUE(first->MergeFromAggregatorWithStatus(*second).ok());
      }
      EXPECT_EQ(first->num_values(), both->num_values());
      // Min and max mean something only once a sketch has counted a value.
      if (both->num_values() > 0) {
        EXPECT_EQ(first->min(), both->min());
        EXPECT_EQ(first->max(), both->max());
      }
      // After a merge the levels must have been compacted until they fit again; stored values at
      // or above the capacity would mean that this step was left out.
      EXPECT_LT(first->stack().stored(), first->stack().capacity());
      // Serialized, the merged sketch holds what it counts.
      AggregatorStateProto merged = Serialize(*first);
      EXPECT_EQ(merged.num_values(), c.first_count + c.second_count);
      if (merged.num_values() > 0) {
        EXPECT_TRUE(internal::ReadKllState(merged).ok());
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::aggregation
