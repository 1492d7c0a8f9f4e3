/*
 * Checks the stack dumper through its public calls and the flags that steer it. A flag set here
 * reaches the dumper through its update hook, so a new value takes effect at the next call. Flags
 * are shared by the whole process, so the tests that change one put its default back, which the
 * defaults test relies on in whatever order they run.
 */
#include "base/examine_stack.h"

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(bool, skip_address_map);
ABSL_DECLARE_FLAG(std::string, procfs_prefix);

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
  EXPECT_THAT(trace, HasSubstr("TraceFromANamedFunction"));
}

void CountPieces(const char*, void* count) { ++*static_cast<int*>(count); }

// The dumper calls the writer once per frame, so the count of pieces is the count of frames. The
// first dump must exceed 2 frames, or the limit of 2 would prove nothing.
TEST(ExamineStackTest, TheFrameLimitBoundsTheDump) {
  int all = 0;
  DumpStackTraceTo(0, &CountPieces, &all);
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  int limited = 0;
  DumpStackTraceTo(0, &CountPieces, &limited);
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  EXPECT_GT(all, 2);
  EXPECT_EQ(limited, 2);
}

TEST(ExamineStackTest, TheFlagsHaveTheirDefaults) {
  EXPECT_EQ(absl::GetFlag(FLAGS_dump_stack_frames_limit), 128);
  EXPECT_TRUE(absl::GetFlag(FLAGS_symbolize_stacktrace));
  EXPECT_FALSE(absl::GetFlag(FLAGS_dump_all_maps_on_failure));
  EXPECT_FALSE(absl::GetFlag(FLAGS_skip_address_map));
  EXPECT_EQ(absl::GetFlag(FLAGS_procfs_prefix), "/proc");
}

TEST(ExamineStackTest, TheProcfsPrefixHookStoresTheNewValue) {
  absl::SetFlag(&FLAGS_procfs_prefix, "/elsewhere");
  EXPECT_EQ(ProcfsPrefix(), "/elsewhere");
  absl::SetFlag(&FLAGS_procfs_prefix, "/proc");
  EXPECT_EQ(ProcfsPrefix(), "/proc");
}

}  // namespace
}  // namespace base
