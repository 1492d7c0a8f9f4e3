/*
 * Checks both kinds of flag: the Abseil flag kept out of the registry, and the legacy flag over a
 * plain variable. The legacy tests register flags over variables of this file, change them through
 * the flag and look at the variable itself. Registered flags stay in the index until the process
 * ends, so tests put changed values back. Messages are checked by capturing standard error around
 * the call that logs.
 */
#include "base/commandlineflags.h"

#include <cstdint>
#include <string>

#include "absl/flags/reflection.h"
#include "base/init_vantora.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {
// Initialised as a constant, so it is already 0 when the hook below first runs during load.
int commandlineflags_test_updates = 0;
void CountUpdate() { ++commandlineflags_test_updates; }
}  // namespace

BASE_FLAG_WITH_UPDATE_HOOK(int32_t, commandlineflags_test_hooked, 1, "With a hook.", &CountUpdate);

namespace base {
namespace {

using ::testing::HasSubstr;

TEST(BaseFlagTest, AFlagStaysOutOfAbseilsRegistryAndItsHookRunsOnEveryChange) {
  // Null here shows that the flag is absent from Abseil's registry, although GetFlag reads it as
  // usual.
  EXPECT_EQ(absl::FindCommandLineFlag("commandlineflags_test_hooked"), nullptr);
  EXPECT_EQ(absl::GetFlag(FLAGS_commandlineflags_test_hooked), 1);
  // Once when attached at load, then after each change.
  EXPECT_EQ(commandlineflags_test_updates, 1);
  absl::SetFlag(&FLAGS_commandlineflags_test_hooked, 2);
  EXPECT_EQ(commandlineflags_test_updates, 2);
  // Going back to the default value counts as a change like any other, so the hook runs a third
  // time.
  absl::SetFlag(&FLAGS_commandlineflags_test_hooked, 1);
  EXPECT_EQ(commandlineflags_test_updates, 3);
}

TEST(V1FlagTest, TypeNamesAreTakenAfterTheirLastColon) {
  using Type = CommandLineV1Flag::Type;
  struct Case {
    const char* name;
    Type type;
  };
  // The empty name has no colon and equals no known name, so it ends as kUnknown just as "float"
  // does.
  for (const Case& c : {Case{"bool", Type::kBool}, Case{"int32", Type::kInt32},
                        Case{"base::int64", Type::kInt64}, Case{"uint64", Type::kUint64},
                        Case{"double", Type::kDouble}, Case{"std::string", Type::kString},
                        Case{"float", Type::kUnknown}, Case{"", Type::kUnknown}}) {
    EXPECT_EQ(V1FlagTypeFromName(c.name), c.type) << c.name;
  }
}

TEST(V1FlagTest, TheStartUpFlagsKeepTheirDefaultsInTheLibrarysIndexOnly) {
  struct Case {
    const char* name;
    const char* value;
    const void* storage;
  };
  for (const Case& c : {Case{"uid", "", &FLAGS_uid}, Case{"gid", "=uid", &FLAGS_gid},
                        Case{"nice_priority_level", "0", &FLAGS_nice_priority_level},
                        Case{"syslog_on_start", "false", &FLAGS_syslog_on_start},
                        Case{"data_version", "", &FLAGS_data_version}}) {
    // The lookup is by the variable's address; the name is only compared afterwards. The expected
    // values hold as long as nothing in this test program has changed these flags.
    CommandLineV1Flag* flag = FindV1FlagByStorage(c.storage);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->Name(), c.name);
    EXPECT_EQ(flag->CurrentValue(), c.value) << c.name;
    EXPECT_EQ(flag->DefaultValue(), c.value) << c.name;
    EXPECT_EQ(absl::FindCommandLineFlag(c.name), nullptr) << c.name;
  }
}

int32_t test_v1_number = 5;
const int32_t test_v1_number_default = 5;
std::string test_v1_text = "a";
const std::string test_v1_text_default = "a";

// Zero passes. The cast is right only for an int32 flag, whose candidate value is an int32_t.
bool RefuseNegative(const char*, const void* value) {
  return *static_cast<const int32_t*>(value) >= 0;
}

TEST(V1FlagTest, ValuesChangeThroughTheFlagAndAValidatorGuardsThem) {
  // Static, so that a repeated run of the test in one process does not register the variable
  // twice.
  static CommandLineV1Flag* number = RegisterV1Flag(&test_v1_number, "test_v1_number", "int32", "",
                                                    __FILE__, &test_v1_number_default);
  number->SetValidator(&RefuseNegative);
  // The class's own private ParseFrom hides the public two-argument one, which is therefore called
  // through the base class.
  absl::CommandLineFlag* flag = number;
  std::string error;
  EXPECT_TRUE(flag->ParseFrom("12", &error));
  EXPECT_EQ(test_v1_number, 12);
  // The two refusals come from different steps: "-3" parses and is turned down by the validator,
  // while "twelve" fails to parse and never reaches it. Both leave 12 in place.
  EXPECT_FALSE(flag->ParseFrom("-3", &error));
  EXPECT_FALSE(flag->ParseFrom("twelve", &error));
  EXPECT_EQ(test_v1_number, 12);
  EXPECT_EQ(flag->TryGet<int32_t>(), 12);
  EXPECT_EQ(flag->DefaultValue(), "5");

  testing::internal::CaptureStderr();
  number->SetValidator(&RefuseNegative);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("] Ignoring SetValidator() for flag 'test_v1_number': validate-fn already "
                        "registered\n"));
  // Written straight to the variable, so the next run starts from 5 again.
  test_v1_number = 5;
}

TEST(V1FlagTest, SavedStateRestoresChangedValues) {
  static CommandLineV1Flag* text =
      RegisterV1Flag(&test_v1_text, "test_v1_text", "string", "", __FILE__, &test_v1_text_default);
  // Must come after the registration above, since only flags already in the index are saved.
  V1FlagState saved;
  std::string error;
  ASSERT_TRUE(text->SetFromText("changed", &error));
  EXPECT_EQ(test_v1_text, "changed");
  testing::internal::CaptureStderr();
  saved.Restore();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("] Restore saved value of test_v1_text to: a\n"));
  EXPECT_EQ(test_v1_text, "a");
}

int test_v1_unknown = 0;

TEST(V1FlagTest, AnUnknownTypeIsLoggedAndTakesNoValidator) {
  testing::internal::CaptureStderr();
  // The variable serves as its own default, as a flag of unknown type neither reads nor writes it.
  // The pointer is not static: a repeated run has to register again to log the message again.
  CommandLineV1Flag* flag =
      RegisterV1Flag(&test_v1_unknown, "test_v1_unknown", "Widget", "", __FILE__, &test_v1_unknown);
  flag->SetValidator(&RefuseNegative);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] Unknown flag type 'Widget'\n"));
  EXPECT_THAT(
      err,
      HasSubstr("] Flag 'test_v1_unknown' of encapsulated type should not have a validator\n"));
  std::string error;
  // No validator was installed, so the refusal comes from the parse step.
  EXPECT_FALSE(flag->SetFromText("1", &error));
}

}  // namespace
}  // namespace base
