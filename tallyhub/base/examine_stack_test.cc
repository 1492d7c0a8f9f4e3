/*
 * Checks stack traces through the text they produce and through the flags that shape them. Setting
 * a flag by name in the registry runs its update hook, which stores the value where the stack code
 * reads it. These settings are process-wide, so each test that changes one sets the default again.
 */
#include "base/examine_stack.h"

#include <string>

#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept out of line so that its frame, with its name, is on the stack.
[[gnu::noinline]] std::string TraceFromANamedFunction() {
  std::string trace = CurrentStackTraceString();
  asm volatile("");  // keeps the call from becoming a tail call
  return trace;
}

TEST(ExamineStackTest, TheTraceHasItsHeadingAndSymbolizedFrames) {
  std::string trace = TraceFromANamedFunction();
  EXPECT_THAT(trace, StartsWith("Stack trace:\n"));
  // The heading is present even without frames, so this is the check that proves a frame was
  // captured and named.
  EXPECT_THAT(trace, HasSubstr("TraceFromANamedFunction"));
}

// The writer is called once per frame, so the count equals the number of frames shown.
void CountPieces(const char*, void* count) { ++*static_cast<int*>(count); }

TEST(ExamineStackTest, TheFrameLimitBoundsTheDump) {
  int all = 0;
  DumpStackTraceTo(0, &CountPieces, &all);
  absl::CommandLineFlag* limit = absl::FindCommandLineFlag("dump_stack_frames_limit");
  ASSERT_NE(limit, nullptr);
  std::string error;
  ASSERT_TRUE(limit->ParseFrom("2", &error)) << error;
  int limited = 0;
  DumpStackTraceTo(0, &CountPieces, &limited);
  ASSERT_TRUE(limit->ParseFrom("128", &error));
  // The unlimited stack must be deeper than two frames, or a count of 2 would not show that the
  // limit cut it.
  EXPECT_GT(all, 2);
  EXPECT_EQ(limited, 2);
}

TEST(ExamineStackTest, TheFlagsExistWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case& c :
       {Case{"dump_stack_frames_limit", "128"}, Case{"symbolize_stacktrace", "true"},
        Case{"dump_all_maps_on_failure", "false"}, Case{"skip_address_map", "false"},
        Case{"procfs_prefix", "/proc"}}) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->CurrentValue(), c.value) << c.name;
  }
}

TEST(ExamineStackTest, TheProcfsPrefixHookStoresTheNewValue) {
  absl::CommandLineFlag* prefix = absl::FindCommandLineFlag("procfs_prefix");
  std::string error;
  ASSERT_TRUE(prefix->ParseFrom("/elsewhere", &error));
  // Reads the copy stored by the hook, not the flag itself, so a hook that did not run would show
  // here.
  EXPECT_EQ(ProcfsPrefix(), "/elsewhere");
  ASSERT_TRUE(prefix->ParseFrom("/proc", &error));
  EXPECT_EQ(ProcfsPrefix(), "/proc");
}

}  // namespace
}  // namespace base
