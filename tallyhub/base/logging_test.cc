/*
 * Pins down the text that logging, check macros and raw-log functions produce, mostly by capturing
 * standard error around a statement and matching the line's prefix and message. Cases that end the
 * process run as death tests, whose patterns are matched against the child's standard error.
 * Nearly every pattern repeats parts of the same prefix (severity letter, zeroed date, epoch
 * seconds, thread id, base name), so a change to its format reaches tests throughout. Each capture
 * has to be read back before the next begins, because googletest allows one at a time.
 */
#include "base/logging.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/win_base.h"
#include "tests/support/grouping_locale.h"

namespace base_logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

TEST(LoggingTest, PrefixHasSeverityEpochSecondsThreadAndBaseName) {
  std::string prefix = FormatPrefix(WARNING, "/some/dir/tarnwick_recorder.cc", 88);
  // MatchesRegex must match the whole string, so this also fixes the single space that ends the
  // prefix.
  EXPECT_THAT(prefix, MatchesRegex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ "
                                   "tarnwick_recorder\\.cc:88\\] "));
}

TEST(LoggingTest, LinesGoToStandardError) {
  testing::internal::CaptureStderr();
  LOG(ERROR) << "Failed to batch events.";
  LOG(INFO) << "number " << 42;
  std::string err = testing::internal::GetCapturedStderr();
  // The capture holds both lines, so each is searched for with ContainsRegex instead of being
  // matched whole.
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
  // The temporary is destroyed at the end of this statement, after the text has been streamed in,
  // so the sink already holds the finished line when the checks below run.
  LogMessage(__FILE__, 7, ERROR, &sink, /*log_normally=*/false).stream() << "to sink";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(sink.lines, ContainsRegex("logging_test\\.cc:7\\] to sink\n"));
}

TEST(LoggingDeathTest, FailedChecksEndTheProcessWithTheCondition) {
  int two = 2;
  EXPECT_DEATH(CHECK(two == 3) << "extra", "Check failed: two == 3 extra");
  // The comparison form adds both values: two is 2, giving "(2 vs. 3)" between the condition and
  // the streamed text.
  EXPECT_DEATH(CHECK_EQ(two, 3) << "why", "Check failed: two == 3 \\(2 vs. 3\\) why");
  EXPECT_DEATH(CHECK_OK(absl::InternalError("boom")), "Check failed: .* is OK .*boom");
  EXPECT_DEATH(LOG(FATAL) << "fatal line", "F0000 .*fatal line");
}

TEST(LoggingTest, LinesAndCheckTextsIgnoreTheHostsGlobalLocale) {
  // Has to precede the logging, since a stream picks up the global locale when it is constructed.
  // The number 1649 has four digits, enough for grouping by thousands to show.
  test_support::ScopedGroupingGlobalLocale grouping;
  testing::internal::CaptureStderr();
  LOG(INFO) << "value " << 1649 << ' ' << 2.5;
  EXPECT_THAT(testing::internal::GetCapturedStderr(), ContainsRegex("\\] value 1649 2\\.5\n"));
  // Unequal values yield a heap-allocated string that the caller must delete.
  std::string* text = CheckEqImpl(1649, 1650, "a == b");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "a == b (1649 vs. 1650)");
  delete text;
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

namespace base_logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(LoggingTest, BaseNameTakesThePartAfterEitherSeparator) {
  EXPECT_STREQ(BaseName("a/b/c.cc"), "c.cc");
  EXPECT_STREQ(BaseName("C:\\src\\a\\b.cc"), "b.cc");
  // With mixed separators the last one of either kind counts: the result is "b.cc", not "x\b.cc".
  EXPECT_STREQ(BaseName("a/x\\b.cc"), "b.cc");
  EXPECT_STREQ(BaseName("plain.cc"), "plain.cc");
}

TEST(LoggingTest, TheThreadIdIsTheCallingThreads) {
  std::string prefix = FormatPrefix(INFO, "x.cc", 1);
  // The spaces on both sides keep the id from matching inside a longer number.
  EXPECT_THAT(prefix, HasSubstr(" " + std::to_string(GetCurrentThreadId()) + " x.cc:1] "));
}

TEST(LoggingTest, LinesAlsoReachTheDebuggerOutput) {
  std::string path = testing::TempDir() + "/logging_test_debugger.txt";
  // Clears what an earlier run may have left, since the file is later compared with the captured
  // text exactly.
  std::remove(path.c_str());
  setenv("PLATFORM_DEBUG_OUTPUT", path.c_str(), 1);
  testing::internal::CaptureStderr();
  LOG(WARNING) << "to both";
  std::string err = testing::internal::GetCapturedStderr();
  // Unset before the checks, so that later tests in this process don't write to the file.
  unsetenv("PLATFORM_DEBUG_OUTPUT");
  std::ifstream in(path);
  std::string debugger((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  // Checked before the equality below, which two empty strings would also satisfy.
  EXPECT_THAT(err, ContainsRegex("W0000 [^\n]*logging_test\\.cc:[0-9]+\\] to both\n"));
  EXPECT_EQ(debugger, err);
}

TEST(RawLogHooksTest, InternalMessagesBecomeLinesWithMappedSeverities) {
  struct Case {
    int abseil_severity;
    char letter;
  };
  // Values outside Abseil's range are covered too: -1 becomes I, while 4 and 5 become E. The value
  // 3, Abseil's fatal severity, is not in the table.
  for (const Case& c :
       {Case{-1, 'I'}, Case{0, 'I'}, Case{1, 'W'}, Case{2, 'E'}, Case{4, 'E'}, Case{5, 'E'}}) {
    testing::internal::CaptureStderr();
    ForwardRawLog(static_cast<absl::LogSeverity>(c.abseil_severity), "dir/absl_file.cc", 33,
                  "internal text");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith(std::string(1, c.letter) + "0000 00:00:")) << c.abseil_severity;
    EXPECT_THAT(err, HasSubstr(" absl_file.cc:33] internal text\n")) << c.abseil_severity;
  }
}

TEST(RawLogHooksTest, ThePrefixFillsTheBufferAndMovesItOn) {
  char buffer[256];
  char* position = buffer;
  int size = sizeof buffer;
  // Position and size are updated in place: a 40-character prefix would leave position at buffer +
  // 40 and size at 216.
  ASSERT_TRUE(RawLogFilterAndPrefix(absl::LogSeverity::kWarning, "C:\\src\\dir\\b.cc", 7, &position,
                                    &size));
  std::string prefix(buffer, position);
  EXPECT_THAT(prefix, MatchesRegex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ b\\.cc:7\\] "));
  EXPECT_EQ(size, static_cast<int>(sizeof buffer - prefix.size()));
}

TEST(RawLogHooksTest, APrefixThatDoesNotFitIsCutToTheBuffer) {
  char buffer[8];
  char* position = buffer;
  int size = sizeof buffer;
  ASSERT_TRUE(RawLogFilterAndPrefix(absl::LogSeverity::kInfo, "b.cc", 7, &position, &size));
  // Eight bytes hold seven characters and the terminator. Position stops on the terminator, and
  // the remaining size of 1 counts it.
  EXPECT_EQ(position, buffer + 7);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(std::string(buffer), "I0000 0");
}

TEST(RawLogHooksTest, TheLibrarysRawLinesTakeThePrefixAndAbseilsHooksStayFree) {
  testing::internal::CaptureStderr();
  RawLog(absl::LogSeverity::kWarning, "dir/zone.cc", 122, "raw %d", 5);
  // A line longer than the buffer is cut, and still ends the line.
  RawLog(absl::LogSeverity::kInfo, "dir/zone.cc", 123, "%s", std::string(5000, 'x').c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex("W0000 00:00:[0-9.]+ +[0-9]+ zone\\.cc:122\\] raw 5\n"
                                "I0000 00:00:[0-9.]+ +[0-9]+ zone\\.cc:123\\] x+\n"));
  // Both lines together stay below this bound although the second message alone has 5000
  // characters, which shows that it was cut.
  EXPECT_LT(err.size(), 3100u);
  // Abseil's own lines keep Abseil's form: the library took no hook.
  testing::internal::CaptureStderr();
  ABSL_RAW_LOG(WARNING, "abseil's %d", 6);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("] RAW: abseil's 6\n"));
  EXPECT_NE(absl::raw_logging_internal::internal_log_function.Load(), &ForwardRawLog);
}

TEST(RawLogHooksDeathTest, AFatalRawLinePrintsTheStackOnce) {
  EXPECT_DEATH({ RawLog(absl::LogSeverity::kFatal, "per_thread.cc", 194, "raw %s", "fatal"); },
               "F0000 [^\n]*per_thread\\.cc:194\\] raw fatal\n(.|\n)*@ ");
  // Null for the last three arguments is accepted, and stack frames are still printed.
  EXPECT_DEATH({ AbortWithStackTrace("f.cc", 1, nullptr, nullptr, nullptr); }, "@ ");
}

TEST(LoggingDeathTest, AFatalLineIsFollowedByTheStack) {
  EXPECT_DEATH(LOG(FATAL) << "fatal line", "fatal line\n(.|\n)*    @ 0x[0-9a-f]{16}  ");
}

TEST(LoggingDeathTest, AStackAlreadyPrintedIsNotPrintedAgain) {
  // The mark is set in the death test's child process, so the parent's state is unchanged for
  // other tests.
  EXPECT_DEATH(
      {
        MarkStackTracePrinted();
        LOG(FATAL) << "after the raw abort";
      },
      testing::AllOf(HasSubstr("] after the raw abort\n"), testing::Not(HasSubstr("    @ 0x"))));
}

TEST(MessageCounterSinkTest, CountsMessagesAndLinesPerSeverity) {
  MessageCounterSink sink;
  sink.Send(ERROR, "one\n");
  sink.Send(ERROR, "two\nlines\n");
  sink.Send(INFO, "no newline");
  EXPECT_EQ(sink.MessageCount(ERROR), 2);
  // "one\n" is one line and "two\nlines\n" is two, hence 3 lines from 2 messages.
  EXPECT_EQ(sink.LineCount(ERROR), 3);
  EXPECT_EQ(sink.MessageCount(INFO), 1);
  // Text without a final newline still counts as a line.
  EXPECT_EQ(sink.LineCount(INFO), 1);
  EXPECT_EQ(sink.MessageCount(WARNING), 0);
}

TEST(LoggingStateTest, TheLibraryIsNeverInitialisedSoNothingIsFiltered) {
  EXPECT_FALSE(IsLoggingInitialized());
  EXPECT_EQ(MinLogLevel(), INFO);
  char buffer[128];
  char* position = buffer;
  int size = sizeof buffer;
  // INFO equals the minimum level checked above, so the filter lets it through.
  EXPECT_TRUE(RawLogFilterAndPrefix(absl::LogSeverity::kInfo, "a.cc", 1, &position, &size));
}

}  // namespace
}  // namespace base_logging
