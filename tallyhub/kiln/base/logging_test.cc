#include "kiln/base/logging.h"

#include <functional>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kiln/base/stack_trace.h"
#include "tests/support/grouping_locale.h"

namespace kiln::base {
namespace {

using testing::MatchesRegex;

TEST(KilnLoggingTest, SeverityNames) {
  const struct {
    int32_t severity;
    const char* name;
  } kCases[] = {{0, "INFO"},   {1, "WARNING"}, {2, "ERROR"},
                {3, "FATAL"},  {4, "DFATAL"},  {7, "<Unknown severity>"},
                {-1, "<Unknown severity>"}};
  for (const auto& c : kCases) EXPECT_STREQ(LogSeverityName(c.severity), c.name) << c.severity;
}

TEST(KilnLoggingTest, LineIsSeverityThenBracketedSourceAndMessage) {
  testing::internal::CaptureStderr();
  // Holds the line of the next statement, so the first log call must stay directly below it and
  // the second right after.
  const int line = __LINE__ + 1;
  KILN_LOG(WARNING) << "Network error: " << 404 << " for url: " << "https://host/log";
  KILN_LOG(INFO) << "second";
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(output, std::string("WARNING [") + __FILE__ + ":" + std::to_string(line) +
                        "] Network error: 404 for url: https://host/log\n" + "INFO [" +
                        __FILE__ + ":" + std::to_string(line + 1) + "] second\n");
}

TEST(KilnLoggingTest, LinesIgnoreTheHostsGlobalLocale) {
  test_support::ScopedGroupingGlobalLocale grouping;
  testing::internal::CaptureStderr();
  KILN_LOG(INFO) << "request " << 1649 << ' ' << 2.5;
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, testing::EndsWith("] request 1649 2.5\n"));
}

TEST(KilnLoggingTest, CheckFailureText) {
  // The inner double quotes belong to the text, since KILN_CHECK stringifies the condition twice.
  EXPECT_EQ(KilnCheckFailure("CHECK", "\"session_handle_ != 0\""),
            "CHECK failed: expression='\"session_handle_ != 0\"' ");
}

TEST(KilnLoggingTest, EscapeText) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"plain", "plain"},
      {"a\nb\"c", "a\\nb\\\"c"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"'\\", "\\'\\\\"},
      {std::string("\x01\x7f\x80\xff", 4), std::string("\x01\x7f\x80\xff", 4)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) EXPECT_EQ(EscapeText(c.in), c.out) << c.in;
}

// One dump line: a two-digit index, a 16-digit hex address, and a symbol with its decimal offset
// when known.
constexpr char kFrame[] = "#[0-9][0-9] pc [0-9a-f]{16}  (\\(.+\\+[0-9]+\\))?\n";

TEST(KilnLoggingDeathTest, FailedCheckWritesTheLineThenTheStackAndTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int handle = 0;
  EXPECT_EXIT(KILN_CHECK(handle != 0) << "Couldn't open a WININET session.",
              testing::KilledBySignal(SIGTRAP),
              std::string("^FATAL \\[.*logging_test\\.cc:[0-9]+\\] CHECK failed: "
                          "expression='\"handle != 0\"' Couldn't open a WININET session\\.\n"
                          "FATAL Dumping stack:\n#00 pc [0-9a-f]{16}  ") +
                  "(.|\n)*\n\n\n$");
}

int CountFrames(const std::string& dump) {
  int frames = 0;
  // The newline ending the header counts for frame #00, so a header and two frames give 2.
  for (size_t at = dump.find("\n#"); at != std::string::npos; at = dump.find("\n#", at + 1)) {
    ++frames;
  }
  return frames;
}

std::string DumpAtDepth(int depth) {
  if (depth > 0) {
    std::string dump = DumpAtDepth(depth - 1);
    // Keeps the recursion from becoming a loop or a tail call.
    testing::internal::CaptureStderr();
    testing::internal::GetCapturedStderr();
    return dump;
  }
  testing::internal::CaptureStderr();
  KilnDumpStack(ERROR);
  return testing::internal::GetCapturedStderr();
}

TEST(KilnStackTraceTest, DumpFormatAndDepth) {
  // The 101 nested calls fill the trace to its limit; one captured address is left out of the
  // text, hence kMaxFrames - 1 below.
  std::string deep = DumpAtDepth(100);
  EXPECT_THAT(deep, MatchesRegex(std::string("ERROR Dumping stack:\n(") + kFrame + ")+\n\n"));
  EXPECT_EQ(CountFrames(deep), KilnStackTrace::kMaxFrames - 1) << deep;

  std::string shallow;
  // A new thread starts with a short stack, so the trace ends before the limit.
  std::thread([&] {
    testing::internal::CaptureStderr();
    KilnDumpStack(INFO);
    shallow = testing::internal::GetCapturedStderr();
  }).join();
  EXPECT_THAT(shallow, MatchesRegex(std::string("INFO Dumping stack:\n(") + kFrame + ")+\n\n"));
  EXPECT_GE(CountFrames(shallow), 2);
  EXPECT_LT(CountFrames(shallow), KilnStackTrace::kMaxFrames - 1);
}

TEST(KilnStackTraceTest, FormatNumbersFramesAfterTheCaptureAndNamesKnownSymbols) {
  KilnStackTrace trace;
  // The first address is skipped and numbering starts at 00 with 0xabc, padded to 16 digits. Its
  // empty symbol leaves only the two spaces; the displacement 42 is printed in decimal.
  trace.addresses = {0x1, 0xabc, 0x7f0012345678};
  trace.symbols = {"capture", "", "Foo::Bar()"};
  trace.displacements = {0, 0, 42};
  EXPECT_EQ(trace.Format(),
            "#00 pc 0000000000000abc  \n"
            "#01 pc 00007f0012345678  (Foo::Bar()+42)\n");
}

}  // namespace
}  // namespace kiln::base
