// The upload protocol schema: packages, numbers, declaration order, defaults and
// the wire form of the messages the client writes and reads.

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "logs/proto/schema_test_util.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "quillet_client/proto/device_experiment_ids.pb.h"
#include "quillet_client/proto/experiment_ids.pb.h"
#include "quillet_client/proto/log_context.pb.h"
#include "quillet_client/proto/log_source_enum.pb.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

using F = google::protobuf::FieldDescriptor;
using schema_test::kOptional;
using schema_test::kRepeated;

// Type names without a leading dot in the field table are relative to this package; names that
// start with a dot are written in full.
constexpr char kPackage[] = "wireless_orvane_nimbra_ravenlog";

// LogSourceEnum is a package here rather than a message, which is why LogSource_descriptor() is a
// free function in a namespace of that name.
TEST(UploadSchemaTest, FilesKeepTheirPackages) {
  const std::vector<std::pair<const google::protobuf::FileDescriptor*, const char*>> files = {
      {LogRequest::descriptor()->file(), "wireless_orvane_nimbra_ravenlog"},
      {LogSourceEnum::LogSource_descriptor()->file(), "wireless_orvane_nimbra_ravenlog.LogSourceEnum"},
      {cplusplus::proto::LogContext::descriptor()->file(), "wireless_orvane_nimbra_ravenlog.cplusplus.proto"},
      {experiments::marrowind::ExperimentIds::descriptor()->file(), "experiments.marrowind"},
      {experiments::marrowind::DeviceExperimentIds::descriptor()->file(), "experiments.marrowind"},
  };
  for (const auto& [file, package] : files) {
    EXPECT_EQ(file->package(), package) << file->name();
    // Explicit defaults such as -1 for the wait depend on proto2, since proto3 does not allow
    // them.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2) << file->name();
  }
}

// A field is known on the wire only by its number and wire type, so a changed number would make
// one side drop or misread data that the other still sends.
TEST(UploadSchemaTest, FieldsKeepTheirNumbersNamesAndTypes) {
  // Each row gives the message, number, name, label and type, plus the type's name for enums and
  // messages. Integer types are not interchangeable: the value 1 is written as varint 2 in a
  // SINT64 field but as varint 1 in an INT64 field.
  schema_test::ExpectFields(kPackage, {
      {".wireless_orvane_nimbra_ravenlog.cplusplus.proto.LogContext", 2, "log_source", kOptional, F::TYPE_ENUM,
       "LogSourceEnum.LogSource"},
      {".wireless_orvane_nimbra_ravenlog.cplusplus.proto.LogContext", 3, "client_info", kOptional, F::TYPE_MESSAGE,
       "ClientInfo"},
      {".wireless_orvane_nimbra_ravenlog.cplusplus.proto.LogContext", 4, "pellam_cookie", kOptional, F::TYPE_STRING},
      {"ClientInfo", 1, "client_type", kOptional, F::TYPE_ENUM, "ClientInfo.ClientType"},
      {"ClientInfo", 22, "tarnwick_client_info", kOptional, F::TYPE_MESSAGE, "TarnwickClientInfo"},
      {"TarnwickClientInfo", 8, "cpu_manufacturer", kOptional, F::TYPE_ENUM, "TarnwickClientInfo.CpuManufacturer"},
      {"TarnwickClientInfo", 10, "system_physical_memory_bytes", kOptional, F::TYPE_INT64},
      {"LogRequest", 3, "log_event", kRepeated, F::TYPE_MESSAGE, "LogEvent"},
      {"LogRequest", 5, "serialized_log_events", kRepeated, F::TYPE_BYTES},
      {"LogRequest", 9, "qos_tier", kOptional, F::TYPE_ENUM, "QosTierConfiguration.QosTier"},
      {"LogRequest", 16, "app_mobilespec_id", kOptional, F::TYPE_UINT32},
      {"LogRequest", 18, "compliance_data", kOptional, F::TYPE_MESSAGE, "ComplianceData"},
      {"LogEvent", 3, "value", kRepeated, F::TYPE_MESSAGE, "LogEventKeyValues"},
      {"LogEvent", 6, "source_extension", kOptional, F::TYPE_BYTES},
      {"LogEvent", 11, "event_code", kOptional, F::TYPE_INT32},
      {"LogEvent", 15, "timezone_offset_seconds", kOptional, F::TYPE_SINT64},
      {"LogEvent", 16, "experiment_ids", kOptional, F::TYPE_MESSAGE, ".experiments.marrowind.ExperimentIds"},
      {"LogEvent", 19, "internal_event", kOptional, F::TYPE_ENUM, "LogEvent.InternalEvent"},
      {"LogEvent", 20, "test_code", kRepeated, F::TYPE_INT32},
      {"LogEvent", 35, "remote_config_metadata", kOptional, F::TYPE_MESSAGE, "QuilletLoggerRemoteConfigMetadata"},
      {"LogResponse", 3, "qos_tier", kOptional, F::TYPE_MESSAGE, "QosTiersOverride"},
      {"LogResponse", 7, "session_pellams", kRepeated, F::TYPE_MESSAGE, "SessionPellam"},
      {"LogResponseDetails", 2, "response_action", kOptional, F::TYPE_ENUM, "LogResponseDetails.ResponseAction"},
      {"QosTiersOverride", 2, "qos_tier_fingerprint", kOptional, F::TYPE_INT64},
      {".experiments.marrowind.ExperimentIds", 2, "encrypted_blob", kRepeated, F::TYPE_BYTES},
      {".experiments.marrowind.ExperimentIds", 4, "clear_blob_js", kOptional, F::TYPE_STRING},
      {".experiments.marrowind.DeviceExperimentIds", 3, "always", kRepeated, F::TYPE_INT32},
  });

  // These lists follow the order of declaration in the schema, not numeric order, so moving a
  // field fails the test even when its number stays the same.
  EXPECT_EQ(schema_test::DeclaredFieldNumbers(TarnwickClientInfo::descriptor()),
            (std::vector<int>{1, 4, 5, 2, 6, 8, 10}));
  // The end of each range is exclusive, so {3, 4} reserves only 3. The reserved numbers here are
  // 3, 7 and 9, which fill the gaps between the declared ones up to 10.
  EXPECT_EQ(schema_test::ReservedRanges(TarnwickClientInfo::descriptor()),
            (std::vector<std::pair<int, int>>{{3, 4}, {7, 8}, {9, 10}}));
  EXPECT_EQ(schema_test::DeclaredFieldNumbers(LogRequest::descriptor()),
            (std::vector<int>{4, 8, 1, 2, 6, 7, 3, 5, 14, 9, 10, 11, 12, 13, 16, 18}));
  EXPECT_EQ(schema_test::ReservedRanges(LogRequest::descriptor()), (std::vector<std::pair<int, int>>{{15, 16}}));
  EXPECT_EQ(schema_test::DeclaredFieldNumbers(LogEvent::descriptor()),
            (std::vector<int>{1, 17, 22, 21, 2, 11, 26, 12, 10, 3, 4, 9, 6, 8, 13, 29, 7, 14,
                              15, 16, 18, 24, 19, 20, 27, 23, 25, 28, 30, 32, 35, 33, 34}));
  // Unpacked means that each test code carries its own tag; the wire test below expects exactly
  // those bytes.
  EXPECT_FALSE(LogEvent::descriptor()->FindFieldByNumber(20)->is_packed());
}

// Getters return these defaults when a field is absent, so changing one alters what callers read
// from messages that never set the field.
TEST(UploadSchemaTest, DefaultsAndEnumerationValues) {
  EXPECT_EQ(LogRequest().log_source(), LogSourceEnum::UNKNOWN);
  EXPECT_EQ(LogRequest().qos_tier(), QosTierConfiguration::DEFAULT);
  // Not 0, so the getter's value for an absent offset cannot be taken for UTC.
  EXPECT_EQ(LogEvent().timezone_offset_seconds(), 180000);
  // HandleLogResponse reads this getter without a presence check. With -1 ms the next allowed time
  // falls just before now, so a reply without the field leaves the gate open.
  EXPECT_EQ(LogResponse().next_request_wait_millis(), -1);
  EXPECT_EQ(SessionPellam().log_source_name(), "UNKNOWN");
  EXPECT_EQ(QosTierConfiguration().log_source(), LogSourceEnum::UNKNOWN);
  EXPECT_EQ(cplusplus::proto::LogContext().log_source(), LogSourceEnum::UNKNOWN);
  EXPECT_EQ(ClientInfo().client_type(), 0);

  // The values may be only a sample of the enumeration; the total count makes an added or removed
  // value fail as well.
  struct ValueCase {
    const google::protobuf::EnumDescriptor* descriptor;
    int value_count;
    std::vector<std::pair<const char*, int>> values;
  };
  const std::vector<ValueCase> cases = {
      {LogSourceEnum::LogSource_descriptor(), 4,
       {{"UNKNOWN", -1}, {"TARNWICK_RECORDER", 1518}, {"TARNWICK_RECORDER_TESTING", 1649},
        {"TARNWICK_RECORDER_AUTOMATION", 2003}}},
      {ClientInfo::ClientType_descriptor(), 2, {{"TARNWICK", 26}}},
      {TarnwickClientInfo::TarnwickClientType_descriptor(), 8, {{"CLIENT_UNKNOWN", 0}, {"INSTALLER_STRELIX", 7}}},
      {TarnwickClientInfo::TarnwickMachineTier_descriptor(), 5, {{"TIER_UNKNOWN", 0}, {"DIAMOND", 4}}},
      {TarnwickClientInfo::CpuManufacturer_descriptor(), 3, {{"MANUFACTURER_AMD", 2}}},
      {LogRequest::SchedulerType_descriptor(), 7, {{"UNKNOWN_SCHEDULER", 0}, {"BACKSTOP_PERIODIC", 6}}},
      {QosTierConfiguration::QosTier_descriptor(), 5, {{"DEFAULT", 0}, {"NEVER", 4}}},
      {LogEvent::InternalEvent_descriptor(), 3, {{"NONE", 0}, {"DEVICE_BOOT", 2}}},
      {LogResponseDetails::ResponseAction_descriptor(), 3, {{"RESPONSE_ACTION_UNKNOWN", 0}, {"DELETE_REQUEST", 2}}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.descriptor->full_name());
    EXPECT_EQ(c.descriptor->value_count(), c.value_count);
    for (const auto& [name, number] : c.values) {
      const auto* value = c.descriptor->FindValueByName(name);
      // Stops the test on a missing name, before the pointer is used.
      ASSERT_NE(value, nullptr) << name;
      EXPECT_EQ(value->number(), number);
    }
  }
  // A proto2 enum field without an explicit default takes the first declared value, so the order
  // of the values matters as well as their numbers.
  EXPECT_EQ(LogSourceEnum::LogSource_descriptor()->value(0)->number(), -1);  // declared first
}

TEST(UploadSchemaTest, WireFormOfRequestsEventsAndReplies) {
  LogEvent event;
  event.set_event_time_ms(1);
  event.set_source_extension("batch");
  // Only the two fields that were set are written; unset ones take no bytes, whatever their
  // defaults.
  EXPECT_EQ(schema_test::WireFieldNumbers(event.SerializeAsString()), (std::vector<int>{1, 6}));

  // A context without a cookie or client information: both fields still go out.
  LogRequest request;
  request.set_request_time_ms(2);
  // Calling the mutable accessor is enough to mark the submessage present, even with nothing set
  // in it.
  request.mutable_client_info();
  request.set_log_source(LogSourceEnum::TARNWICK_RECORDER);
  // An explicitly set empty string counts as present. BuildLogRequest sets the cookie in the same
  // way when both the override and the context's cookie are empty.
  request.set_pellam_cookie("");
  *request.add_log_event() = event;
  const std::string bytes = request.SerializeAsString();
  // The setters ran in another order, but the output is sorted by field number.
  EXPECT_EQ(schema_test::WireFieldNumbers(bytes), (std::vector<int>{1, 2, 3, 4, 7}));
  // 0x0a is the tag of field 1, length-delimited (1 * 8 + 2), and 0x00 is its length. The explicit
  // size 2 is needed because a plain literal would end at the zero byte.
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x0a\x00", 2));
  // 0x3a is 7 * 8 + 2, the tag of the cookie field, again followed by a zero length.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x3a\x00", 2));

  event.add_test_code(7);
  event.add_test_code(8);
  // Skips the 9 bytes of the earlier fields: 2 for the time, then 7 for the extension (tag, length
  // and five letters). The tag of field 20 is 160, which takes two varint bytes, a0 01, and it is
  // repeated before each code.
  EXPECT_EQ(event.SerializeAsString().substr(9), std::string("\xa0\x01\x07\xa0\x01\x08", 6));

  LogResponse reply;
  ASSERT_TRUE(reply.ParseFromString(std::string("\x08\x00", 2)));  // wait 0: upload at once
  // Presence tells an explicit wait of 0 from an absent field, which would read as -1.
  EXPECT_TRUE(reply.has_next_request_wait_millis());
  EXPECT_EQ(reply.next_request_wait_millis(), 0);
  // ParseFromString clears the message first, so the earlier 0 does not linger. The unknown field
  // is accepted, so a server can add fields without breaking the client.
  ASSERT_TRUE(reply.ParseFromString(std::string("\x08\x05\xf8\x07\x01", 5)));  // unknown field 127
  EXPECT_EQ(reply.next_request_wait_millis(), 5);
  // A tag with no value after it is truncated input. When parsing fails like this,
  // HandleLogResponse keeps its 60 s default.
  EXPECT_FALSE(reply.ParseFromString("\x08"));
}

}  // namespace
}  // namespace wireless_orvane_nimbra_ravenlog
