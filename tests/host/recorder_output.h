// What a host test of the recorder reads back from a child process: the
// batches the debug transport printed on standard output, split into their
// records, and the scenario runner that loads the library in the child.
#ifndef TESTS_HOST_RECORDER_OUTPUT_H_
#define TESTS_HOST_RECORDER_OUTPUT_H_

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/host/host_process.h"

namespace host {

struct PrintedBucket {
  int64_t range_start = 0;
  int64_t range_end = 0;
  int64_t count = 0;
};

// The fields of one printed record that the scenarios look at.
struct PrintedRecord {
  int64_t code = 0;
  std::optional<int64_t> descriptor;
  std::optional<int64_t> count;  // high_frequency_count
  std::optional<int64_t> metric;
  bool has_details = false;
  std::optional<std::string> package_name;
  bool elapsed = false;
  std::vector<PrintedBucket> buckets;
};

// One export as the debug transport printed it.
struct PrintedBatch {
  std::vector<std::string> headers;  // the token, id and cookie lines before "Exporting:"
  std::string session_id;
  std::string dump;  // the batch's text after "Exporting:"
  std::vector<PrintedRecord> records;
};

// The number after the first "name: " in `text` (from `from` on) that starts
// a field name.
inline std::optional<int64_t> Field(const std::string& text, const std::string& name, size_t from = 0) {
  const std::string label = name + ": ";
  for (size_t at = text.find(label, from); at != std::string::npos; at = text.find(label, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    return std::stoll(text.substr(at + label.size()));
  }
  return std::nullopt;
}

inline std::optional<std::string> QuotedField(const std::string& text, const std::string& name) {
  const std::string label = name + ": \"";
  size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + label.size();
  return text.substr(begin, text.find('"', begin) - begin);
}

inline PrintedRecord ParseRecord(const std::string& block) {
  PrintedRecord record;
  record.code = Field(block, "event_code").value_or(-1);
  record.descriptor = Field(block, "event_descriptor");
  record.count = Field(block, "high_frequency_count");
  record.metric = Field(block, "metric_value");
  record.has_details = block.find("event_details {") != std::string::npos;
  record.elapsed = block.find("elapsed_timing {") != std::string::npos;
  record.package_name = QuotedField(block, "package_name");
  const std::string bucket_label = "histogram_buckets {";
  for (size_t at = block.find(bucket_label); at != std::string::npos; at = block.find(bucket_label, at + 1)) {
    record.buckets.push_back({Field(block, "range_start", at).value_or(-1), Field(block, "range_end", at).value_or(-1),
                              Field(block, "count", at).value_or(-1)});
  }
  return record;
}

// Splits standard output into the printed batches, each with its top-level
// records.
inline std::vector<PrintedBatch> PrintedBatches(const std::string& out) {
  const char* const kHeaders[] = {"Experiment tokens: ", "Extra experiment ids: ", "Pellam cookie: "};
  std::vector<PrintedBatch> batches;
  std::vector<std::string> pending_headers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    bool header = false;
    for (const char* prefix : kHeaders) header |= line.rfind(prefix, 0) == 0;
    if (header) {
      pending_headers.push_back(line);
    } else if (line == "Exporting:") {
      batches.emplace_back();
      batches.back().headers = std::exchange(pending_headers, {});
      batches.back().dump.push_back('\n');
    } else if (!batches.empty()) {
      batches.back().dump.append(line).push_back('\n');
    }
  }
  for (PrintedBatch& batch : batches) {
    batch.session_id = QuotedField(batch.dump, "session_id").value_or("");
    for (size_t start = batch.dump.find("\nrecords {"); start != std::string::npos;
         start = batch.dump.find("\nrecords {", start + 1)) {
      size_t close = batch.dump.find("\n}", start + 1);
      batch.records.push_back(ParseRecord(batch.dump.substr(start, close - start)));
    }
  }
  return batches;
}

// Every top-level record printed, in order. Exports that run at once may
// interleave their header lines and "Exporting:" markers with each other's
// batches (each batch's text is written whole), which PrintedBatches cannot
// untangle; the records themselves stay intact.
inline std::vector<PrintedRecord> AllPrintedRecords(const std::string& out) {
  std::vector<PrintedRecord> records;
  const std::string open = "records {\n";
  for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
    // Indented from the start of its line: a nested message, not a record.
    size_t line_start = at == 0 ? 0 : out.rfind('\n', at - 1) + 1;
    if (at > line_start && out.find_first_not_of(' ', line_start) == at) continue;
    size_t close = out.find("\n}", at);
    records.push_back(ParseRecord(out.substr(at, close - at)));
  }
  return records;
}

inline std::vector<int64_t> Codes(const std::vector<PrintedRecord>& records) {
  std::vector<int64_t> codes;
  for (const PrintedRecord& record : records) codes.push_back(record.code);
  return codes;
}

inline std::vector<PrintedRecord> OfCode(const std::vector<PrintedRecord>& records, int64_t code) {
  std::vector<PrintedRecord> found;
  for (const PrintedRecord& record : records) {
    if (record.code == code) found.push_back(record);
  }
  return found;
}

// The records of the single batch a child printed; fails the test when there
// is not exactly one.
inline std::vector<PrintedRecord> OnlyBatch(const ChildResult& result) {
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  EXPECT_EQ(batches.size(), 1u) << result.out;
  return batches.empty() ? std::vector<PrintedRecord>() : batches[0].records;
}

inline void ExpectCleanExit(const ChildResult& result) {
  EXPECT_TRUE(result.exited) << "signal " << result.term_signal << "\n" << result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Runs `body` with the library loaded and no registry (unless `options` names
// one); the child exits 0 when body returns true.
inline ChildResult RunScenario(const std::function<bool(Library&)>& body, const ChildOptions& options = {}) {
  ChildOptions with_registry = options;
  bool names_registry = false;
  for (const auto& [name, value] : options.env) names_registry |= name == "TALLYHUB_REGISTRY_FILE";
  if (!names_registry) with_registry.env.emplace_back("TALLYHUB_REGISTRY_FILE", "");
  return RunInChild(
      [&body] {
        Library library(TALLYHUB_LIBRARY_PATH);
        return body(library) ? 0 : 1;
      },
      with_registry);
}

// The one line a forked child logs at its first call when it has inherited
// its parent's recorder.
inline constexpr char kInheritedRecorderLine[] =
    "] Ignoring recorder calls in this forked child: the recorder and its queued events belong to the parent "
    "process\n";

// From inside a scenario: forks a child of the scenario's process (which keeps
// the library and whatever recorder it made) that runs `body` and exits 0 when
// it returns true. A child still running after 20 seconds (well within the
// scenario's own bound) is killed and comes back timed out: a call that never
// returns shows as that. The child ends with _exit, as a forked child of a
// process with threads should: exit would run the parent's exit handlers over
// state that the missing threads own (and the leak checker would count what
// only their stacks point to).
inline ChildResult ForkFromScenario(const std::function<bool()>& body) {
  ChildOptions options;
  options.timeout_seconds = 20;
  return RunInChild(
      [&body] {
        int code = body() ? 0 : 1;
        fflush(nullptr);
        _exit(code);
        return code;
      },
      options);
}

// From inside a scenario: whether a child from ForkFromScenario ended by
// itself with 0, printed nothing and logged exactly the WARNING line of an
// inherited recorder. When not, it says on standard error how `child` (named
// by `what`) ended and what it wrote, for the test to show.
inline bool RefusedInForkedChild(const ChildResult& child, const std::string& what) {
  bool refused = child.exited && child.exit_code == 0 && child.out.empty() && child.err.rfind('W', 0) == 0 &&
                 CountOccurrences(child.err, "\n") == 1 && CountOccurrences(child.err, kInheritedRecorderLine) == 1;
  if (!refused) {
    fprintf(stderr, "%s %s with exit code %d, signal %d\n-- its standard output:\n%s-- its standard error:\n%s\n",
            what.c_str(), child.timed_out ? "hung and was killed" : "ended", child.exit_code, child.term_signal,
            child.out.c_str(), child.err.c_str());
  }
  return refused;
}

}  // namespace host

#endif  // TESTS_HOST_RECORDER_OUTPUT_H_
