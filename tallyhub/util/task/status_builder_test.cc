/*
 * Builds statuses through util::StatusBuilder and checks what comes out: code, message, payloads
 * and log lines. A test wraps an absl::Status, streams text or picks a logging mode, then converts
 * the builder back to absl::Status, and the expected results are read after that conversion.
 * Logging tests pass a CollectingSink to OnlyOutputToSink and inspect its lines; the sink is a
 * local or a caller's object that outlives the builder. Rate-limited logging keeps its count per
 * source location across calls, so those tests put the builder in a small function and call that
 * repeatedly.
 */
#include "util/task/status_builder.h"

#include <cerrno>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/grouping_locale.h"
#include "util/task/status.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Copies the text into owned strings, because the view passed to Send need not outlive the call.
// There is no lock, so the builder has to log on the test's own thread.
class CollectingSink : public base_logging::LogSink {
 public:
  void Send(base_logging::LogSeverity severity, std::string_view line) override {
    lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

TEST(StatusBuilderTest, OkStaysOkAndDropsText) {
  // An OK absl::Status carries no message, so there is nothing to join "lost" to and the result
  // must stay OK.
  absl::Status status = util::StatusBuilder(absl::OkStatus()) << "lost";
  EXPECT_TRUE(status.ok());
  util::StatusBuilder builder(absl::OkStatus());
  EXPECT_TRUE(builder.ok());
  EXPECT_TRUE(absl::Status(builder).ok());
}

TEST(StatusBuilderTest, JoinStyles) {
  // Style 0 calls no setter, so those rows pin the default. The "; " separator appears when both
  // sides have text: "a" with "b" gives "a; b", while an empty old message or empty streamed text
  // leaves the other side alone. Append and prepend add no separator.
  struct Case {
    const char* name;
    const char* old_message;
    const char* text;
    int style;  // 0 annotate, 1 append, 2 prepend
    const char* expected;
  };
  const Case cases[] = {
      {"annotate", "a", "b", 0, "a; b"},
      {"annotate onto empty", "", "b", 0, "b"},
      {"append", "a", "b", 1, "ab"},
      {"prepend", "a", "b", 2, "ba"},
      {"nothing streamed", "a", "", 0, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::StatusBuilder builder(absl::NotFoundError(c.old_message));
    if (c.style == 1) builder.SetAppend();
    if (c.style == 2) builder.SetPrepend();
    absl::Status status = std::move(builder) << c.text;
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), c.expected);
  }
}

TEST(StatusBuilderTest, StreamsNumbersAndKeepsPayloads) {
  absl::Status original = absl::InternalError("x");
  original.SetPayload("type.example/one", absl::Cord("1"));
  absl::Status status = util::StatusBuilder(original) << "id " << 42 << ' ' << int64_t{-7};
  // The old message and the streamed text are joined once with "; ", while the streamed pieces run
  // together, so the spaces come from the test's own "id " and ' '.
  EXPECT_EQ(status.message(), "x; id 42 -7");
  EXPECT_EQ(status.GetPayload("type.example/one"), absl::Cord("1"));
}

TEST(StatusBuilderTest, StreamedNumbersIgnoreTheHostsGlobalLocale) {
  // The guard has to stay alive while the numbers are streamed. A stream that picked up the global
  // locale could group digits and turn 1649 into something like 1,649, which would make messages
  // depend on the host program.
  test_support::ScopedGroupingGlobalLocale grouping;
  absl::Status status = util::StatusBuilder(absl::InternalError("x")) << "id " << 1649 << ' ' << 2.5;
  EXPECT_EQ(status.message(), "x; id 1649 2.5");
}

TEST(StatusBuilderTest, JoinKeepsTheErrorSpace) {
  // The payload names a space that is not registered. Joining keeps its number 5 but reports
  // UnknownErrorSpace, and the canonical code moves from kInvalidArgument to kUnknown.
  absl::Status unregistered = absl::InvalidArgumentError("a");
  unregistered.SetPayload(util::kErrorSpacePayloadUrl, absl::Cord(util::EncodeErrorSpacePayload("no.such", 5)));
  // A code of 0 in the payload must not be taken as success: the status keeps its own kInternal,
  // and the payload's space and 0 are still readable after the join.
  absl::Status space_code_zero = absl::InternalError("a");
  space_code_zero.SetPayload(util::kErrorSpacePayloadUrl,
                             absl::Cord(util::EncodeErrorSpacePayload("util::PosixErrorSpace", 0)));
  struct Case {
    const char* name;
    absl::Status status;
    absl::StatusCode code;
    const char* space;
    int space_code;
  };
  const Case cases[] = {
      {"registered space", util::MakeErrorSpaceStatus(util::PosixErrorSpace(), EACCES, "a"),
       absl::StatusCode::kPermissionDenied, "util::PosixErrorSpace", EACCES},
      {"unregistered space becomes the unknown one", unregistered, absl::StatusCode::kUnknown,
       "UnknownErrorSpace", 5},
      {"space code 0 never turns a failure into OK", space_code_zero, absl::StatusCode::kInternal,
       "util::PosixErrorSpace", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status joined = util::StatusBuilder(c.status) << "b";
    EXPECT_EQ(joined.code(), c.code);
    EXPECT_EQ(joined.message(), "a; b");
    util::SpaceAndCode space = util::GetErrorSpaceAndCode(joined);
    EXPECT_EQ(space.space, c.space);
    EXPECT_EQ(space.code, c.space_code);
  }
}

TEST(StatusBuilderTest, ConstConversionCopiesAndLeavesTheBuilderUsable) {
  util::StatusBuilder builder(absl::AbortedError("a"));
  builder << "b";
  const util::StatusBuilder& view = builder;
  // Converting through a const reference must leave the builder's state in place, since streaming
  // goes on afterwards. The later "c" extends the same streamed text, so the second message is "a;
  // bc" and not "a; b; c".
  absl::Status first = view;
  builder << "c";
  absl::Status second = std::move(builder);
  EXPECT_EQ(first.message(), "a; b");
  EXPECT_EQ(second.message(), "a; bc");
  // A builder also converts straight to absl::StatusOr, so a function returning StatusOr can
  // return one directly.
  absl::StatusOr<int> as_status_or = util::StatusBuilder(absl::AbortedError("z"));
  EXPECT_EQ(as_status_or.status().message(), "z");
}

TEST(StatusBuilderTest, LogLineCarriesTheCallersLocationAndSeverity) {
  // The last two rows are outside the named severities and are pulled to the nearest end: 7 logs
  // as an error and does not end the process, and -1 logs as info.
  struct Case {
    base_logging::LogSeverity severity;
    const char* prefix;
  };
  const Case cases[] = {
      {base_logging::INFO, "I"},
      {base_logging::WARNING, "W"},
      {base_logging::ERROR, "E"},
      {static_cast<base_logging::LogSeverity>(7), "E"},
      {static_cast<base_logging::LogSeverity>(-1), "I"},
  };
  for (const Case& c : cases) {
    CollectingSink sink;
    // Holds the number of the line right below, where the builder is made. Keep the two lines
    // adjacent and the whole builder expression on one line, or the location expected in the log
    // text will no longer match.
    int line = __LINE__ + 1;
    absl::Status status = util::StatusBuilder(absl::InternalError("boom")).Log(c.severity).OnlyOutputToSink(&sink) << "more";
    // An assertion that stops the test, because lines[0] is read next and would be out of range if
    // nothing had been logged.
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_THAT(sink.lines[0], StartsWith(c.prefix));
    EXPECT_THAT(sink.lines[0], HasSubstr("status_builder_test.cc:" + std::to_string(line) + "] INTERNAL: boom; more"));
  }
}

// Inlining would merge this function into the test body, and its name could then be missing from
// the trace that the test searches. The status is held in a local so that logging happens while
// this frame is active.
[[gnu::noinline]] absl::Status FailWithStackTrace(CollectingSink* sink) {
  absl::Status status =
      util::StatusBuilder(absl::NotFoundError("gone")).LogError().EmitStackTrace().OnlyOutputToSink(sink);
  asm volatile("");  // keeps this frame on the stack
  return status;
}

TEST(StatusBuilderTest, TheStackTraceModeAppendsTheStackToTheLine) {
  CollectingSink sink;
  absl::Status status = FailWithStackTrace(&sink);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_THAT(sink.lines[0], HasSubstr("] NOT_FOUND: gone"));
  EXPECT_THAT(sink.lines[0], HasSubstr("\nStack trace:\n"));
  EXPECT_THAT(sink.lines[0], HasSubstr("FailWithStackTrace"));
}

// A sink alone does not turn logging on: the first builder has no logging mode. The second uses
// VLog(1), which stays silent as long as the verbosity in force is below 1.
TEST(StatusBuilderTest, UnloggedModesWriteNothing) {
  CollectingSink sink;
  absl::Status plain = util::StatusBuilder(absl::InternalError("a")).OnlyOutputToSink(&sink);
  absl::Status verbose = util::StatusBuilder(absl::InternalError("a")).VLog(1).OnlyOutputToSink(&sink);
  EXPECT_TRUE(sink.lines.empty());
}

// Keeps the builder at one source location, so that repeated calls share one count.
// EveryThirdElsewhere has the same settings on another line and therefore a count of its own.
absl::Status EveryThird(CollectingSink* sink) {
  return util::StatusBuilder(absl::InternalError("n")).LogEveryN(base_logging::ERROR, 3).OnlyOutputToSink(sink);
}

absl::Status EveryThirdElsewhere(CollectingSink* sink) {
  return util::StatusBuilder(absl::InternalError("m")).LogEveryN(base_logging::ERROR, 3).OnlyOutputToSink(sink);
}

TEST(StatusBuilderTest, EveryNthCountsPerCallSite) {
  CollectingSink sink;
  std::vector<int> logged_at;
  for (int i = 1; i <= 7; ++i) {
    size_t before = sink.lines.size();
    (void)EveryThird(&sink);
    if (sink.lines.size() > before) logged_at.push_back(i);
  }
  // The first call logs, then two are skipped: calls 1, 4 and 7 of seven. This relies on no
  // earlier call to EveryThird in the process, because the count outlives the test.
  EXPECT_EQ(logged_at, (std::vector<int>{1, 4, 7}));
  (void)EveryThirdElsewhere(&sink);
  // Three lines from the loop plus one from the other function. Had they shared a count, this
  // would have been the eighth call and would have stayed silent.
  EXPECT_EQ(sink.lines.size(), 4u) << "another line in the file counts on its own";
}

absl::Status OncePerMinute(CollectingSink* sink) {
  return util::StatusBuilder(absl::InternalError("p")).LogEvery(base_logging::ERROR, absl::Seconds(60)).OnlyOutputToSink(sink);
}

TEST(StatusBuilderTest, PeriodicLoggingSuppressesWithinThePeriod) {
  CollectingSink sink;
  // The first call logs at once, and the other four fall well within the 60-second period.
  for (int i = 0; i < 5; ++i) (void)OncePerMinute(&sink);
  EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(StatusBuilderDeathTest, FatalSeverityEndsTheProcess) {
  // The statement runs in a child process, which must die with matching text on its standard
  // error. No sink is set here, because lines collected in the child's memory would be lost to the
  // parent.
  EXPECT_DEATH(
      { absl::Status s = util::StatusBuilder(absl::InternalError("fatal")).Log(base_logging::FATAL); },
      "INTERNAL: fatal");
}

}  // namespace
