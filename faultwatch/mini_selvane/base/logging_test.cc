#include "mini_selvane/base/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "test_support/test_support.h"
#include "tests/support/grouping_locale.h"

namespace mini_selvane {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;

// Read during static initialisation, before any test configures logging.
const uint32_t kDestinationAtLoad = GetLoggingDestination();

// The setting stays in force after the test that made it, until the next call.
void ConfigureDestination(uint32_t destination) {
  LoggingSettings settings;
  settings.logging_dest = destination;
  ConfigureLogging(settings);
}

TEST(LoggingTest, LineCarriesProcessThreadTimeSeverityAndSourceFile) {
  test_support::LogCapture capture;
  LOG(ERROR) << "hello " << 42;
  std::string line = capture.Take();
  std::string expected_start = "[" + std::to_string(getpid()) + ":";
  // With a start position of 0, rfind can match just at the beginning, so this tests for a prefix.
  EXPECT_EQ(line.rfind(expected_start, 0), 0u) << line;
  EXPECT_THAT(line, MatchesRegex(R"(\[[0-9]+:[0-9]+:[0-9]{8},[0-9]{6}\.[0-9]{3}:ERROR )"
                                 R"(logging_test\.cc:[0-9]+\] hello 42)"
                                 "\n"));
}

TEST(LoggingTest, SeverityNames) {
  const struct {
    LogSeverity severity;
    const char* name;
  } kCases[] = {
      {LOG_INFO, ":INFO "},       {LOG_WARNING, ":WARNING "},
      {LOG_ERROR, ":ERROR "},     {LOG_ERROR_REPORT, ":ERROR_REPORT "},
      {-2, ":VERBOSE2 "},
  };
  for (const auto& c : kCases) {
    test_support::LogCapture capture;
    // Built directly because LOG takes a severity by name and has none for -2. The temporary dies
    // at the end of the statement, so the line is written before Take() reads it. The path mixes
    // both separators to show that either one ends a folder name.
    LogMessage(__func__, "dir\\sub/file.cc", 7, c.severity).stream() << "x";
    EXPECT_THAT(capture.Take(), HasSubstr(std::string(c.name) + "file.cc:7] x\n")) << c.name;
  }
}

TEST(LoggingTest, WritesNothingUntilConfiguredThenStandardErrorOnly) {
  // Uses the value saved at load time, since an earlier test may have changed the destination by
  // now.
  EXPECT_EQ(kDestinationAtLoad, LOG_TO_FILE);
  test_support::ScopedTempDir dir;
  std::string debug_file = (dir.path() / "debugger.txt").string();
  setenv("PLATFORM_DEBUG_OUTPUT", debug_file.c_str(), 1);

  // Set explicitly so that the check does not depend on which tests ran before.
  ConfigureDestination(LOG_TO_FILE);
  testing::internal::CaptureStderr();
  LOG(ERROR) << "before";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ConfigureDestination(LOG_TO_STDERR);
  testing::internal::CaptureStderr();
  LOG(ERROR) << "after";
  EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith("] after\n"));
  EXPECT_EQ(test_support::ReadBytes(debug_file), "");

  // Replaces the standard error bit instead of adding to it, so this line goes to the debugger
  // output alone.
  ConfigureDestination(LOG_TO_SYSTEM_DEBUG_LOG);
  LOG(ERROR) << "to the debugger";
  EXPECT_THAT(test_support::ReadBytes(debug_file), EndsWith("] to the debugger\n"));
  unsetenv("PLATFORM_DEBUG_OUTPUT");
}

TEST(LoggingTest, Win32ErrorLineEndsWithSystemTextAndNumber) {
  test_support::LogCapture capture;
  // Set after the capture is in place and right before PLOG, so nothing in between can replace the
  // error that PLOG reads.
  SetLastError(ERROR_FILE_NOT_FOUND);
  PLOG(ERROR) << "CreateFile x";
  EXPECT_THAT(capture.Take(),
              EndsWith("] CreateFile x: The system cannot find the file specified. (2)\n"));
  // There is no text for 99999; 317 is the error left by the failed lookup.
  EXPECT_EQ(SystemErrorText(99999), "Error 317 while retrieving error 99999");
}

TEST(LoggingDeathTest, FatalLinesEndTheProcessAfterTheLine) {
  // Death tests match their pattern against the child's standard error, so the lines must go
  // there.
  ConfigureDestination(LOG_TO_STDERR);
  int one = 1, two = 2;
  EXPECT_DEATH(CHECK(one == two) << "more", R"(\] Check failed: one == two\. more)");
  EXPECT_DEATH(CHECK_EQ(one, two), R"(\] Check failed: one == two \(1 vs\. 2\)\. )");
  EXPECT_DEATH(NOTREACHED(), R"(FATAL logging_test\.cc:[0-9]+\] NOTREACHED hit\. )");
  // Set ahead of the death test so that the child has this error, number 5, when PLOG reads it.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_DEATH(PLOG(FATAL) << "gone", R"(\] gone: Access is denied\. \(5\))");
}

TEST(LoggingTest, LinesAndCheckTextsIgnoreTheHostsGlobalLocale) {
  test_support::ScopedGroupingGlobalLocale grouping;
  test_support::LogCapture capture;
  LOG(ERROR) << "value " << 1649 << ' ' << 2.5;
  EXPECT_THAT(capture.Take(), EndsWith("] value 1649 2.5\n"));
  std::unique_ptr<std::string> text =
      CheckOpText(1649, 1650, [](int a, int b) { return a == b; }, "a == b");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "a == b (1649 vs. 1650)");
}

TEST(LoggingTest, ChecksThatHoldLogNothing) {
  test_support::LogCapture capture;
  int value = 3;
  CHECK(value == 3);
  CHECK_EQ(value, 3);
  CHECK_LT(value, 4);
  // The check expands to a for statement, so the else belongs to this if. Were it an if of its
  // own, the else would bind to it and the failure would run whenever the check holds.
  if (value == 3)
    CHECK_GE(value, 3) << "never";
  else
    ADD_FAILURE() << "an else after a check binds to the caller's if";
  // A check that holds does not evaluate what is streamed into it, so "never" is absent too.
  EXPECT_EQ(capture.Take(), "");
}

}  // namespace
}  // namespace mini_selvane
