/*
 * Sends throwing and returning bodies through the guards and checks that exceptions arrive with
 * their type intact. Standard error is compared as a whole at the end, so output from a body that
 * returns would fail too.
 */
#include "crash_report/export_runner.h"

#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace crash_reporter {
namespace {

// Has no std::exception base, so it reaches the catch-all branch.
struct NotAStandardException {};

TEST(ExportRunnerTest, ReportsAndRethrowsWhatABodyThrows) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(RunExport("add_memory_range", []() -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_THROW(RunVoidExport("update_annotation", [] { throw NotAStandardException(); }),
               NotAStandardException);
  EXPECT_TRUE(RunExport("dump_status", [] { return true; }));
  EXPECT_EQ(RunGuarded("get_annotations", [] { return 7u; }), 7u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Faultwatch: exception in add_memory_range: x\n"
            "Faultwatch: exception in update_annotation\n");
}

}  // namespace
}  // namespace crash_reporter
