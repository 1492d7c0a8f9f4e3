// The record batch schema: the shape of the descriptors (names, numbers, labels,
// types, declaration order and every deviation from the proto2 defaults) and the
// wire and text behaviour that readers of uploaded batches depend on.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "logs/proto/schema_test_util.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"

namespace wireless_orvane_nimbra_tarnwick {
namespace {

using google::protobuf::FieldDescriptor;
using F = google::protobuf::FieldDescriptor;
using schema_test::kOptional;
using schema_test::kRepeated;

// The proto package, put in front of relative names for descriptor lookups. It must match the
// package the first test reads from the file, or the lookups by full name find nothing.
constexpr char kPackage[] = "wireless_orvane_nimbra_tarnwick";

// Any message of the schema would lead to the same file descriptor; the batch is just the entry
// point.
const google::protobuf::FileDescriptor* RecordsFile() { return TarnwickRecordBatch::descriptor()->file(); }

// Uses the containing message's short name, so a field of HwDetails.Gpu comes out as
// "Gpu.gpu_adapter_ram_bytes". Nested messages that share a short name are not told apart in the
// sets built from this.
std::string Name(const FieldDescriptor* field) { return field->containing_type()->name() + "." + field->name(); }

// The field names of a text dump's outermost level, in the order printed.
std::vector<std::string> TopLevelTextFields(const std::string& text) {
  std::vector<std::string> names;
  size_t line_start = 0;
  int depth = 0;
  // Walks the dump line by line and relies on each line ending in a newline, as DebugString output
  // does. Braces are counted as plain text, without regard to quoted values.
  while (line_start < text.size()) {
    const size_t line_end = text.find('\n', line_start);
    const std::string line = text.substr(line_start, line_end - line_start);
    // The name is taken before the depth changes, so the line that opens a submessage still counts
    // as top level. It ends at ':' for a scalar ("use_site: 1") and at the space for a message
    // ("committed_snapshot {").
    if (depth == 0 && !line.empty() && line[0] != '}') names.push_back(line.substr(0, line.find_first_of(": ")));
    if (!line.empty() && line.back() == '{') ++depth;
    // An empty submessage prints as "name {" and then "}", which takes the depth to 1 and back to
    // 0, so the next line is top level again.
    if (line.find('}') != std::string::npos) --depth;
    line_start = line_end + 1;
  }
  return names;
}

// Three enumerations carry a bare UNKNOWN; each lives in its own C++ scope.
static_assert(UNKNOWN == DiskInterfaceType::UNKNOWN && TYPE_1394 == 5);
// Checked at compile time, so a renumbered value stops the build instead of failing a test.
static_assert(HypervisorInvariants::UNKNOWN == 0 && HypervisorInvariants::QHAXM == 2);
static_assert(SecureEnvErrorDetails::UNKNOWN == 0 && SecureEnvErrorDetails::DECRYPTION == 2);

TEST(TarnwickRecordsSchemaTest, FileHoldsTheStatedMessagesAndEnumerations) {
  const auto* file = RecordsFile();
  EXPECT_EQ(file->name(), "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.proto");
  EXPECT_EQ(file->package(), kPackage);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // Asserted, not just expected, because dependency(0) below needs an index that exists.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "tessarin/aggregation/proto/aggregator.proto");

  // The differences give the nested types: 126 - 101 = 25 messages and 59 - 37 = 22 enumerations.
  // One of the 25 is the entry message generated for the exits_by_reason map, so adding a map
  // field raises all_messages as well.
  const schema_test::TypeCounts counts = schema_test::CountTypes(file);
  EXPECT_EQ(counts.top_messages, 101);
  EXPECT_EQ(counts.top_enums, 37);
  EXPECT_EQ(counts.all_messages, 126);
  EXPECT_EQ(counts.all_enums, 59);

  // The frame of the batch comes first, in the order readers index it.
  const std::vector<std::string> frame = {
      "TarnwickRecordBatch", "SessionInfo", "Record",          "ClientTimingInfo",
      "HistogramBucket",     "Statistics",  "GlobalState",     "LiveGamesState",
      "LiveGame",            "VmSnapshotState", "RecordDetails"};
  // Compares positions in declaration order, so a message inserted among these eleven fails here,
  // while one added after them changes just the counts above.
  for (size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(file->message_type(i)->name(), frame[i]);
}

// A sample of fields, not the full list. Each row is looked up by number and then compared by
// name, so a renumbered field shows up as a missing number or as a wrong name.
TEST(TarnwickRecordsSchemaTest, FieldsKeepTheirNumbersNamesLabelsAndTypes) {
  // "Record" resolves to "wireless_orvane_nimbra_tarnwick.Record", while the leading dot keeps
  // ".tessarin.aggregation.AggregatorStateProto" out of this package. A row without a type name
  // also checks that the field is neither a message nor an enumeration. A missing message or field
  // ends the whole run of rows, so later ones go unchecked until it is mended.
  schema_test::ExpectFields(kPackage, {
      {"TarnwickRecordBatch", 1, "records", kRepeated, F::TYPE_MESSAGE, "Record"},
      {"TarnwickRecordBatch", 5, "global_state", kOptional, F::TYPE_MESSAGE, "GlobalState"},
      {"SessionInfo", 2, "client_start_time_usec", kOptional, F::TYPE_INT64},
      {"Record", 1, "event_code", kOptional, F::TYPE_INT64},
      {"Record", 3, "event_details", kOptional, F::TYPE_MESSAGE, "RecordDetails"},
      {"ClientTimingInfo", 2, "elapsed_timing", kOptional, F::TYPE_MESSAGE, "ClientTimingInfo.ElapsedTiming"},
      {"ClientTimingInfo.ElapsedTiming", 2, "end_client_time_usec", kOptional, F::TYPE_INT64},
      {"HistogramBucket", 2, "range_end", kOptional, F::TYPE_INT64},
      {"Statistics", 3, "scaled_variance", kOptional, F::TYPE_DOUBLE},
      {"Statistics", 4, "kll_sketch", kOptional, F::TYPE_MESSAGE, ".tessarin.aggregation.AggregatorStateProto"},
      {"GlobalState", 3, "emulator_refresh_rate", kOptional, F::TYPE_INT32},
      {"LiveGamesState", 1, "live_games", kRepeated, F::TYPE_MESSAGE, "LiveGame"},
      {"VmSnapshotState", 1, "status", kOptional, F::TYPE_ENUM, "VmSnapshotState.SnapshotStatus"},
      {"RecordDetails", 3, "histogram_buckets", kRepeated, F::TYPE_MESSAGE, "HistogramBucket"},
      {"RecordDetails", 4, "high_frequency_count", kOptional, F::TYPE_UINT64},
      {"RecordDetails", 16, "statistics", kOptional, F::TYPE_MESSAGE, "Statistics"},
      {"RecordDetails", 33, "self_audit_session_details", kOptional, F::TYPE_MESSAGE, "SelfAuditTestSessionDetails"},
      {"RecordDetails", 35, "installer_details", kOptional, F::TYPE_MESSAGE, "TarnwickInstallerDetails"},
      {"RecordDetails", 58, "problematic_package_details", kOptional, F::TYPE_MESSAGE,
       "ProblematicPackageDialogDetails"},
      {"RecordDetails", 74, "purchase_details", kOptional, F::TYPE_MESSAGE, "PurchaseDetails"},
      {"SessionInvariants", 16, "tarnwick_windows_id", kOptional, F::TYPE_STRING},
      {"SessionInvariants", 18, "configuration", kOptional, F::TYPE_MESSAGE, "ConfigurationInvariants"},
      {"GPUInvariants", 2, "gpu_adapter_ram_bytes", kOptional, F::TYPE_INT64},
      {"HypervisorInvariants", 1, "hypervisor_type", kOptional, F::TYPE_ENUM, "HypervisorInvariants.HypervisorType"},
      {"CompatibilityStateDetails", 1, "incoming_hypervisor", kOptional, F::TYPE_ENUM, "HypervisorType"},
      {"StaticFlagsInvariants", 1, "enabled_static_flag_names", kRepeated, F::TYPE_STRING},
      {"HwDetails", 8, "custom_page_files", kRepeated, F::TYPE_MESSAGE, "HwDetails.CustomPageFile"},
      {"HwDetails.Gpu", 2, "gpu_adapter_ram_bytes", kOptional, F::TYPE_UINT64},
      {"HwDetails.System", 3, "bios_version", kRepeated, F::TYPE_STRING},
      {"SystemCompatibilityDetails", 6, "hypervisor_risk_reasons", kRepeated, F::TYPE_ENUM, "HypervisorRiskReason"},
      {"NativeCpuInfoDiffDetails.CpuInfo", 7, "is_virtualization_enabled", kOptional, F::TYPE_ENUM,
       "NativeCpuInfoDiffDetails.CpuInfo.TriState"},
      {"NativeCpuInfoDiffDetails.CpuInfo", 9, "processor_id", kOptional, F::TYPE_UINT64},
      {"EmulatorExitDetails", 11, "exit_method", kOptional, F::TYPE_ENUM, "EmulatorExitMethod"},
      {"EmulatorLaunchDetails", 8, "tamsel_vm_connection_duration", kOptional, F::TYPE_MESSAGE,
       "EmulatorLaunchDetails.TimePeriod"},
      {"TscOffsetDetails", 2, "offsets", kRepeated, F::TYPE_UINT64},
      {"WaveFormat", 9, "channel_mask", kOptional, F::TYPE_INT64},
      {"GuestPsi", 3, "avg_stalling_percentage_300_seconds", kOptional, F::TYPE_FLOAT},
      {"StrelixDetails.FlagsCheckoutDetails", 6, "use_site_count", kOptional, F::TYPE_UINT64},
      {"StrelixDetails.FlagsCheckoutDetails.SnapshotDetails", 4, "is_pellam", kOptional, F::TYPE_BOOL},
      {"ShortcutLifecycleDetails", 3, "affected_fields", kRepeated, F::TYPE_ENUM,
       "ShortcutLifecycleDetails.ShortcutField"},
      {"TarnwickInstallerDetails", 7, "product_release_info", kOptional, F::TYPE_MESSAGE, "ReleaseInvariants"},
      {"SelfAuditExecutionDetails", 2, "version_code", kOptional, F::TYPE_STRING},
  });
}

// Everything that departs from "optional, no default, unpacked, ascending" is
// listed here, so an accidental extra or a missing one shows up.
TEST(TarnwickRecordsSchemaTest, OnlyTheStatedFieldsDepartFromTheDefaults) {
  std::set<std::string> packed, with_default, maps, deprecated;
  // Keyed by the oneof's own name, not its message: two oneofs of the same name would append their
  // numbers to one list.
  std::map<std::string, std::vector<int>> oneofs;
  std::map<std::string, std::vector<std::pair<int, int>>> reserved;
  for (const auto* message : schema_test::AllMessages(RecordsFile())) {
    // AllMessages also yields the entry message generated for a map field. Skipping it keeps its
    // key and value fields out of the sets.
    if (message->options().map_entry()) continue;
    // Messages without reserved ranges get no key, so the comparison below also fails when a new
    // message gains one.
    if (message->reserved_range_count() > 0) reserved[message->name()] = schema_test::ReservedRanges(message);
    for (int i = 0; i < message->oneof_decl_count(); ++i) {
      const auto* oneof = message->oneof_decl(i);
      for (int j = 0; j < oneof->field_count(); ++j) oneofs[oneof->name()].push_back(oneof->field(j)->number());
    }
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      SCOPED_TRACE(Name(field));
      // A required field would make parsing fail for bytes that lack it, so adding one would break
      // the reading of batches already written.
      EXPECT_FALSE(field->is_required());
      // Singular fields must tell unset from zero; repeated fields have no presence and are let
      // through.
      EXPECT_TRUE(field->is_repeated() || field->has_presence());
      if (field->is_packed()) packed.insert(Name(field));
      // True just for a default written in the schema, not for the implicit zero or first
      // enumeration value.
      if (field->has_default_value()) with_default.insert(Name(field));
      if (field->is_map()) maps.insert(Name(field));
      if (field->options().deprecated()) deprecated.insert(Name(field));
    }
  }
  // Whole sets are compared, so both a new packed field and a lost packed option fail. Changing
  // the option changes the bytes written, as RepeatedEncodingsAndTheMap shows.
  EXPECT_EQ(packed, (std::set<std::string>{"VmSnapshotFailureDetails.snapshot_failure_reasons",
                                           "VmSnapshotFailureDetails.restore_failure_reasons"}));
  EXPECT_EQ(with_default, std::set<std::string>{"AppInstallDetails.app_type"});
  EXPECT_EQ(maps, std::set<std::string>{"HaxmVcpuMetricsDetails.exits_by_reason"});
  EXPECT_EQ(deprecated, (std::set<std::string>{"GameLaunchDetails.refresh_rate", "DeepLinkDetails.referrer"}));
  // Numbers are in declaration order within each oneof. Two of the oneofs have a single member,
  // which leaves room for alternatives without moving an existing field into a oneof.
  EXPECT_EQ(oneofs, (std::map<std::string, std::vector<int>>{{"timing_type", {1, 2}},
                                                             {"command_specific_details", {2}},
                                                             {"error_specific_details", {3}},
                                                             {"gpu_driver_currentness", {7, 8, 9}}}));
  // The end is exclusive, so {4, 5} reserves the single number 4. The others reserve 8, 10 and 3;
  // the last is the field that CallerBytesSurviveAndCodesStayNumbers feeds in as unknown data.
  EXPECT_EQ(reserved, (std::map<std::string, std::vector<std::pair<int, int>>>{
                          {"TarnwickRecordBatch", {{4, 5}}},
                          {"SystemCompatibilityDetails", {{8, 9}}},
                          {"EmulatorExitDetails", {{10, 11}}},
                          {"OrvaneNotificationDetails", {{3, 4}}}}));

  // A map field is a repeated message on the wire. The entry type's name is derived from the field
  // name, so renaming the field would rename the entry too.
  const FieldDescriptor* map_field = HaxmVcpuMetricsDetails::descriptor()->FindFieldByName("exits_by_reason");
  EXPECT_EQ(map_field->number(), 10);
  EXPECT_EQ(map_field->message_type()->name(), "ExitsByReasonEntry");
  EXPECT_EQ(map_field->message_type()->map_key()->type(), F::TYPE_INT32);
  EXPECT_EQ(map_field->message_type()->map_value()->type(), F::TYPE_INT64);

  // Numbers that never occur are absent, not reserved.
  EXPECT_EQ(RecordDetails::descriptor()->FindFieldByNumber(42), nullptr);
  // A reserved number is refused by the schema compiler when a field tries to use it. 42 has no
  // such guard, so a later field could take it.
  EXPECT_FALSE(RecordDetails::descriptor()->IsReservedNumber(42));
  EXPECT_EQ(ZentrelEligibilityDetails::descriptor()->FindFieldByNumber(1), nullptr);
  // The first declared field has number 2, so the gap at 1 is in the numbering and not an effect
  // of declaration order.
  EXPECT_EQ(ZentrelEligibilityDetails::descriptor()->field(0)->number(), 2);
}

TEST(TarnwickRecordsSchemaTest, DeclarationOrderIsKeptButOutputFollowsNumbers) {
  // Field 16 is declared first, which makes this message a good probe: code that walks field(i)
  // sees 16 before 1, while serialized bytes have them the other way round.
  EXPECT_EQ(schema_test::DeclaredFieldNumbers(SessionInvariants::descriptor()),
            (std::vector<int>{16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18}));
  EXPECT_EQ(schema_test::DeclaredFieldNumbers(StrelixDetails::FlagsCheckoutDetails::descriptor()),
            (std::vector<int>{1, 2, 3, 8, 4, 6, 5, 7}));

  // The setters run in yet another order than the declarations or the numbers, so the expected
  // output can come from the field numbers alone.
  StrelixDetails::FlagsCheckoutDetails checkout;
  // Calling the mutable accessor is enough to make an empty submessage present, so it is written
  // and printed.
  checkout.mutable_latest_on_disk_snapshot();
  checkout.mutable_committed_snapshot();
  checkout.set_latest_flags_differ(true);
  checkout.set_latest_experiment_token_differs(true);
  checkout.set_use_site(1);
  checkout.set_use_site_count(2);
  checkout.set_strelix_module_start_timestamp_sec(3);
  // An explicit false is still present in proto2 and is written; without this call field 7 would
  // be missing from both lists.
  checkout.set_immediate_sync_available(false);
  EXPECT_EQ(schema_test::WireFieldNumbers(checkout.SerializeAsString()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The text output is sorted by number as well: latest_experiment_token_differs is field 8,
  // declared fourth, yet it prints last.
  EXPECT_EQ(TopLevelTextFields(checkout.DebugString()),
            (std::vector<std::string>{"latest_on_disk_snapshot", "committed_snapshot", "latest_flags_differ",
                                      "use_site", "strelix_module_start_timestamp_sec", "use_site_count",
                                      "immediate_sync_available", "latest_experiment_token_differs"}));

  SessionInvariants invariants;
  invariants.mutable_os();
  invariants.set_tarnwick_windows_id("w");
  // os is field 1 and empty, but still leaves its tag, ahead of field 16 that is declared before
  // it.
  EXPECT_EQ(schema_test::WireFieldNumbers(invariants.SerializeAsString()), (std::vector<int>{1, 16}));
}

// One value to probe in one enumeration, along with the total count of its values. An enumeration
// may appear in several rows, each repeating the count.
struct EnumCase {
  const char* name;
  int value_count;
  const char* sample;
  int number;
};

TEST(TarnwickRecordsSchemaTest, EnumerationsKeepTheirValues) {
  // The two hypervisor enumerations number the same backend differently: WHPX is 1 in
  // HypervisorInvariants.HypervisorType but HYPERVISOR_TYPE_WHPX is 2 in the top-level
  // HypervisorType. Their numbers must not be copied from one to the other.
  const std::vector<EnumCase> cases = {
      {"VmSnapshotState.SnapshotStatus", 3, "SNAPSHOT_STATUS_NORMAL_BOOT", 2},
      {"ReleaseChannel", 29, "RELEASE_CHANNEL_EARLY_ACCESS", 28},
      {"DiskInterfaceType", 19, "UNKNOWN", 0},
      {"DiskInterfaceType", 19, "TYPE_1394", 5},
      {"HypervisorInvariants.HypervisorType", 3, "WHPX", 1},
      {"HypervisorType", 4, "HYPERVISOR_TYPE_WHPX", 2},
      {"SecureEnvErrorDetails.ErrorSource", 3, "UNKNOWN", 0},
      {"LaunchGameSource", 15, "LAUNCH_GAME_SOURCE_CLIENT_SETTINGS_REQUEST", 4},
      {"BiosV12nStatus", 18, "BIOS_V12N_STATUS_INSTALL_HYPERVISOR_FAILED", 17},
      {"CompatibilityMinRequirement", 16, "COMPATIBILITY_MIN_REQUIREMENT_DISPLAY_NOT_FOUND", 15},
      {"AppInstallDetails.AcquisitionState", 4, "ACQUIRE_WITH_QUISTEL", 3},
      {"NativeCpuInfoDiffDetails.CpuInfo.CpuManufacturer", 3, "CPU_MANUFACTURER_AMD", 2},
      {"VmSnapshotFailureDetails.SnapshotFailureReason", 10, "SNAPSHOT_FAILURE_REASON_VM_KILLED_BUT_TIMED_OUT", 9},
      {"WaveFormat.WaveFormatSubFormat", 9, "KSDATAFORMAT_SUBTYPE_MPEG", 8},
      {"HaxmExitReason", 20, "HAXM_EXIT_OTHER", 19},
      {"OrvaneBootDetails.BootStage", 19, "BOOT_STAGE_PCS_CONTROL_SERVICE_SET", 18},
      {"TarnwickInstallerDetails.InstallerExperimentInfo.FeatureStatus", 4, "FEATURE_STATUS_ENABLED", 3},
      {"TextureFormat", 14, "TEXTURE_FORMAT_PVRTC2", 13},
      {"ShortcutEventResult", 12, "SHORTCUT_EVENT_RESULT_SHORTCUT_DETAILS_UNAVAILABLE", 11},
      {"ServiceExitReason", 12, "SERVICE_EXIT_REASON_SESSION_ENDING", 11},
      {"DiskArtifactType", 3, "DISK_ARTIFACT_TYPE_LOGS_DIR", 2},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* descriptor = schema_test::FindEnum(std::string(kPackage) + "." + c.name);
    ASSERT_NE(descriptor, nullptr);
    // Adding a value to a listed enumeration fails here until its count is raised, even when the
    // sampled value is unchanged.
    EXPECT_EQ(descriptor->value_count(), c.value_count);
    const auto* value = descriptor->FindValueByName(c.sample);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), c.number);
  }

  std::set<std::string> deprecated;
  const auto* channels = ReleaseChannel_descriptor();
  for (int i = 0; i < channels->value_count(); ++i) {
    if (channels->value(i)->options().deprecated()) deprecated.insert(channels->value(i)->name());
  }
  EXPECT_EQ(deprecated, (std::set<std::string>{"RELEASE_CHANNEL_FISHFOOD", "RELEASE_CHANNEL_NIGHTLY",
                                               "RELEASE_CHANNEL_CROWDFOOD_WEEKLY",
                                               "RELEASE_CHANNEL_CROWDFOOD_NIGHTLY"}));
  ReleaseInvariants release;
  // 0x10 is field 2 with wire type 0 (2 << 3 | 0), and 0x06 is its value. Being deprecated changes
  // nothing in parsing: 6 is still known and prints by name.
  ASSERT_TRUE(release.ParseFromString(std::string("\x10\x06", 2)));
  EXPECT_NE(release.DebugString().find("release_channel: RELEASE_CHANNEL_NIGHTLY"), std::string::npos);
}

TEST(TarnwickRecordsSchemaTest, PresenceAndEmptiness) {
  SessionInvariants invariants;
  EXPECT_EQ(invariants.ByteSizeLong(), 0u);
  invariants.mutable_locale();  // present but empty: its tag and a zero length
  // 0x3a is field 7 with wire type 2 (7 << 3 | 2), followed by length 0. The explicit size 2 is
  // needed because the string would otherwise end at the zero byte.
  EXPECT_EQ(invariants.SerializeAsString(), std::string("\x3a\x00", 2));

  AppInstallDetails install;
  EXPECT_FALSE(install.has_app_type());
  // Reading an unset field gives the schema's default without setting it, so the message still
  // takes no bytes. A reader with a different default would see a different value.
  EXPECT_EQ(install.app_type(), AppInstallDetails::APP_TYPE_ORVANE);
  EXPECT_EQ(install.ByteSizeLong(), 0u);

  ClientTimingInfo timing;
  timing.mutable_instant_timing()->set_client_time_usec(1);
  timing.mutable_elapsed_timing();
  // Both timings belong to the oneof timing_type, so asking for the elapsed one clears the instant
  // one together with its time, even though nothing is stored in the new one yet.
  EXPECT_FALSE(timing.has_instant_timing());
  EXPECT_EQ(timing.timing_type_case(), ClientTimingInfo::kElapsedTiming);

  HwDetails::Gpu gpu;
  gpu.set_primary_driver_currentness(GRAPHICS_DRIVER_CURRENTNESS_CURRENT);
  gpu.set_default_driver_currentness(GRAPHICS_DRIVER_CURRENTNESS_ANCIENT);
  // The same rule for enumeration members: the second setter drops the first value, so just one of
  // fields 7, 8 and 9 can be carried per Gpu.
  EXPECT_FALSE(gpu.has_primary_driver_currentness());
  EXPECT_EQ(gpu.gpu_driver_currentness_case(), HwDetails::Gpu::kDefaultDriverCurrentness);
}

TEST(TarnwickRecordsSchemaTest, RepeatedEncodingsAndTheMap) {
  VmSnapshotFailureDetails failures;
  failures.add_snapshot_failure_reasons(VmSnapshotFailureDetails::SNAPSHOT_FAILURE_REASON_SLEEP_GPU_FAILED);
  failures.add_snapshot_failure_reasons(VmSnapshotFailureDetails::SNAPSHOT_FAILURE_REASON_SLEEP_VM_FAILED);
  // Packed form: 0x0a is field 1 with wire type 2, then a length of 2, then the values 1 and 2
  // with no tags of their own.
  EXPECT_EQ(failures.SerializeAsString(), std::string("\x0a\x02\x01\x02", 4));
  VmSnapshotFailureDetails unpacked_input;
  // Field 2 is declared packed, but here each value has its own tag, 0x10. Parsers must accept
  // both forms, and the values 1 and 3 both arrive as elements.
  ASSERT_TRUE(unpacked_input.ParseFromString(std::string("\x10\x01\x10\x03", 4)));
  EXPECT_EQ(unpacked_input.restore_failure_reasons_size(), 2);

  TscOffsetDetails offsets;  // every other repeated scalar stays unpacked
  offsets.add_offsets(1);
  offsets.add_offsets(2);
  // Unpacked form: the tag 0x10 (field 2, wire type 0) is repeated before each value, so two
  // values take four bytes here as well.
  EXPECT_EQ(offsets.SerializeAsString(), std::string("\x10\x01\x10\x02", 4));

  // Two entries for key 5 (field 10, entry key 1, value 2): the later one wins.
  HaxmVcpuMetricsDetails vcpu;
  // 0x52 is field 10 with wire type 2 and 0x04 the entry's length. Then 08 05 is key 5 and 10 01
  // is value 1; the second entry repeats the key with value 7.
  ASSERT_TRUE(vcpu.ParseFromString(std::string("\x52\x04\x08\x05\x10\x01\x52\x04\x08\x05\x10\x07", 12)));
  ASSERT_EQ(vcpu.exits_by_reason_size(), 1);
  EXPECT_EQ(vcpu.exits_by_reason().at(5), 7);
}

TEST(TarnwickRecordsSchemaTest, CallerBytesSurviveAndCodesStayNumbers) {
  // Details whose OrvaneNotificationDetails holds the reserved field 3 (= 42).
  const std::string caller_details("\xe2\x02\x02\x18\x2a", 5);
  RecordDetails parsed;
  // The tag takes two bytes: e2 02 decodes to 0x62 + 2 * 128 = 354, which is field 44 with wire
  // type 2. Its two bytes of content are 18 2a, field 3 as a varint.
  ASSERT_TRUE(parsed.ParseFromString(caller_details));
  // The unknown field stays in the submessage where it was found, so it has to be looked for there
  // and not in the outer details.
  EXPECT_EQ(parsed.orvane_notification_details().GetReflection()
                ->GetUnknownFields(parsed.orvane_notification_details()).field_count(), 1);

  TarnwickRecordBatch batch;
  Record* record = batch.add_records();
  // event_code is an int64, not an enumeration. A proto2 enumeration field would set an unlisted
  // number aside as unknown; this one keeps it and prints it as a number.
  record->set_event_code(12345);  // a code the enumeration does not name
  // MergeFrom carries unknown fields along, which is what lets the reserved field reach the batch.
  record->mutable_event_details()->MergeFrom(parsed);
  TarnwickRecordBatch reread;
  ASSERT_TRUE(reread.ParseFromString(batch.SerializeAsString()));
  // Comparing bytes is sound here because the details hold a single field, so no reordering can
  // come between input and output.
  EXPECT_EQ(reread.records(0).event_details().SerializeAsString(), caller_details);
  EXPECT_NE(reread.DebugString().find("event_code: 12345\n"), std::string::npos);

  // record still points into batch, since no record was added after it. The lowest int64 takes the
  // longest varint, ten bytes, and must come back unchanged.
  record->set_event_code(INT64_MIN);
  // ParseFromString clears reread first, so records(0) is the new record and not the one from the
  // earlier parse.
  ASSERT_TRUE(reread.ParseFromString(batch.SerializeAsString()));
  EXPECT_EQ(reread.records(0).event_code(), INT64_MIN);
}

}  // namespace
}  // namespace wireless_orvane_nimbra_tarnwick
