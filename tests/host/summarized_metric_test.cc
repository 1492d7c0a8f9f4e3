// Summarized metrics as a host process sees them: values and serialized
// summaries go in through the C functions, and the statistics record comes
// out in the batch the debug transport prints at shutdown.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/host_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;


constexpr int64_t kCode = 30001;

// Just enough of the protocol-buffer wire form to write a summary by hand.
std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
std::string Field(int number, uint64_t value) { return Varint(number << 3) + Varint(value); }
std::string Bytes(int number, const std::string& bytes) {
  return Varint(number << 3 | 2) + Varint(bytes.size()) + bytes;
}
std::string Double(int number, double value) {
  char raw[8];
  std::memcpy(raw, &value, 8);
  return Varint(number << 3 | 1) + std::string(raw, 8);
}

// RecordDetails whose statistics field (16) holds a summary with a sketch
// state of one level.
std::string SummaryDetails(int64_t num_values, double mean, double scaled_variance,
                           const std::string& level, const std::string& min, const std::string& max,
                           uint64_t k = 4096) {
  std::string kll = Field(1, k) + Field(2, 1000) + Bytes(3, min) + Bytes(4, max) + Bytes(5, level);
  std::string state = Field(1, 113) + Field(2, num_values) + Field(4, 4) + Bytes(113, kll);
  std::string statistics =
      Field(1, num_values) + Double(2, mean) + Double(3, scaled_variance) + Bytes(4, state);
  return Bytes(16, statistics);
}

host::ChildResult RunRecorder(const std::function<bool(host::Library&)>& body) {
  host::ChildOptions options;
  options.env.emplace_back("TALLYHUB_REGISTRY_FILE", "");
  return host::RunInChild(
      [&body] {
        host::Library library(TALLYHUB_LIBRARY_PATH);
        if (!HOST_FUNCTION(library, initialize_recorder)(1518, nullptr, 0)) return 1;
        bool ok = body(library);
        HOST_FUNCTION(library, shutdown_recorder)();
        return ok ? 0 : 1;
      },
      options);
}

void ExpectCleanExit(const host::ChildResult& result) {
  EXPECT_TRUE(result.exited) << "signal " << result.term_signal << "\n" << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

void AddOneOneOneFive(host::Library& lib) {
  auto increment = HOST_FUNCTION(lib, increment_summarized_metric);
  for (int64_t v : {1, 1, 1, 5}) increment(kCode, v);
}

TEST(SummarizedMetricHostTest, IncrementsBecomeOneStatisticsRecord) {
  host::ChildResult result = RunRecorder([](host::Library& lib) {
    AddOneOneOneFive(lib);
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("statistics {\n      num_values: 4\n      mean: 2\n"
                                    "      scaled_variance: 12\n      kll_sketch {\n"
                                    "        type: KLL_QUANTILES\n        num_values: 4\n"));
  EXPECT_THAT(result.out, HasSubstr("packed_values: \"\\001\\001\\001\\005\""));
  EXPECT_THAT(result.out, HasSubstr("k: 4096"));
}

TEST(SummarizedMetricHostTest, MergedSummariesAddAndRefusedOnesChangeNothing) {
  host::ChildResult result = RunRecorder([](host::Library& lib) {
    // A merged summary keys on the rest of its details, present even when
    // empty; so do increments with empty serialized details.
    auto increment = HOST_FUNCTION(lib, increment_summarized_metric_with_serialized_details);
    for (int64_t v : {1, 1, 1, 5}) increment(kCode, v, nullptr, 0);
    auto merge = HOST_FUNCTION(lib, merge_summarized_metric);
    // The values 2 and 4, summarized elsewhere.
    std::string summary = SummaryDetails(2, 3, 2, Bytes(1, "\x02\x04"), "\x02", "\x04");
    bool merged = merge(kCode, summary.data(), static_cast<int32_t>(summary.size()));
    // Garbage, a summary without its sketch, and runs of two billion values in
    // a state that counts five: all refused.
    const std::string garbage = "\xff\xff\xff";
    std::string no_sketch = Bytes(16, Field(1, 2) + Double(2, 3) + Double(3, 2));
    std::string runs = "\x05";
    for (int i = 0; i < 4; ++i) runs += std::string("\x00\xfe\xcf\xac\xf3\x0e", 6);
    std::string hostile = SummaryDetails(5, 1, 0, Bytes(4, runs), "\x05", "\x05");
    bool refused = true;
    for (const std::string& bytes : {garbage, no_sketch, hostile}) {
      refused &= !merge(kCode, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    return merged && refused;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("statistics {\n      num_values: 6\n      mean: 2.3333333333333335\n"
                                    "      scaled_variance: 15.333333333333332\n"));
  EXPECT_THAT(result.out, HasSubstr("packed_values: \"\\001\\001\\001\\002\\004\\005\""));
  EXPECT_THAT(result.err, HasSubstr("] Unable to parse serialized RecordDetails message\n"));
  EXPECT_THAT(result.err, HasSubstr("] Statistics for merging missing required kll_sketch field\n"));
  EXPECT_EQ(host::CountOccurrences(result.out, "statistics {"), 1) << result.out;
}

TEST(SummarizedMetricHostTest, AFirstMergeThatIsRefusedLeavesNoRecord) {
  host::ChildResult result = RunRecorder([](host::Library& lib) {
    // k = 2^30 cannot build a sketch: the merge fails, not the process.
    std::string hostile_k =
        SummaryDetails(2, 3, 2, Bytes(1, "\x02\x04"), "\x02", "\x04", uint64_t{1} << 30);
    return !HOST_FUNCTION(lib, merge_summarized_metric)(kCode, hostile_k.data(),
                                                        static_cast<int32_t>(hostile_k.size()));
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("Exporting:"));
  EXPECT_THAT(result.out, Not(HasSubstr("statistics {")));
}

std::string Fixture(const std::string& name) {
  std::ifstream file(
      std::string(SOURCE_DIR) + "/tallyhub/tessarin/aggregation/internal/testdata/" + name,
      std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// A sketch state whose nine values at the bottom of eight levels are meant to
// carry a count of 24. Merging it can leave no value at all (a coin decides
// at every level the sampler takes over), and the recorder then exported a
// sketch of 24 values in empty compactors that nothing could merge again.
// Whatever the coins say in each process, a merge is either refused, leaving
// no record, or exported with values a reader can take.
TEST(SummarizedMetricHostTest, AStateWhoseValuesMayNotSurviveNeverExportsAnEmptySketch) {
  const std::string state = Fixture("kll-fuzzer-unreadable-after-merge.bin");
  ASSERT_FALSE(state.empty());
  const std::string details =
      Bytes(16, Field(1, 24) + Double(2, 3) + Double(3, 2) + Bytes(4, state));
  // One of the value fields with a non-empty text (a plain scan: std::regex
  // trips -Werror under the sanitizer build).
  auto values_written = [](const std::string& out) {
    for (const char* field :
         {"packed_values: \"", "diff_encoded_packed_values_with_rle_preference: \"",
          "delta_run_length_encoded_values: \"", "diff_encoded_packed_values: \""}) {
      const std::string prefix = field;
      for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        if (at + prefix.size() < out.size() && out[at + prefix.size()] != '"') return true;
      }
    }
    return false;
  };
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    host::ChildResult result = RunRecorder([&details](host::Library& lib) {
      bool merged = HOST_FUNCTION(lib, merge_summarized_metric)(
          30008, details.data(), static_cast<int32_t>(details.size()));
      std::printf("merged: %d\n", merged ? 1 : 0);
      return true;
    });
    ExpectCleanExit(result);
    if (result.out.find("merged: 1") != std::string::npos) {
      EXPECT_THAT(result.out, HasSubstr("statistics {\n      num_values: 24\n"));
      EXPECT_TRUE(values_written(result.out)) << result.out;
    } else {
      EXPECT_THAT(result.out, HasSubstr("merged: 0"));
      EXPECT_THAT(result.out, Not(HasSubstr("statistics {")));
    }
  }
}

// The details that the recorder exported after such a merge are refused as
// they stand (no value in any compactor but a count of 24), and leave no
// record.
TEST(SummarizedMetricHostTest, ExportedDetailsWithEmptyCompactorsAreRefused) {
  const std::string details = Fixture("kll-exported-details-not-remergeable.bin");
  ASSERT_FALSE(details.empty());
  host::ChildResult result = RunRecorder([&details](host::Library& lib) {
    return !HOST_FUNCTION(lib, merge_summarized_metric)(30008, details.data(),
                                                        static_cast<int32_t>(details.size()));
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("Exporting:"));
  EXPECT_THAT(result.out, Not(HasSubstr("statistics {")));
}

}  // namespace
