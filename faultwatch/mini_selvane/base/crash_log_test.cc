/*
 * Checks that a crash line looks like the line LOG or PLOG would write, and that writing it leaves
 * the thread's error state alone. Each test captures standard error, writes a crash line and
 * matches the text. The zone fixture changes TZ around its test, so the noted UTC offset has to
 * show up in the time. The last test switches the process-wide logging destination to show that
 * crash lines obey it.
 */
#include "mini_selvane/base/crash_log.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "test_support/test_support.h"

namespace mini_selvane {
namespace {

using testing::MatchesRegex;

// "[pid:tid:YYYYMMDD,HHMM" of a line: what a crash line and a LOG line
// written in the same minute share.
std::string PrefixToTheMinute(const std::string& line) {
  // The first colon ends the process id and the second the thread id; the 13 characters after it
  // are "YYYYMMDD,HHMM" (8 + 1 + 4), so seconds and milliseconds are left out.
  size_t second_colon = line.find(':', line.find(':') + 1);
  return line.substr(0, second_colon + 1 + 13);
}

// A zone half an hour off the hour, so that a line in UTC cannot pass.
class CrashLogInZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    if (zone != nullptr) saved_zone_ = zone;
    // POSIX counts the offset westward, so "-5:30" puts local time ahead of UTC: 12:00 UTC reads
    // 17:30. The C library takes the change up at tzset().
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_zone_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_zone_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_zone_;
};

TEST_F(CrashLogInZoneTest, WritesTheLineLogWouldWrite) {
  // Has to come after SetUp() has changed the zone, since the offset is noted at this call.
  PrepareCrashLogging();
  constexpr CrashLogLine kLine = CRASH_LOG_LINE(ERROR, "crash server did not respond");
  // Both lines in one minute: try again if a minute turned between them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    test_support::LogCapture capture;
    WriteCrashLogLine(kLine);
    LOG(ERROR) << "crash server did not respond";
    std::string text = capture.Take();
    size_t end_of_first = text.find('\n');
    ASSERT_NE(end_of_first, std::string::npos);
    std::string crash_line = text.substr(0, end_of_first + 1);
    std::string log_line = text.substr(end_of_first + 1);
    EXPECT_THAT(crash_line, MatchesRegex(R"(\[[0-9]+:[0-9]+:[0-9]{8},[0-9]{6}\.[0-9]{3}:ERROR )"
                                         R"(crash_log_test\.cc:[0-9]+\] )"
                                         "crash server did not respond\n"));
    // Differing prefixes lead to a second attempt with a fresh capture. A crash line in UTC would
    // differ both times and reach the failure below.
    if (PrefixToTheMinute(crash_line) != PrefixToTheMinute(log_line)) continue;
    EXPECT_EQ(PrefixToTheMinute(crash_line), PrefixToTheMinute(log_line));
    return;
  }
  ADD_FAILURE() << "the crash line's time is not the local time of a LOG line";
}

TEST(CrashLogTest, AppendsTheSystemErrorAsPlogDoes) {
  const DWORD kErrors[] = {2, 0xDEAD};  // one with a system text, one without
  for (DWORD error : kErrors) {
    test_support::LogCapture capture;
    WriteCrashLogLineWithError(CRASH_LOG_LINE(WARNING, "SetEvent"), error);
    std::string line = capture.Take();
    std::string expected = "] SetEvent: " + SystemErrorText(error) + "\n";
    // Keeps the subtraction below from wrapping around when the line is shorter than the expected
    // ending.
    ASSERT_GE(line.size(), expected.size());
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << line;
    EXPECT_THAT(line, testing::HasSubstr(":WARNING crash_log_test.cc:"));
  }
}

TEST(CrashLogTest, KeepsErrnoAndWritesOnlyToStandardError) {
  {
    test_support::LogCapture capture;
    errno = EAGAIN;
    SetLastError(5);
    WriteCrashLogLine(CRASH_LOG_LINE(INFO, "kept"));
    // Both error values are compared before the capture is read, so that reading it cannot disturb
    // them.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_THAT(capture.Take(), testing::EndsWith("] kept\n"));
  }
  LoggingSettings settings;
  // The standard error bit is clear here, so the crash line must be dropped.
  settings.logging_dest = LOG_TO_SYSTEM_DEBUG_LOG;
  ConfigureLogging(settings);
  testing::internal::CaptureStderr();
  WriteCrashLogLine(CRASH_LOG_LINE(ERROR, "not written"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mini_selvane
