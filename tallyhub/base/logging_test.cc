#include "base/logging.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

TEST(LoggingTest, PrefixHasSeverityEpochSecondsThreadAndBaseName) {
  std::string prefix = FormatPrefix(WARNING, "/some/dir/tarnwick_recorder.cc", 88);
  EXPECT_THAT(prefix, MatchesRegex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ "
                                   "tarnwick_recorder\\.cc:88\\] "));
}

TEST(LoggingTest, LinesGoToStandardError) {
  testing::internal::CaptureStderr();
  LOG(ERROR) << "Failed to batch events.";
  LOG(INFO) << "number " << 42;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ContainsRegex("E0000 00:00:[0-9.]+ +[0-9]+ logging_test\\.cc:[0-9]+\\] "
                                 "Failed to batch events\\.\n"));
  EXPECT_THAT(err, ContainsRegex("I0000 [^\n]*\\] number 42\n"));
}

TEST(LoggingTest, VerboseLoggingIsOff) {
  testing::internal::CaptureStderr();
  VLOG(1) << "hidden";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

class CapturingSink : public LogSink {
 public:
  void Send(LogSeverity severity, std::string_view line) override { lines += line; }
  std::string lines;
};

TEST(LoggingTest, SinkOnlySkipsStandardError) {
  CapturingSink sink;
  testing::internal::CaptureStderr();
  LogMessage(__FILE__, 7, ERROR, &sink, /*log_normally=*/false).stream() << "to sink";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(sink.lines, ContainsRegex("logging_test\\.cc:7\\] to sink\n"));
}

TEST(LoggingDeathTest, FailedChecksEndTheProcessWithTheCondition) {
  int two = 2;
  EXPECT_DEATH(CHECK(two == 3) << "extra", "Check failed: two == 3 extra");
  EXPECT_DEATH(CHECK_EQ(two, 3) << "why", "Check failed: two == 3 \\(2 vs. 3\\) why");
  EXPECT_DEATH(CHECK_OK(absl::InternalError("boom")), "Check failed: .* is OK .*boom");
  EXPECT_DEATH(LOG(FATAL) << "fatal line", "F0000 .*fatal line");
}

TEST(LoggingTest, PassingChecksDoNothing) {
  testing::internal::CaptureStderr();
  CHECK(true) << "never";
  CHECK_LT(1, 2);
  CHECK_OK(absl::OkStatus());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace base_logging
