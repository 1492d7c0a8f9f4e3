// Helpers for the schema tests: they look at the generated descriptors (what the
// wire and text formats follow) and at the tags of serialized bytes.

#ifndef TALLYHUB_LOGS_PROTO_SCHEMA_TEST_UTIL_H_
#define TALLYHUB_LOGS_PROTO_SCHEMA_TEST_UTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"

namespace schema_test {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

inline constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
inline constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
inline constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;

// One expected field; names of messages and types are relative to the package
// the check is run for, a leading '.' makes them absolute.
struct FieldCase {
  const char* message;
  int number;
  const char* name;
  FieldDescriptor::Label label;
  FieldDescriptor::Type type;
  const char* type_name = "";  // message or enum type, when the field has one
};

inline std::string Qualify(const std::string& package, const std::string& name) {
  if (!name.empty() && name[0] == '.') return name.substr(1);
  return package + "." + name;
}

inline const Descriptor* FindMessage(const std::string& full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
}

inline const EnumDescriptor* FindEnum(const std::string& full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(full_name);
}

inline void ExpectFields(const std::string& package, const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " field " + std::to_string(c.number));
    const Descriptor* message = FindMessage(Qualify(package, c.message));
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByNumber(c.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), c.name);
    EXPECT_EQ(field->label(), c.label);
    EXPECT_EQ(field->type(), c.type);
    if (field->message_type() != nullptr) {
      EXPECT_EQ(field->message_type()->full_name(), Qualify(package, c.type_name));
    } else if (field->enum_type() != nullptr) {
      EXPECT_EQ(field->enum_type()->full_name(), Qualify(package, c.type_name));
    } else {
      EXPECT_STREQ(c.type_name, "");
    }
  }
}

// Messages and enumerations of a file: top-level ones, and all of them with the
// nested ones (map entries included, as the descriptor pool sees them).
struct TypeCounts {
  int top_messages = 0;
  int top_enums = 0;
  int all_messages = 0;
  int all_enums = 0;
};

inline void CountNested(const Descriptor* message, TypeCounts& counts) {
  ++counts.all_messages;
  counts.all_enums += message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i) CountNested(message->nested_type(i), counts);
}

inline TypeCounts CountTypes(const FileDescriptor* file) {
  TypeCounts counts;
  counts.top_messages = file->message_type_count();
  counts.top_enums = file->enum_type_count();
  counts.all_enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) CountNested(file->message_type(i), counts);
  return counts;
}

inline void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>& out) {
  out.push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) CollectMessages(message->nested_type(i), out);
}

// Every message of the file, nested ones after their parent.
inline std::vector<const Descriptor*> AllMessages(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), out);
  return out;
}

inline std::vector<int> DeclaredFieldNumbers(const Descriptor* message) {
  std::vector<int> numbers;
  for (int i = 0; i < message->field_count(); ++i) numbers.push_back(message->field(i)->number());
  return numbers;
}

// Reserved ranges as [start, end) pairs.
inline std::vector<std::pair<int, int>> ReservedRanges(const Descriptor* message) {
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < message->reserved_range_count(); ++i) {
    ranges.emplace_back(message->reserved_range(i)->start, message->reserved_range(i)->end);
  }
  return ranges;
}

// The top-level field numbers of serialized bytes, in the order they occur.
inline std::vector<int> WireFieldNumbers(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

}  // namespace schema_test

#endif  // TALLYHUB_LOGS_PROTO_SCHEMA_TEST_UTIL_H_
