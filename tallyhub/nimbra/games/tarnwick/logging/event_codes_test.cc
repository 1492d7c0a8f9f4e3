// The event-code enumeration: its blocks, the recorder's own codes and the
// value options that annotate codes for readers of the uploaded data.

#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "nimbra/games/tarnwick/logging/event_codes.pb.h"

namespace tarnwick::logging {
namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;

// The descriptor belongs to the generated code and lasts as long as the program, so the pointer
// can be used freely by the tests.
const google::protobuf::EnumDescriptor* Codes() { return TarnwickEventCode_descriptor(); }

// "10001-10006, 10008" -> {10001, ..., 10006, 10008}.
std::set<int> ExpandRanges(const std::string& text) {
  std::set<int> numbers;
  // The separator is a comma and a space. With the space left out, two entries would stay one part
  // and fail to parse as numbers.
  for (absl::string_view part : absl::StrSplit(text, ", ")) {
    // A part without a dash yields one piece that is both front and back, so "10008" runs from
    // 10008 to 10008, while "10001-10006" yields both ends.
    std::vector<absl::string_view> ends = absl::StrSplit(part, '-');
    int first = 0, last = 0;
    EXPECT_TRUE(absl::SimpleAtoi(ends.front(), &first) && absl::SimpleAtoi(ends.back(), &last)) << part;
    for (int n = first; n <= last; ++n) numbers.insert(n);
  }
  return numbers;
}

TEST(EventCodesTest, FileDeclaresOneEnumerationAndFourValueOptions) {
  const auto* file = Codes()->file();
  EXPECT_EQ(file->name(), "nimbra/games/tarnwick/logging/event_codes.proto");
  EXPECT_EQ(file->package(), "tarnwick.logging");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // ASSERT guards the indexed access that follows; going on with no dependency would read past the
  // end.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(Codes()->name(), "TarnwickEventCode");
  // The block counts in the next test add up to the same 590, so adding a code means changing this
  // number and the count and range of its block.
  EXPECT_EQ(Codes()->value_count(), 590);

  struct OptionCase {
    const char* name;
    int number;
    FieldDescriptor::Type type;
  };
  // Listed in the order of declaration, because the loop below compares by index. Reordering the
  // options in the proto fails this test even when their numbers stay the same.
  const std::vector<OptionCase> options = {{"description", 320991228, FieldDescriptor::TYPE_STRING},
                                           {"histogram", 356980671, FieldDescriptor::TYPE_BOOL},
                                           {"metric", 356983357, FieldDescriptor::TYPE_BOOL},
                                           {"summarized", 435656701, FieldDescriptor::TYPE_BOOL}};
  ASSERT_EQ(file->extension_count(), static_cast<int>(options.size()));
  for (size_t i = 0; i < options.size(); ++i) {
    const FieldDescriptor* extension = file->extension(i);
    SCOPED_TRACE(options[i].name);
    EXPECT_EQ(extension->name(), options[i].name);
    EXPECT_EQ(extension->number(), options[i].number);
    EXPECT_EQ(extension->type(), options[i].type);
    // Confirms that the option extends enum values and not some other kind of descriptor.
    EXPECT_EQ(extension->containing_type()->full_name(), "google.protobuf.EnumValueOptions");
  }
}

TEST(EventCodesTest, BlocksHoldTheirValuesAndOpenWithAReservedValue) {
  struct BlockCase {
    const char* prefix;
    int first;
    int last;
    // Stated apart from the range as a cross-check: 50000 to 50011 spans 12 numbers, less 3 absent
    // ones gives 9.
    int count;
    // Numbers inside the range that must have no value. Giving one of them to a new code fails the
    // test.
    std::set<int> absent;
  };
  const std::vector<BlockCase> blocks = {
      {"", 0, 8, 9, {}},
      {"EMULATOR_", 10000, 10061, 62, {}},
      {"TKC_", 20000, 20015, 16, {}},
      {"TKV_", 30000, 30379, 376, {30188, 30189, 30194, 30310}},
      {"GUEST_", 40000, 40022, 23, {}},
      {"HYPERVISOR_", 50000, 50011, 9, {50001, 50002, 50003}},
      {"INTEGRITY_CHECK_", 60000, 60029, 30, {}},
      {"INTEGRITY_CHECK_", 61001, 61013, 13, {}},
      {"DEVELOPER_EDITION_", 70000, 70007, 8, {}},
      {"INSTALLER_", 80000, 80043, 44, {}},
  };
  int total = 0;
  for (const BlockCase& block : blocks) {
    SCOPED_TRACE(block.first);
    int count = 0;
    for (int n = block.first; n <= block.last; ++n) {
      const EnumValueDescriptor* value = Codes()->FindValueByNumber(n);
      // A gap is checked for being empty and then skipped, so it doesn't enter the count.
      if (block.absent.count(n) > 0) {
        EXPECT_EQ(value, nullptr) << n;
        continue;
      }
      // ASSERT, since the name is read through this pointer on the next line.
      ASSERT_NE(value, nullptr) << n;
      // The first block has an empty prefix, which matches any name, so only its numbers are
      // checked here.
      EXPECT_TRUE(absl::StartsWith(value->name(), block.prefix)) << value->name();
      ++count;
    }
    EXPECT_EQ(count, block.count);
    total += count;
    // Selects the blocks that open on a positive multiple of 1000. The block at 0 opens with the
    // unknown code, and the one at 61001 continues the INTEGRITY_CHECK_ prefix without a reserved
    // value of its own. The lookup can't be null, as the loop above has already asserted the first
    // number.
    if (block.first % 1000 == 0 && block.first > 0) {
      EXPECT_EQ(Codes()->FindValueByNumber(block.first)->name(), std::string(block.prefix) + "RESERVED");
    }
  }
  EXPECT_EQ(total, Codes()->value_count());  // nothing outside the blocks
}

TEST(EventCodesTest, NamesKeepTheirNumbers) {
  struct NameCase {
    const char* name;
    int number;
  };
  // Holds all nine of the recorder's own codes and a sample of the rest, including neighbours of
  // gaps, such as 30309 and 30311 around the absent 30310. A value inserted with its followers
  // shifted by one would show up here, although the block ranges might still hold.
  const std::vector<NameCase> names = {
      {"UNKNOWN_EVENT_CODE", 0},
      {"RECORDER_INSTANCE_CREATED", 1},
      {"RECORDER_SHUTDOWN", 2},
      {"RECORDER_RATE_LIMIT_EXCEEDED", 3},
      {"RECORDER_UNFINISHED_DURATION_EVENT", 4},
      {"RECORDER_EVENTS_REMAINING_ON_SHUTDOWN", 5},
      {"RECORDER_ACCESS_BEFORE_INITIALIZATION", 6},
      {"RECORDER_INITIALIZED_TWICE", 7},
      {"RECORDER_EXPORT_FAILED_AND_RETRIED_WITH_EMPTY_ACCESS_TOKEN", 8},
      {"EMULATOR_FRAME_TIME", 10008},
      {"EMULATOR_VCRUNTIME_DLL_COMPATIBLE", 10061},
      {"TKC_HOLLIN_INSTALLER_BROUGHT_TO_FOREGROUND_FAILURE", 20015},
      {"TKV_AUDIO_EXTERNAL_VOLUME_CHANGE", 30187},
      {"TKV_PARTNER_TRACKING_EVENT_INSTALLED", 30190},
      {"TKV__DATA_WIPE_REPAIR_REINSTALL_GAMES_CLICKED", 30261},
      {"TKV_IDENTITY_EMPTY_REFRESH_TOKEN_DETECTED", 30309},
      {"TKV_SERVICE_EXIT_ATTEMPTED", 30311},
      {"TKV_ENCRYPTION_KEY_LOCAL_BACKUP_FAILURE", 30379},
      {"GUEST_PRESSURE_STALL_INFORMATION", 40022},
      {"HYPERVISOR_USER_ACCEPTED_RESTART", 50004},
      {"HYPERVISOR_WHPX_ERROR", 50011},
      {"DEVELOPER_EDITION_ACTIVE_FOREGROUND_TIME", 70007},
      {"INSTALLER_STARTUP_STRELIX_INITIALIZATION_RESULT", 80043},
  };
  for (const NameCase& c : names) {
    // Looks up by name, the opposite direction to the block test, so a renamed code gives null and
    // is reported by its expected name.
    const EnumValueDescriptor* value = Codes()->FindValueByName(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_EQ(value->number(), c.number) << c.name;
  }
  EXPECT_EQ(TarnwickEventCode_Name(RECORDER_RATE_LIMIT_EXCEEDED), "RECORDER_RATE_LIMIT_EXCEEDED");
}

TEST(EventCodesTest, OptionsAnnotateExactlyTheStatedCodes) {
  // Expands to seven codes; 10007 is deliberately outside the ranges.
  const std::set<int> histogram_codes = ExpandRanges("10001-10006, 10008");
  const std::set<int> metric_codes = ExpandRanges(
      "10051, 10053-10056, 20001, 20005, 30007, 30027-30028, 30056-30059, 30085, 30095-30099, "
      "30103-30107, 30111, 30120, 30131, 30163-30166, 30197-30200, 30227, 30229, 30241, 30272-30275, "
      "30291, 30301, 30314-30315, 30341-30342, 30364, 30367-30368, 70007, 80011, 80026");
  // Expands to twelve codes, nine in the 10000 block and three in the 30000 block.
  const std::set<int> summarized_codes =
      ExpandRanges("10013-10014, 10019-10020, 10022-10023, 10057-10059, 30361-30363");

  // Collected over the whole enumeration and compared as complete sets, so an annotation too many
  // fails just like a missing one.
  std::set<int> seen_histogram, seen_metric, seen_summarized;
  for (int i = 0; i < Codes()->value_count(); ++i) {
    const EnumValueDescriptor* value = Codes()->value(i);
    const auto& options = value->options();
    // Code 0 and the reserved values must have no description, and all other codes must have one.
    // A new code without a description therefore fails the test.
    const bool unannotated = value->number() == 0 || absl::EndsWith(value->name(), "_RESERVED");
    EXPECT_EQ(options.HasExtension(description), !unannotated) << value->name();
    if (!unannotated) {
      // Presence alone would accept a description set to an empty string, so the text is checked
      // as well.
      EXPECT_FALSE(options.GetExtension(description).empty()) << value->name();
    }
    // An option that isn't set reads as false, so these sets don't tell an absent option from one
    // set to false.
    if (options.GetExtension(histogram)) seen_histogram.insert(value->number());
    if (options.GetExtension(metric)) seen_metric.insert(value->number());
    if (options.GetExtension(summarized)) seen_summarized.insert(value->number());
  }
  EXPECT_EQ(seen_histogram, histogram_codes);
  EXPECT_EQ(seen_metric, metric_codes);
  EXPECT_EQ(seen_summarized, summarized_codes);
}

}  // namespace
}  // namespace tarnwick::logging
