// The aggregator state schema: envelopes, extensions and their numbers, and the
// wire form of a quantile-sketch state.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "logs/proto/schema_test_util.h"
#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "tessarin/aggregation/proto/custom-value-type.pb.h"
#include "tessarin/aggregation/proto/kll-quantiles.pb.h"
#include "tessarin/aggregation/proto/variance.pb.h"

namespace tessarin::aggregation {
namespace {

using F = google::protobuf::FieldDescriptor;
using schema_test::kOptional;
using schema_test::kRepeated;
using schema_test::kRequired;

constexpr char kPackage[] = "tessarin.aggregation";

// The start of each extension range of `message`, in declaration order. A range's end is
// exclusive, so end == start + 1 means that it covers a single number. A wider range fails the
// expectation, yet its start is still listed.
std::vector<int> ExtensionNumbers(const google::protobuf::Descriptor* message) {
  std::vector<int> numbers;
  for (int i = 0; i < message->extension_range_count(); ++i) {
    const auto* range = message->extension_range(i);
    EXPECT_EQ(range->end, range->start + 1) << "each number is a range of its own";
    numbers.push_back(range->start);
  }
  return numbers;
}

// Each row gives message, field number, name, label, type and, for enums and messages, the type's
// name. Serialized bytes carry the numbers and the wire types but not the names, so renumbering a
// field would make states already written unreadable or misread.
TEST(AggregatorStateSchemaTest, FieldsKeepTheirNumbersLabelsAndTypes) {
  schema_test::ExpectFields(kPackage, {
      {"AggregatorStateProto", 1, "type", kRequired, F::TYPE_ENUM, "AggregatorType"},
      {"AggregatorStateProto", 2, "num_values", kRequired, F::TYPE_INT64},
      {"AggregatorStateProto", 3, "encoding_version", kOptional, F::TYPE_INT32},
      {"AggregatorStateProto", 4, "value_type", kOptional, F::TYPE_INT32},
      {"AggregatorStatsProto", 1, "num_values", kRequired, F::TYPE_INT64},
      {"KllQuantilesStateProto", 1, "k", kOptional, F::TYPE_INT32},
      {"KllQuantilesStateProto", 2, "inv_eps", kOptional, F::TYPE_INT64},
      {"KllQuantilesStateProto", 3, "min", kOptional, F::TYPE_BYTES},
      {"KllQuantilesStateProto", 4, "max", kOptional, F::TYPE_BYTES},
      {"KllQuantilesStateProto", 5, "compactors", kRepeated, F::TYPE_MESSAGE, "KllQuantilesStateProto.Compactor"},
      {"KllQuantilesStateProto", 6, "sampler", kOptional, F::TYPE_MESSAGE, "KllQuantilesStateProto.Sampler"},
      {"KllQuantilesStateProto.Compactor", 1, "packed_values", kOptional, F::TYPE_BYTES},
      {"KllQuantilesStateProto.Compactor", 3, "other_values", kOptional, F::TYPE_MESSAGE,
       "KllQuantilesStateProto.Compactor.NonPackableValues"},
      {"KllQuantilesStateProto.Compactor", 5, "diff_encoded_packed_values_with_rle_preference", kOptional,
       F::TYPE_BYTES},
      {"KllQuantilesStateProto.Compactor.NonPackableValues", 1, "values", kRepeated, F::TYPE_BYTES},
      {"KllQuantilesStateProto.Sampler", 1, "sampled_item", kOptional, F::TYPE_BYTES},
      {"KllQuantilesStateProto.Sampler", 2, "sampled_weight", kOptional, F::TYPE_INT64},
      {"KllQuantilesStateProto.Sampler", 3, "log_capacity", kOptional, F::TYPE_INT32},
      {"VarianceStateProto", 2, "scaled_variance", kOptional, F::TYPE_DOUBLE},
      {"VarianceStatsProto", 2, "variance", kOptional, F::TYPE_DOUBLE},
  });
  // States are written without this field, and Variance::MergeFromProto accepts only version 1.
  // Another default would make it refuse the states it wrote itself.
  EXPECT_EQ(AggregatorStateProto().encoding_version(), 1);
  EXPECT_EQ(AggregatorValueStatsProto::descriptor()->field_count(), 0);

  const auto* compactor_values = KllQuantilesStateProto::Compactor::descriptor()->FindOneofByName("compactor_values");
  ASSERT_NE(compactor_values, nullptr);
  // A level is held in one of five alternative forms, and setting one clears the others. The table
  // above lists only three of the Compactor fields.
  EXPECT_EQ(compactor_values->field_count(), 5);
}

TEST(AggregatorStateSchemaTest, ExtensionsSitOnTheirEnvelopes) {
  std::vector<int> state_numbers;
  // The vectors are compared element by element, so the declared order of the ranges counts as
  // well as the numbers: 100 to 122, without a gap.
  for (int n = 100; n <= 122; ++n) state_numbers.push_back(n);
  EXPECT_EQ(ExtensionNumbers(AggregatorStateProto::descriptor()), state_numbers);
  // The stats envelope reserves only some of the numbers that the state envelope has; variance
  // uses 111 in both.
  EXPECT_EQ(ExtensionNumbers(AggregatorStatsProto::descriptor()),
            (std::vector<int>{108, 109, 111, 112, 113, 115, 116, 117, 120, 121}));

  // The full name shows where an extension is declared, which need not be where it applies: the
  // last case is declared inside DefaultOpsType but extends the options of enum values.
  struct ExtensionCase {
    const char* full_name;
    int number;
    const char* extendee;
    const char* type;
  };
  const std::vector<ExtensionCase> cases = {
      {"tessarin.aggregation.variance_state", 111, "tessarin.aggregation.AggregatorStateProto",
       "tessarin.aggregation.VarianceStateProto"},
      {"tessarin.aggregation.kll_quantiles_state", 113, "tessarin.aggregation.AggregatorStateProto",
       "tessarin.aggregation.KllQuantilesStateProto"},
      {"tessarin.aggregation.variance_stats", 111, "tessarin.aggregation.AggregatorStatsProto",
       "tessarin.aggregation.VarianceStatsProto"},
      {"tessarin.aggregation.DefaultOpsType.unsigned_counterpart", 132643189, "google.protobuf.EnumValueOptions",
       "tessarin.aggregation.DefaultOpsType.Id"},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.full_name);
    // The generated pool knows the schemas compiled into this binary, so the lookup by name needs
    // no instance of the message.
    const F* extension = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(c.full_name);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->number(), c.number);
    EXPECT_EQ(extension->containing_type()->full_name(), c.extendee);
    // message_type() is null for a field that is not a message. The last case is an enum, so its
    // type name has to come from enum_type().
    EXPECT_EQ(extension->message_type() != nullptr ? extension->message_type()->full_name()
                                                   : extension->enum_type()->full_name(),
              c.type);
  }
}

TEST(AggregatorStateSchemaTest, EnumerationsKeepTheirValues) {
  const auto* types = AggregatorType_descriptor();
  // 28 values are the zero value plus 100 to 126. Together with the set comparison below, which
  // also needs 28 distinct numbers, this rules out two names sharing one number.
  ASSERT_EQ(types->value_count(), 28);
  EXPECT_EQ(types->value(0)->name(), "AGGREGATOR_TYPE_UNSPECIFIED");  // the default of `type`
  std::set<int> numbers;
  for (int i = 0; i < types->value_count(); ++i) numbers.insert(types->value(i)->number());
  std::set<int> expected = {0};
  for (int n = 100; n <= 126; ++n) expected.insert(n);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(AggregatorType_Name(VARIANCE), "VARIANCE");
  EXPECT_EQ(AggregatorType_Name(KLL_QUANTILES), "KLL_QUANTILES");
  // These two numbers equal the extension numbers of the matching state messages checked above,
  // 111 and 113.
  EXPECT_EQ(VARIANCE, 111);
  EXPECT_EQ(KLL_QUANTILES, 113);

  const std::vector<std::pair<DefaultOpsType::Id, const char*>> ops = {
      {DefaultOpsType::UNKNOWN, "UNKNOWN"}, {DefaultOpsType::INT8, "INT8"},     {DefaultOpsType::INT64, "INT64"},
      {DefaultOpsType::UINT64, "UINT64"},   {DefaultOpsType::DOUBLE, "DOUBLE"},
      {DefaultOpsType::UTF16_STRING, "UTF16_STRING"}};
  for (const auto& [id, name] : ops) EXPECT_EQ(DefaultOpsType::Id_Name(id), name);
  // value_type is a plain int32 in the envelope, so the schema does not tie it to this enum; the
  // numbers themselves are what a reader has to agree on.
  EXPECT_EQ(DefaultOpsType::INT64, 4);
  EXPECT_EQ(DefaultOpsType::BYTES_OR_UTF8_STRING, 11);
  EXPECT_EQ(DefaultOpsType::Id_descriptor()->value_count(), 13);

  // Custom identifiers lie above the default ones so one field can hold either.
  const auto* custom = CustomValueType::Id_descriptor();
  ASSERT_EQ(custom->value_count(), 5);
  EXPECT_EQ(custom->FindValueByName("UNKNOWN")->number(), 0);
  // Starts at 1 to pass over UNKNOWN, whose 0 could not lie above the default identifiers.
  for (int i = 1; i < custom->value_count(); ++i) {
    EXPECT_GT(custom->value(i)->number(), DefaultOpsType::Id_MAX) << custom->value(i)->name();
    // An option that is not set reads as an empty string, so this also catches a custom type
    // declared without its cpp_ops_class.
    EXPECT_FALSE(custom->value(i)->options().GetExtension(CustomValueType::cpp_ops_class).empty());
  }
}

// First each required field is left out in turn and parsing must fail; then complete states of two
// kinds are written and read back.
TEST(AggregatorStateSchemaTest, StateNeedsTypeAndCountAndWritesOnlyWhatIsSet) {
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  EXPECT_FALSE(state.IsInitialized());
  AggregatorStateProto reread;
  // The partial form is needed to write a message that lacks a required field; the ordinary
  // serializer expects an initialized one. Here num_values is missing, and below it is type.
  EXPECT_FALSE(reread.ParseFromString(state.SerializePartialAsString()));
  state.clear_type();
  state.set_num_values(1);
  EXPECT_FALSE(reread.ParseFromString(state.SerializePartialAsString()));

  // A quantile-sketch state: fields 1, 2 and 4 and extension 113, never field 3.
  state.set_type(KLL_QUANTILES);
  state.set_value_type(DefaultOpsType::INT64);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->set_k(4096);
  kll->set_inv_eps(1000);
  // One byte below 0x80 is a complete varint, so this level holds the single value 1.
  kll->add_compactors()->set_packed_values("\x01");
  const std::string bytes = state.SerializeAsString();
  // Only the envelope's own fields are expected here; k, inv_eps and the compactors lie inside the
  // bytes of field 113.
  EXPECT_EQ(schema_test::WireFieldNumbers(bytes), (std::vector<int>{1, 2, 4, 113}));
  ASSERT_TRUE(reread.ParseFromString(bytes));
  // Reading back does not make the field present, although its getter would return the default of
  // 1.
  EXPECT_FALSE(reread.has_encoding_version());
  EXPECT_EQ(reread.GetExtension(kll_quantiles_state).k(), 4096);
  EXPECT_EQ(reread.GetExtension(kll_quantiles_state).compactors(0).compactor_values_case(),
            KllQuantilesStateProto::Compactor::kPackedValues);

  AggregatorStateProto variance;
  variance.set_type(VARIANCE);
  variance.set_num_values(2);
  variance.MutableExtension(variance_state)->set_scaled_variance(0.5);
  // ParseFromString clears the message first, so the sketch extension read into `reread` earlier
  // must be gone. Merging the bytes instead would leave both extensions set.
  ASSERT_TRUE(reread.ParseFromString(variance.SerializeAsString()));
  EXPECT_FALSE(reread.HasExtension(kll_quantiles_state));
  EXPECT_EQ(reread.GetExtension(variance_state).scaled_variance(), 0.5);
}

}  // namespace
}  // namespace tessarin::aggregation
