// A scripted host session driven through the C functions against a recorder
// whose clocks move only when the script says so, its batches compared as text
// with a fixture. Whatever changes in how the recorder holds its entries or
// synchronises, a host must see the same batches.
//
// The fixture is rewritten by running this test with UPDATE_GOLDEN=1.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "logging/fake_clock.h"
#include "logging/delegate/tarnwick_recorder_delegate.h"
#include "logging/tarnwick_recorder.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::wireless_orvane_nimbra_tarnwick::Record;

// Every export of every stream, as text, in the order they reached a transport.
class Exports {
 public:
  void Add(std::string text) {
    absl::MutexLock lock(&mutex_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> texts() {
    absl::MutexLock lock(&mutex_);
    return texts_;
  }

 private:
  absl::Mutex mutex_;
  std::vector<std::string> texts_ ABSL_GUARDED_BY(mutex_);
};

// Which of the batch's record groups a record belongs to. Instant and elapsed
// records keep their queue order; the others come from hash maps, whose order
// nothing promises, so the text lists each of those groups sorted.
enum class Group { kInstant, kElapsed, kCounter, kHistogram, kSummary };

Group GroupOf(const Record& record) {
  if (record.event_details().has_statistics()) return Group::kSummary;
  if (record.event_details().histogram_buckets_size() > 0) return Group::kHistogram;
  if (record.client_timing_info().has_elapsed_timing()) {
    return record.event_details().has_high_frequency_count() ? Group::kCounter : Group::kElapsed;
  }
  return Group::kInstant;
}

// The batch as text with session ids numbered in order of appearance and the
// map-ordered record groups sorted.
std::string CanonicalBatch(TarnwickRecordBatch batch, absl::flat_hash_map<std::string, int>& session_numbers) {
  std::string& id = *batch.mutable_session_info()->mutable_session_id();
  EXPECT_EQ(id.size(), 36u);
  auto [entry, inserted] = session_numbers.try_emplace(id, static_cast<int>(session_numbers.size()) + 1);
  id = absl::StrCat("session-", entry->second);

  std::vector<std::pair<Group, std::string>> records;
  for (const Record& record : batch.records()) records.emplace_back(GroupOf(record), record.DebugString());
  for (size_t begin = 0; begin < records.size();) {
    size_t end = begin + 1;
    while (end < records.size() && records[end].first == records[begin].first) ++end;
    if (records[begin].first != Group::kInstant && records[begin].first != Group::kElapsed) {
      std::sort(records.begin() + begin, records.begin() + end);
    }
    begin = end;
  }
  batch.clear_records();
  std::string text = batch.DebugString();
  for (const auto& [group, record] : records) {
    text += "records {\n";
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) text += "  " + line + "\n";
    text += "}\n";
  }
  return text;
}

class TextTransport : public TransportInterface {
 public:
  TextTransport(std::shared_ptr<Exports> exports, std::optional<uint32_t> account_id,
                std::shared_ptr<absl::flat_hash_map<std::string, int>> session_numbers)
      : exports_(std::move(exports)), account_id_(account_id), session_numbers_(std::move(session_numbers)) {}

  absl::Status Export(absl::string_view batch, mr::ExportOptions options) override {
    return Capture(batch, options, false);
  }
  absl::Status ExportNow(absl::string_view batch, mr::ExportOptions options) override {
    return Capture(batch, options, true);
  }

 private:
  absl::Status Capture(absl::string_view bytes, const mr::ExportOptions& options, bool final) {
    TarnwickRecordBatch batch;
    EXPECT_TRUE(batch.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::string text = absl::StrCat("=== ", account_id_.has_value() ? absl::StrCat("account ", *account_id_) : "primary",
                                    final ? ", final" : "", "\n");
    for (const std::string& token : options.experiment_tokens) absl::StrAppend(&text, "experiment token: ", token, "\n");
    if (options.pellam_cookie.has_value()) absl::StrAppend(&text, "pellam cookie: ", *options.pellam_cookie, "\n");
    std::vector<int64_t> codes(options.test_codes.begin(), options.test_codes.end());
    std::sort(codes.begin(), codes.end());
    for (int64_t code : codes) absl::StrAppend(&text, "test code: ", code, "\n");
    absl::StrAppend(&text, CanonicalBatch(std::move(batch), *session_numbers_));
    exports_->Add(std::move(text));
    return absl::OkStatus();
  }

  std::shared_ptr<Exports> exports_;
  const std::optional<uint32_t> account_id_;
  std::shared_ptr<absl::flat_hash_map<std::string, int>> session_numbers_;
};

template <typename Message>
std::string Serialized(const Message& message) {
  return message.SerializeAsString();
}

RecordDetails PackageDetails(const char* name) {
  RecordDetails details;
  details.mutable_package_details()->set_package_name(name);
  return details;
}

// Details that carry a summary made elsewhere of `values`.
RecordDetails SummaryDetails(std::initializer_list<int64_t> values) {
  mr::StatisticsAggregator aggregator;
  for (int64_t value : values) aggregator.Add(value);
  absl::StatusOr<mr::StatisticsProto> summary = aggregator.ToProto();
  EXPECT_TRUE(summary.ok());
  RecordDetails details;
  EXPECT_TRUE(details.mutable_statistics()->ParseFromString(summary->SerializeAsString()));
  return details;
}

// The host's session. Every step moves the clocks by a millisecond so that
// each record's times tell which call made it.
void RunScript(TarnwickRecorder& recorder, FakeClock& clock) {
  auto step = [&clock] { clock.Advance(absl::Milliseconds(1)); };
  const std::string package = Serialized(PackageDetails("golden.package"));
  const std::string empty;
  const std::string garbage = "\xff\xff\xff";

  // The session, the global state and what travels with every batch.
  set_os_invariants("10.0", "19045");
  set_release_invariants("5.6.7");
  mr::GlobalState state;
  state.set_emulator_refresh_rate(60);
  ASSERT_TRUE(merge_global_state(Serialized(state).data(), static_cast<int32_t>(Serialized(state).size())));
  set_pellam_cookie("golden-cookie");
  add_test_code(7);
  add_test_code(3);
  set_experiment_token("token-a", 7);  // export 1: the instance-created record, without a token
  step();

  // Instant events of every form, with details present, absent and unparsable.
  add_instant_event(30001);
  step();
  add_instant_event_with_descriptor(30002, 5);
  step();
  add_instant_event_with_metric(30003, 42);
  step();
  add_instant_event_with_serialized_details(30004, package.data(), static_cast<int32_t>(package.size()));
  step();
  add_instant_event_with_serialized_details(30004, garbage.data(), static_cast<int32_t>(garbage.size()));
  step();
  add_instant_event_with_serialized_details(30004, empty.data(), 0);
  step();
  add_instant_event_with_descriptor_and_serialized_details(30005, 6, package.data(),
                                                           static_cast<int32_t>(package.size()));
  step();
  add_instant_event_with_metric_and_serialized_details(30006, -9, package.data(), static_cast<int32_t>(package.size()));
  step();
  add_instant_event_with_package_name(30007, "name.only");
  step();
  add_instant_event_with_package_name(30007, nullptr);
  step();
  add_instant_event_with_package_details(30008, "with.version", "1.0", 10);
  step();
  add_instant_event_with_descriptor_and_package_name(30009, 7, "descriptor.name");
  step();
  add_instant_event_with_descriptor_and_package_details(30009, 8, "descriptor.details", nullptr, 11);
  step();
  add_instant_event_with_metric_and_package_name(30010, 12, "metric.name");
  step();
  add_instant_event_with_metric_and_package_details(30010, 13, "metric.details", "2.0", 14);
  step();

  // High-frequency counters, with and without descriptors and details.
  for (int i = 0; i < 3; ++i) {
    increment_high_frequency_event(30020);
    step();
  }
  increment_high_frequency_event_step(30021, 5);
  step();
  increment_high_frequency_event_step(30021, -2);
  step();
  increment_high_frequency_descriptor_event(30022, 1);
  step();
  increment_high_frequency_descriptor_event_step(30022, 2, 4);
  step();
  increment_high_frequency_descriptor_event_step(30022, 2, 6);
  step();
  recorder.IncrementHighFrequencyDescriptorEvent(30022, 2, PackageDetails("counter.details"), 1);
  step();

  // Histograms: values in and out of range, codes with and without buckets,
  // with and without details.
  increment_histogram_metric(10001, 5);
  increment_histogram_metric(10001, 99);
  increment_histogram_metric(10001, 100);
  increment_histogram_metric(10001, -1);
  increment_histogram_metric(10008, 35);
  increment_histogram_metric(10008, 5000);
  increment_histogram_metric(10002, 3);
  increment_histogram_metric_with_serialized_details(10001, 7, package.data(), static_cast<int32_t>(package.size()));
  increment_histogram_metric_with_package_name(10005, 16500, "histogram.name");
  increment_histogram_metric_with_package_details(10006, 150000, "histogram.details", "3.0", 15);
  step();

  // Summaries, incremented and merged.
  for (int64_t value : {1, 2, 3, 4, 5}) increment_summarized_metric(30030, value);
  increment_summarized_metric_with_serialized_details(30030, 10, package.data(), static_cast<int32_t>(package.size()));
  const std::string merged = Serialized(SummaryDetails({100, 200, 300}));
  ASSERT_TRUE(merge_summarized_metric(30031, merged.data(), static_cast<int32_t>(merged.size())));
  ASSERT_TRUE(merge_summarized_metric(30031, merged.data(), static_cast<int32_t>(merged.size())));
  ASSERT_FALSE(merge_summarized_metric(30032, package.data(), static_cast<int32_t>(package.size())));
  step();

  // Durations: ended, ended into a histogram, cancelled, left running, added.
  uint64_t ended = start_duration_event(30040);
  clock.Advance(absl::Milliseconds(250));
  ASSERT_TRUE(end_duration_event(ended));
  uint64_t sampled = start_duration_event(10008);
  clock.Advance(absl::Milliseconds(17));
  ASSERT_TRUE(end_duration_event(sampled));
  uint64_t cancelled = start_duration_event(30041);
  step();
  ASSERT_TRUE(cancel_duration_event(cancelled));
  start_duration_event(30042);  // still running at shutdown
  step();
  add_duration_event(30043, 1500);
  step();
  add_duration_event(30044, 0);
  step();
  recorder.AddDurationEvent(30045, absl::Seconds(3), 21, PackageDetails("duration.details"));
  step();

  // An account stream with every kind of entry, one code over its limit.
  uint32_t account = add_account();
  ASSERT_EQ(account, 0u);
  ASSERT_TRUE(add_instant_event_for_account(account, 30050, package.data(), static_cast<int32_t>(package.size())));
  step();
  ASSERT_TRUE(add_instant_event_for_account(account, 30050, nullptr, 0));
  step();
  ASSERT_TRUE(increment_high_frequency_event_for_account(account, 30051, 3));
  step();
  ASSERT_TRUE(increment_high_frequency_descriptor_event_for_account(account, 30052, 4, 2, package.data(),
                                                                    static_cast<int32_t>(package.size())));
  step();
  ASSERT_TRUE(increment_histogram_metric_for_account(account, 10001, 50, nullptr, 0));
  ASSERT_TRUE(increment_summarized_metric_for_account(account, 30053, 8, nullptr, 0));
  ASSERT_TRUE(merge_summarized_metric_for_account(account, 30053, merged.data(), static_cast<int32_t>(merged.size())));
  ASSERT_TRUE(add_duration_event_for_account(account, 30054, 2000));
  step();
  uint64_t account_duration = start_duration_event(30055);
  clock.Advance(absl::Milliseconds(40));
  ASSERT_TRUE(recorder.EndDurationEventForAccount(account_duration, account));
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(add_instant_event_for_account(account, 30056, nullptr, 0));
    step();
  }

  // The rate limit on the primary stream: 32 of one code (2 dropped); 31
  // plain reports of code 3 (1 dropped and counted) followed by two about
  // code 3 itself (dropped, and not counted again); a histogram code whose
  // allowance the instant events use up (both its histograms dropped).
  for (int i = 0; i < 32; ++i) {
    add_instant_event(30060);
    step();
  }
  for (int i = 0; i < 31; ++i) add_instant_event(3);
  add_instant_event_with_descriptor(3, 3);
  add_instant_event_with_descriptor(3, 3);
  step();
  for (int i = 0; i < 30; ++i) add_instant_event(10005);
  increment_histogram_metric(10005, 1000);
  increment_histogram_metric_with_package_name(10005, 2000, "dropped.histogram");
  step();

  start_new_session();  // export 2: the first session's batches, primary and account
  step();

  // The second session: the reports of what was dropped arrive, and 30 plain
  // code-3 events use up code 3's allowance, so every report is dropped in
  // turn and those about other codes are counted under code 3 itself.
  for (int i = 0; i < 30; ++i) add_instant_event(3);
  step();
  add_instant_event(30070);
  step();
  clear_experiment_token();  // export 3
  step();

  // The third batch's single report, an account removed with its last
  // entries, and the shutdown flush.
  add_instant_event(30080);
  step();
  ASSERT_TRUE(add_instant_event_for_account(account, 30081, nullptr, 0));
  step();
  ASSERT_TRUE(remove_account(account));  // export 4: the account's final batch
  step();
  increment_high_frequency_event_step(30082, 9);
  step();
  shutdown_recorder();  // export 5: the final flush
}

std::string FixturePath() { return std::string(TALLYHUB_SOURCE_DIR) + "/logging/testdata/recorder_golden_batches.txt"; }

TEST(RecorderGoldenTest, ScriptedSessionGivesTheFixturesBatches) {
  // Time stands still until the script moves it, never as far as the export
  // loop's deadline: only the script's exports run.
  FakeClock clock(absl::FromUnixMicros(1'760'000'000'123'456), 5'000'000'000);
  auto exports = std::make_shared<Exports>();
  auto session_numbers = std::make_shared<absl::flat_hash_map<std::string, int>>();
  auto recorder = std::make_unique<TarnwickRecorder>(
      std::make_unique<TarnwickRecordManager>(), &NewMetricsQueue,
      [exports, session_numbers](std::optional<uint32_t> account_id) {
        return std::make_unique<TextTransport>(exports, account_id, session_numbers);
      },
      &clock, &clock);
  ASSERT_TRUE(overwrite_recorder(static_cast<mr::MetricsRecorder<RecordDetails>*>(recorder.get())));
  RunScript(*recorder, clock);
  overwrite_recorder(nullptr);
  recorder.reset();

  std::string actual;
  for (const std::string& text : exports->texts()) actual += text;
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    std::ofstream(FixturePath()) << actual;
    GTEST_SKIP() << "wrote " << FixturePath();
  }
  std::ifstream file(FixturePath());
  ASSERT_TRUE(file.good()) << FixturePath();
  std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace tarnwick::logging
