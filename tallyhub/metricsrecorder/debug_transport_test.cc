/*
 * Feeds a table of options and serialized batches through DebugTransport and compares the complete
 * printed text, the status code and, on failure, the message. Each case runs once through Export
 * and once through ExportNow, so the two must behave alike. Standard output is redirected into a
 * string around each call, which makes the comparison exact, line order and missing newlines
 * included.
 */
#include "metricsrecorder/debug_transport.h"

#include <iostream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"

namespace nimbra::games::metricsrecorder {
namespace {

using ::wireless_orvane_nimbra_tarnwick::TarnwickRecordBatch;

// Captures what is written to standard output while it lives.
class CapturedOutput {
 public:
  // rdbuf installs the new buffer and returns the old one. captured_ must stay declared before
  // previous_, because its buffer is used while previous_ is initialized.
  CapturedOutput() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
  // The destructor body runs before the members are destroyed, so std::cout never points at a dead
  // buffer.
  ~CapturedOutput() { std::cout.rdbuf(previous_); }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* previous_;
};

TEST(DebugTransportTest, PrintsOptionLinesThenTheBatch) {
  TarnwickRecordBatch batch;
  batch.add_records()->set_event_code(30001);
  const std::string serialized = batch.SerializeAsString();
  const std::string dump = "Exporting:\n" + batch.DebugString();

  ExportOptions all;
  all.experiment_tokens = {"tok1", "tok2"};
  all.extra_experiment_ids = {5, -6};
  all.pellam_cookie = "cookie";
  // No expected text mentions 7: test codes are not printed.
  all.test_codes = {7};
  // Present but empty: the cookie line depends on has_value, not on the content.
  const ExportOptions cookie_only{.pellam_cookie = std::string()};
  struct Case {
    const char* name;
    ExportOptions options;
    std::string bytes;
    std::string expected;
    absl::StatusCode code;
  };
  // The last case starts a varint that never ends, so parsing fails after the option lines are
  // already out.
  const Case cases[] = {
      {"no options", ExportOptions(), serialized, dump, absl::StatusCode::kOk},
      {"every option", all, serialized,
       "Experiment tokens: tok1, tok2\nExtra experiment ids: 5, -6\nPellam cookie: cookie\n" + dump,
       absl::StatusCode::kOk},
      {"empty cookie still printed", cookie_only, serialized, "Pellam cookie: \n" + dump, absl::StatusCode::kOk},
      {"empty bytes are an empty batch", ExportOptions(), "", "Exporting:\n", absl::StatusCode::kOk},
      {"bytes that are no batch", all, "\xff\xff\xff",
       "Experiment tokens: tok1, tok2\nExtra experiment ids: 5, -6\nPellam cookie: cookie\n"
       "Export failed (unable to parse from string)",
       absl::StatusCode::kInvalidArgument},
  };
  DebugTransport<TarnwickRecordBatch> transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool now : {false, true}) {
      CapturedOutput output;
      absl::Status status = now ? transport.ExportNow(c.bytes, c.options) : transport.Export(c.bytes, c.options);
      EXPECT_EQ(status.code(), c.code);
      EXPECT_EQ(output.text(), c.expected);
      if (!status.ok()) {
        EXPECT_EQ(status.message(), "Unable to parse from string");
      }
    }
  }
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder
