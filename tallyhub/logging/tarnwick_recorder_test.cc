/*
 * Drives a TarnwickRecorder through its public calls and checks the batches that reach its
 * transports. The fixture gives the recorder a fake clock and a factory of capturing transports,
 * which parse what they are handed and append it to one shared log. A test records events, causes
 * an export (directly, by shutdown, by a token or session change, by removing an account or by
 * moving the clock), then takes the log and compares. Taking empties the log, and a new recorder
 * already has RECORDER_INSTANCE_CREATED queued, so tests that expect exact contents export that
 * record first. Failures inside the recorder are checked through captured stderr.
 */
#include "logging/tarnwick_recorder.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/fake_clock.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::wireless_orvane_nimbra_tarnwick::Record;

// Bounds waits in real time, independent of the fake clock. It only turns a hang into a test
// failure, so a generous value does not slow passing runs.
constexpr absl::Duration kWaitLimit = absl::Seconds(30);

// One export as a transport received it, with the bytes already parsed. `final` is true for
// ExportNow and false for Export, which is how tests tell a last flush from an ordinary export.
struct ExportCall {
  TarnwickRecordBatch batch;
  mr::ExportOptions options;
  bool final = false;
  std::optional<uint32_t> account_id;  // of the transport's stream; absent: primary
};

// Everything the transports of one recorder were handed, in order.
class ExportLog {
 public:
  void Add(ExportCall entry) {
    absl::MutexLock lock(&mutex_);
    exports_.push_back(std::move(entry));
  }
  // Hands over the exports and leaves the log empty, so the next check sees only what was sent
  // after this call.
  std::vector<ExportCall> Take() {
    absl::MutexLock lock(&mutex_);
    return std::exchange(exports_, {});
  }
  // Counts what is in the log now, not what was ever added: entries removed by Take no longer
  // count. Returns false if the count is not reached within kWaitLimit.
  bool AwaitCount(size_t count) {
    absl::MutexLock lock(&mutex_);
    // The mutex evaluates this condition while it is held, so the size is read under the lock and
    // an Add on another thread wakes the waiter.
    auto reached = [this, count]() ABSL_SHARED_LOCKS_REQUIRED(mutex_) { return exports_.size() >= count; };
    return mutex_.AwaitWithTimeout(absl::Condition(&reached), kWaitLimit);
  }

 private:
  absl::Mutex mutex_;
  std::vector<ExportCall> exports_ ABSL_GUARDED_BY(mutex_);
};

// Stands in for a real transport: it logs each batch and answers with a fixed status. It shares
// ownership of the log, so entries stay readable after the recorder has destroyed the transport.
class CapturingTransport : public TransportInterface {
 public:
  explicit CapturingTransport(std::shared_ptr<ExportLog> log, absl::Status result = absl::OkStatus(),
                              std::optional<uint32_t> account_id = std::nullopt,
                              std::shared_ptr<std::atomic<int>> live = nullptr)
      : log_(std::move(log)), result_(std::move(result)), account_id_(account_id), live_(std::move(live)) {
    // Paired with the decrement in the destructor, so the counter holds the number of transports
    // alive at this moment. Transports built without a counter are not included.
    if (live_ != nullptr) ++*live_;
  }
  ~CapturingTransport() override {
    // Writes through a pointer the test supplied, so that bool must outlive the transport.
    if (destroyed_ != nullptr) *destroyed_ = true;
    if (live_ != nullptr) --*live_;
  }

  absl::Status Export(absl::string_view batch, mr::ExportOptions options) override {
    return Record(batch, std::move(options), false);
  }
  absl::Status ExportNow(absl::string_view batch, mr::ExportOptions options) override {
    return Record(batch, std::move(options), true);
  }

  // The next export blocks, once it has begun, until `release` is notified.
  void BlockNextExport(absl::Notification* begun, absl::Notification* release) {
    // These pointers have no lock. Set them before another thread can export through this
    // transport, and keep both notifications alive until the blocked export has returned.
    begun_ = begun;
    release_ = release;
  }
  void ReportDestruction(bool* destroyed) { destroyed_ = destroyed; }

 private:
  absl::Status Record(absl::string_view bytes, mr::ExportOptions options, bool final) {
    ExportCall entry;
    // The function returns a status, so a fatal ASSERT cannot be used here; after a parse failure
    // the entry is still logged and the test goes on.
    EXPECT_TRUE(entry.batch.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    entry.options = std::move(options);
    entry.final = final;
    entry.account_id = account_id_;
    if (begun_ != nullptr) {
      // Clearing the pointer before notifying makes the block a one-time event. A second export
      // that arrives while the first is held finds null here and passes straight through.
      std::exchange(begun_, nullptr)->Notify();
      EXPECT_TRUE(std::exchange(release_, nullptr)->WaitForNotificationWithTimeout(kWaitLimit));
    }
    // Logged after the wait, so a blocked export is absent from the log until it is released, and
    // an export that overtook it comes first.
    log_->Add(std::move(entry));
    // The batch is in the log even when this is an error, which lets tests count the attempts of a
    // refused export.
    return result_;
  }

  std::shared_ptr<ExportLog> log_;
  absl::Status result_;
  absl::Notification* begun_ = nullptr;
  absl::Notification* release_ = nullptr;
  bool* destroyed_ = nullptr;
  const std::optional<uint32_t> account_id_;
  const std::shared_ptr<std::atomic<int>> live_;
};

// Keeps batch order and duplicates, so tests can check both the order of the kinds of record and
// the number of records.
std::vector<int64_t> Codes(const TarnwickRecordBatch& batch) {
  std::vector<int64_t> codes;
  for (const Record& record : batch.records()) codes.push_back(record.event_code());
  return codes;
}

// Returns the first match, or null if there is none. The pointer refers into `batch` and is valid
// only while that batch lives unchanged, so keep the batch in a named variable.
const Record* FindRecord(const TarnwickRecordBatch& batch, int64_t code) {
  for (const Record& record : batch.records()) {
    if (record.event_code() == code) return &record;
  }
  return nullptr;
}

int CountCode(const TarnwickRecordBatch& batch, int64_t code) {
  int count = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const Record& record : batch.records()) count += record.event_code() == code;
  return count;
}

class TarnwickRecorderTest : public testing::Test {
 protected:
  // The default recorder has an empty bucket table, so no code has a histogram; tests that need
  // one build a second recorder.
  void SetUp() override { MakeRecorder(mr::HistogramBucketTable()); }
  void TearDown() override {
    if (recorder_ != nullptr) recorder_->Shutdown();
  }

  // Replaces the current recorder. Tests that call this again first shut the old recorder down and
  // empty the log, because both recorders write to the same one and the old final batch would
  // otherwise mix with the new results.
  void MakeRecorder(mr::HistogramBucketTable table, absl::Status transport_result = absl::OkStatus()) {
    recorder_ = std::make_unique<TarnwickRecorder>(
        std::make_unique<TarnwickRecordManager>(),
        [table]() { return std::make_unique<MetricsQueue>(table); },
        [this, transport_result](std::optional<uint32_t> account_id) {
          auto transport = std::make_unique<CapturingTransport>(log_, transport_result, account_id, live_transports_);
          absl::MutexLock lock(&transports_mutex_);
          // A non-owning pointer, recorded before ownership passes to the recorder. Entries stay
          // here after their transport is destroyed, so follow a pointer only while the recorder
          // still holds that transport.
          transports_.push_back({account_id, transport.get()});
          return transport;
        },
        &clock_, &clock_);
  }

  // The transport the factory made last for `account_id` (absent: primary).
  CapturingTransport* TransportOf(std::optional<uint32_t> account_id) {
    absl::MutexLock lock(&transports_mutex_);
    for (auto made = transports_.rbegin(); made != transports_.rend(); ++made) {
      if (made->first == account_id) return made->second;
    }
    return nullptr;
  }

  // Exports now and returns the one batch that went out.
  TarnwickRecordBatch ExportOne() {
    recorder_->Export(false);
    // Takes all that is in the log, so an export left there by an earlier step would make the
    // count wrong. When nothing was sent, the caller gets an empty batch and a failed expectation
    // instead of an out-of-range access.
    std::vector<ExportCall> exports = log_->Take();
    EXPECT_EQ(exports.size(), 1u);
    return exports.empty() ? TarnwickRecordBatch() : exports[0].batch;
  }

  // Tests compare timestamps with this clock to the microsecond, and time advances when a test
  // calls Advance.
  FakeClock clock_;
  std::shared_ptr<ExportLog> log_ = std::make_shared<ExportLog>();
  // Shared with the transports made by the factory. Those a test constructs itself are passed no
  // counter and do not change it.
  std::shared_ptr<std::atomic<int>> live_transports_ = std::make_shared<std::atomic<int>>(0);
  absl::Mutex transports_mutex_;
  std::vector<std::pair<std::optional<uint32_t>, CapturingTransport*>> transports_ ABSL_GUARDED_BY(transports_mutex_);
  // Declared last so that it is destroyed first: the recorder holds pointers to clock_, and its
  // transport factory uses the log, the mutex and the vector above.
  std::unique_ptr<TarnwickRecorder> recorder_;
};

TEST_F(TarnwickRecorderTest, FirstBatchAndTheSingleShutdownFlush) {
  recorder_->AddInstantEvent(30001);
  recorder_->Shutdown();
  std::vector<ExportCall> exports = log_->Take();
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_TRUE(exports[0].final);
  const TarnwickRecordBatch& batch = exports[0].batch;
  // The creation record was queued when the recorder was built, before the test's own event.
  // Shutdown then adds its two records at the end of the same final batch.
  EXPECT_THAT(Codes(batch), ElementsAre(RECORDER_INSTANCE_CREATED, 30001, RECORDER_SHUTDOWN,
                                        RECORDER_EVENTS_REMAINING_ON_SHUTDOWN));
  EXPECT_EQ(batch.session_info().session_id().size(), 36u);
  EXPECT_EQ(batch.session_info().client_start_time_usec(), absl::ToUnixMicros(clock_.Now()));
  // Nothing was merged in this test, so both fields are absent from the batch rather than present
  // and empty.
  EXPECT_FALSE(batch.has_session_invariants());
  EXPECT_FALSE(batch.has_global_state());
  // The two are RECORDER_INSTANCE_CREATED and 30001; the records that Shutdown itself adds are not
  // counted.
  EXPECT_EQ(FindRecord(batch, RECORDER_EVENTS_REMAINING_ON_SHUTDOWN)->event_details().high_frequency_count(), 2u);

  recorder_->Shutdown();
  EXPECT_TRUE(log_->Take().empty()) << "a second shutdown does not flush";
  // Starting a session exports what is queued, which makes the leftover record of the second
  // shutdown visible.
  recorder_->StartNewSession(nullptr, true);
  EXPECT_THAT(Codes(log_->Take().at(0).batch), ElementsAre(RECORDER_SHUTDOWN))
      << "what the second shutdown recorded waits for the next export";
}

TEST_F(TarnwickRecorderTest, PeriodicExportRunsOnlyWhenSomethingIsQueued) {
  // The clock may move only once the recorder waits on it; advancing earlier could pass the time
  // before any deadline was set.
  ASSERT_TRUE(clock_.AwaitWaits(1));
  ExportOne();  // takes RECORDER_INSTANCE_CREATED out of the way
  clock_.Advance(absl::Seconds(60));
  // A second wait means the first deadline has been handled, so the empty log below shows that
  // nothing was sent and not that the export is still to come.
  ASSERT_TRUE(clock_.AwaitWaits(2));
  EXPECT_TRUE(log_->Take().empty()) << "an empty recorder sends nothing at the deadline";

  recorder_->AddInstantEvent(30001);
  // 59 s plus 1 s reaches the 60 s deadline counted from the previous one. The event added at 59 s
  // does not postpone it and leaves in the same batch as the first.
  clock_.Advance(absl::Seconds(59));
  recorder_->AddInstantEvent(30002);
  clock_.Advance(absl::Seconds(1));
  // The periodic export does not run on this thread, so the log has to be awaited before it is
  // taken.
  ASSERT_TRUE(log_->AwaitCount(1));
  std::vector<ExportCall> exports = log_->Take();
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_FALSE(exports[0].final);
  EXPECT_THAT(Codes(exports[0].batch), ElementsAre(30001, 30002));
}

TEST_F(TarnwickRecorderTest, RateLimitKeepsThirtyPerCodeAndReportsTheRestNextTime) {
  // One more than the limit of 30, so exactly one event is dropped.
  for (int i = 0; i < 31; ++i) recorder_->AddInstantEvent(500);
  // If this refused value were counted as a drop, the report below would show 2 instead of 1.
  recorder_->IncrementHistogramMetric(500, 1);  // no buckets for 500: refused, nothing to limit
  TarnwickRecordBatch first = ExportOne();
  EXPECT_EQ(CountCode(first, 500), 30);
  EXPECT_EQ(CountCode(first, RECORDER_RATE_LIMIT_EXCEEDED), 0);

  TarnwickRecordBatch second = ExportOne();
  ASSERT_THAT(Codes(second), ElementsAre(RECORDER_RATE_LIMIT_EXCEEDED));
  // The report names the limited code in its descriptor and the number of dropped entries in its
  // count.
  EXPECT_EQ(second.records(0).event_details().event_descriptor(), 500);
  EXPECT_EQ(second.records(0).event_details().high_frequency_count(), 1u);
}

// Entries past a code's limit are refused as they arrive, counted as the
// batch's limit counts them: instant events first, then elapsed records,
// then the rest, whatever order they arrived in.
TEST_F(TarnwickRecorderTest, RateLimitCountsAcrossKindsAsTheBatchWould) {
  recorder_->Shutdown();
  log_->Take();
  // Only 10001 has buckets; the other codes here are recorded as instant events and durations.
  MakeRecorder({{10001, mr::Histogram({0, 100})}});
  ExportOne();
  // The durations arrive first but rank behind instant events. The 20 instant events leave room
  // for 10 of the 15 durations, so 5 are dropped and reported for 500.
  for (int i = 0; i < 15; ++i) recorder_->AddDurationEvent(500, absl::Seconds(1));
  for (int i = 0; i < 20; ++i) recorder_->AddInstantEvent(500);
  // With no instant events of this code, durations fill the limit alone: 30 are kept and 5
  // dropped.
  for (int i = 0; i < 35; ++i) recorder_->AddDurationEvent(501, absl::Seconds(1));
  // The 30 instant events below use up the limit of this code, so both durations are dropped. They
  // must not lead to a further report, which is why the expected map has no entry for them.
  for (int i = 0; i < 2; ++i) recorder_->AddDurationEvent(RECORDER_RATE_LIMIT_EXCEEDED, absl::Seconds(1), 3);
  for (int i = 0; i < 30; ++i) recorder_->AddInstantEvent(RECORDER_RATE_LIMIT_EXCEEDED);
  // Arrives before the 30 instant events yet gives way to them, so the histogram is the one entry
  // dropped for 10001.
  recorder_->IncrementHistogramMetric(10001, 5);
  for (int i = 0; i < 30; ++i) recorder_->AddInstantEvent(10001);
  TarnwickRecordBatch first = ExportOne();
  EXPECT_EQ(CountCode(first, 500), 30) << "20 instant events, then 10 of the 15 durations";
  EXPECT_EQ(CountCode(first, 501), 30);
  EXPECT_EQ(CountCode(first, 10001), 30) << "the histogram comes after the instant events";

  TarnwickRecordBatch reports = ExportOne();
  absl::flat_hash_map<int64_t, uint64_t> dropped;
  for (const Record& record : reports.records()) {
    // Besides checking the code, this shows that the second batch holds nothing but reports.
    ASSERT_EQ(record.event_code(), RECORDER_RATE_LIMIT_EXCEEDED);
    dropped[record.event_details().event_descriptor()] = record.event_details().high_frequency_count();
  }
  EXPECT_THAT(dropped, UnorderedElementsAre(testing::Pair(500, 5), testing::Pair(501, 5), testing::Pair(10001, 1)))
      << "the durations about code 3 itself are not counted again";
}

TEST_F(TarnwickRecorderTest, DroppedReportsAreCountedOnceUnderTheirOwnCode) {
  // Each of the 40 codes goes one over its limit, so 40 reports are queued for the second batch.
  // They share one code, so 30 fit and 10 are dropped, and the third batch carries a single report
  // with the count 10.
  for (int64_t code = 1000; code < 1040; ++code) {
    for (int i = 0; i < 31; ++i) recorder_->AddInstantEvent(code);
  }
  ExportOne();
  TarnwickRecordBatch reports = ExportOne();
  EXPECT_EQ(CountCode(reports, RECORDER_RATE_LIMIT_EXCEEDED), 30);
  TarnwickRecordBatch about_reports = ExportOne();
  ASSERT_THAT(Codes(about_reports), ElementsAre(RECORDER_RATE_LIMIT_EXCEEDED));
  EXPECT_EQ(about_reports.records(0).event_details().event_descriptor(), RECORDER_RATE_LIMIT_EXCEEDED);
  EXPECT_EQ(about_reports.records(0).event_details().high_frequency_count(), 10u);
}

TEST_F(TarnwickRecorderTest, CountersAndDurations) {
  ExportOne();
  // Ten steps, 10 ms apart, fall at 0, 10 and so on up to 90 ms. The advance after the last step
  // is not part of the span, hence the 90'000 us expected below.
  for (int i = 0; i < 10; ++i) {
    recorder_->IncrementHighFrequencyEvent(77, 1);
    clock_.Advance(absl::Milliseconds(10));
  }
  // The same code with descriptors 1 and 2 gives two counters, which is why 78 appears twice in
  // the batch.
  recorder_->IncrementHighFrequencyDescriptorEvent(78, 1, std::nullopt, 1);
  recorder_->IncrementHighFrequencyDescriptorEvent(78, 2, std::nullopt, 5);
  // Ids count up from 0, so 0 is a valid id and not a sign of failure.
  EXPECT_EQ(recorder_->StartDurationEvent(40), 0u);
  EXPECT_EQ(recorder_->StartDurationEvent(41), 1u);
  EXPECT_EQ(recorder_->StartDurationEvent(42), 2u);
  clock_.Advance(absl::Milliseconds(250));
  EXPECT_TRUE(recorder_->EndDurationEvent(0));
  // An id is used up by the first successful end or cancel; after that both calls refuse it,
  // whichever came first.
  EXPECT_FALSE(recorder_->EndDurationEvent(0));
  EXPECT_FALSE(recorder_->CancelDurationEvent(0));
  EXPECT_TRUE(recorder_->CancelDurationEvent(1));
  EXPECT_FALSE(recorder_->EndDurationEvent(1));
  recorder_->AddDurationEvent(43, absl::Seconds(2), 9);
  recorder_->AddDurationEvent(44, absl::ZeroDuration());

  TarnwickRecordBatch batch = ExportOne();
  // Elapsed records come before counters. Code 41 was cancelled and 42 is still running, so
  // neither is in this batch.
  EXPECT_THAT(Codes(batch), ElementsAre(40, 43, 44, 77, 78, 78));
  const Record* counter = FindRecord(batch, 77);
  EXPECT_EQ(counter->event_details().high_frequency_count(), 10u);
  const auto& counter_timing = counter->client_timing_info().elapsed_timing();
  EXPECT_EQ(counter_timing.end_client_time_usec() - counter_timing.start_client_time_usec(), 90'000)
      << "from the first to the last step";
  const auto& duration = FindRecord(batch, 40)->client_timing_info().elapsed_timing();
  EXPECT_EQ(duration.end_client_time_usec() - duration.start_client_time_usec(), 250'000);
  const Record* added = FindRecord(batch, 43);
  EXPECT_EQ(added->event_details().event_descriptor(), 9);
  // An added duration starts at the time of the call and ends that much later, so its end lies
  // ahead of the clock.
  EXPECT_EQ(added->client_timing_info().elapsed_timing().start_client_time_usec(), absl::ToUnixMicros(clock_.Now()));
  EXPECT_EQ(added->client_timing_info().elapsed_timing().end_client_time_usec(),
            absl::ToUnixMicros(clock_.Now() + absl::Seconds(2)));
  const auto& zero = FindRecord(batch, 44)->client_timing_info().elapsed_timing();
  // A zero duration is still recorded, with equal start and end.
  EXPECT_EQ(zero.start_client_time_usec(), zero.end_client_time_usec());

  recorder_->Shutdown();
  TarnwickRecordBatch last = log_->Take().at(0).batch;
  const Record* unfinished = FindRecord(last, RECORDER_UNFINISHED_DURATION_EVENT);
  ASSERT_NE(unfinished, nullptr) << "duration 2 is still running";
  EXPECT_EQ(unfinished->event_details().event_descriptor(), 42);
}

TEST_F(TarnwickRecorderTest, EndedDurationOfAHistogramCodeBecomesASample) {
  recorder_->Shutdown();
  log_->Take();
  // The bounds give two buckets, from 0 up to 100'000 and from there up to 1'000'000.
  MakeRecorder({{10001, mr::Histogram({0, 100'000, 1'000'000})}});
  ExportOne();
  uint64_t id = recorder_->StartDurationEvent(10001);
  // 250 ms is recorded as 250'000 us, which belongs in the bucket that starts at 100'000.
  clock_.Advance(absl::Milliseconds(250));
  recorder_->EndDurationEvent(id);
  recorder_->IncrementHistogramMetric(10001, 5);
  // Below the lowest bound of 0, so it lands in no bucket: the counts below add up to 2 for three
  // values.
  recorder_->IncrementHistogramMetric(10001, -5);
  recorder_->AddInstantEvent(30001);
  TarnwickRecordBatch batch = ExportOne();
  ASSERT_THAT(Codes(batch), ElementsAre(30001, 10001)) << "histograms come last, no elapsed record";
  const auto& buckets = batch.records(1).event_details().histogram_buckets();
  ASSERT_EQ(buckets.size(), 2);
  EXPECT_EQ(buckets[0].range_start(), 0);
  EXPECT_EQ(buckets[0].count(), 1);
  EXPECT_EQ(buckets[1].range_start(), 100'000);
  EXPECT_EQ(buckets[1].count(), 1);
}

TEST_F(TarnwickRecorderTest, ShutdownReportsWhatWouldBeLost) {
  ExportOne();
  for (int i = 0; i < 3; ++i) recorder_->AddInstantEvent(30001);
  recorder_->IncrementHighFrequencyEvent(77, 50);
  // Two running durations of one code become a single unfinished record with the count 2.
  recorder_->StartDurationEvent(30001);
  recorder_->StartDurationEvent(30001);
  recorder_->Shutdown();
  TarnwickRecordBatch batch = log_->Take().at(0).batch;
  const Record* remaining = FindRecord(batch, RECORDER_EVENTS_REMAINING_ON_SHUTDOWN);
  ASSERT_NE(remaining, nullptr);
  // Three instant events plus one counter. The 50 increments count as one because they would leave
  // as one record, and the running durations are reported separately.
  EXPECT_EQ(remaining->event_details().high_frequency_count(), 4u);
  const Record* unfinished = FindRecord(batch, RECORDER_UNFINISHED_DURATION_EVENT);
  ASSERT_NE(unfinished, nullptr);
  EXPECT_EQ(unfinished->event_details().event_descriptor(), 30001);
  EXPECT_EQ(unfinished->event_details().high_frequency_count(), 2u);
  EXPECT_EQ(CountCode(batch, RECORDER_SHUTDOWN), 1);
}

TEST_F(TarnwickRecorderTest, TokenCookieAndTestCodesTravelWithEachBatch) {
  recorder_->AddTestCode(7);
  // Adding the same code twice has no further effect; the batch below carries 7 once.
  recorder_->AddTestCode(7);
  recorder_->SetPellamCookie("cookie");
  recorder_->SetExperimentToken("a");  // exports the instance-created record first
  std::vector<ExportCall> first = log_->Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].options.experiment_tokens.empty()) << "queued events leave under the old token";

  recorder_->AddInstantEvent(30001);
  recorder_->SetExperimentToken("a");
  // The event stays queued, and the change to "b" then sends it under "a", the token in force when
  // it was recorded.
  EXPECT_TRUE(log_->Take().empty()) << "the same token again does not export";
  recorder_->SetExperimentToken("b");
  std::vector<ExportCall> second = log_->Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(second[0].options.experiment_tokens, ElementsAre("a"));
  EXPECT_EQ(second[0].options.pellam_cookie, "cookie");
  EXPECT_THAT(second[0].options.test_codes, UnorderedElementsAre(7));
  EXPECT_TRUE(second[0].options.extra_experiment_ids.empty());

  recorder_->AddInstantEvent(30001);
  recorder_->ClearExperimentToken();
  // Clearing works like changing: what is queued leaves under the token being removed.
  EXPECT_THAT(log_->Take().at(0).options.experiment_tokens, ElementsAre("b"));
  recorder_->AddInstantEvent(30001);
  recorder_->ClearExperimentToken();
  EXPECT_TRUE(log_->Take().empty()) << "clearing without a token does not export";
  // The event that the second clear left in the queue is what this export sends.
  EXPECT_TRUE(ExportOne().has_session_info());
}

TEST_F(TarnwickRecorderTest, GlobalStateAndInvariants) {
  mr::GlobalState first;
  first.mutable_live_games_state()->add_live_games()->set_package_name("one");
  first.mutable_live_games_state()->add_live_games()->set_package_name("two");
  mr::GlobalState second;
  second.mutable_live_games_state()->add_live_games()->set_package_name("three");
  mr::GlobalState rate;
  rate.set_emulator_refresh_rate(60);
  // The second merge replaces the list of live games as a whole, where a plain protobuf merge
  // would append and leave three. The third sets only the refresh rate and must leave the list
  // alone.
  recorder_->MergeGlobalState(first);
  recorder_->MergeGlobalState(second);
  recorder_->MergeGlobalState(rate);
  mr::GlobalState state = recorder_->GetGlobalState();
  ASSERT_EQ(state.live_games_state().live_games_size(), 1);
  EXPECT_EQ(state.live_games_state().live_games(0).package_name(), "three");
  EXPECT_EQ(state.emulator_refresh_rate(), 60);

  mr::SessionInvariants os;
  os.mutable_os()->set_os_version("10.0");
  recorder_->MergeSessionInvariants(os);
  TarnwickRecordBatch batch = ExportOne();
  EXPECT_EQ(batch.global_state().live_games_state().live_games_size(), 1);
  EXPECT_EQ(batch.session_invariants().os().os_version(), "10.0");

  std::string old_id = batch.session_info().session_id();
  recorder_->AddInstantEvent(30001);
  // Moves the clock so that the start time of the new session differs from that of the old one.
  clock_.Advance(absl::Seconds(5));
  recorder_->StartNewSession(nullptr, true);
  EXPECT_EQ(log_->Take().at(0).batch.session_info().session_id(), old_id) << "exported before the switch";
  recorder_->AddInstantEvent(30002);
  TarnwickRecordBatch after = ExportOne();
  EXPECT_NE(after.session_info().session_id(), old_id);
  EXPECT_EQ(after.session_info().client_start_time_usec(), absl::ToUnixMicros(clock_.Now()));
  EXPECT_EQ(after.session_invariants().os().os_version(), "10.0") << "invariants carry over";
  // The event was recorded at the same clock reading at which the session started.
  EXPECT_EQ(after.records(0).client_timing_info().time_since_session_start_usec(), 0);

  // Passing an invariants object replaces the stored ones, here with an empty message, while null
  // above kept them.
  recorder_->StartNewSession(std::make_unique<mr::SessionInvariants>(), false);
  EXPECT_FALSE(recorder_->GetSessionInvariants().has_os());
}

// Adds field 999 (a varint, 3 bytes on the wire), which no schema here knows.
void AddUnknownField(google::protobuf::Message& message) {
  // The tag is 999 * 8 = 7992, which needs two varint bytes, and the value 1 needs one more,
  // giving the 3 bytes.
  message.GetReflection()->MutableUnknownFields(&message)->AddVarint(999, 1);
}

TEST_F(TarnwickRecorderTest, MergesDropFieldsTheSchemaDoesNotKnow) {
  mr::SessionInvariants invariants;
  invariants.mutable_os()->set_os_version("10.0");
  // Measured before the unknown field is added, so it is the size the stored message must still
  // have after the merges.
  const size_t known_invariants = invariants.ByteSizeLong();
  AddUnknownField(invariants);
  // A second unknown field inside the nested message checks that dropping is not limited to the
  // top level: 3 + 3 gives the 6 bytes in the warning.
  AddUnknownField(*invariants.mutable_os());
  mr::GlobalState state;
  state.set_emulator_refresh_rate(60);
  const size_t known_state = state.ByteSizeLong();
  AddUnknownField(state);

  testing::internal::CaptureStderr();
  // Unknown fields are appended on each ordinary protobuf merge, so repeating it would make any
  // kept copy grow far beyond the expected size.
  for (int i = 0; i < 1000; ++i) {
    recorder_->MergeSessionInvariants(invariants);
    recorder_->MergeGlobalState(state);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorder_->GetSessionInvariants().ByteSizeLong(), known_invariants) << "no copy of the unknown fields";
  EXPECT_EQ(recorder_->GetSessionInvariants().os().os_version(), "10.0");
  EXPECT_EQ(recorder_->GetGlobalState().ByteSizeLong(), known_state);
  EXPECT_THAT(err, HasSubstr("] Dropped 6 bytes of fields unknown to the schema from a merged SessionInvariants "
                             "message; merges keep only known fields\n"));
  // Searches again from just past the first match. The warning appears once in a process, so no
  // test that runs earlier in this binary may cause it, or the check above finds nothing.
  EXPECT_EQ(err.find("] Dropped ", err.find("] Dropped ") + 1), std::string::npos) << "warned once per process";

  recorder_->StartNewSession(nullptr, true);
  TarnwickRecordBatch batch = log_->Take().at(0).batch;
  EXPECT_EQ(batch.session_invariants().ByteSizeLong(), known_invariants);
  EXPECT_EQ(batch.global_state().ByteSizeLong(), known_state);
}

TEST_F(TarnwickRecorderTest, ReplacingTransportOrSessionDuringAnExportIsSafe) {
  ExportOne();
  auto blocking = std::make_unique<CapturingTransport>(log_);
  absl::Notification begun;
  absl::Notification release;
  bool destroyed = false;
  // Both hooks are set while the test still owns the transport; after the move below it can no
  // longer reach it.
  blocking->BlockNextExport(&begun, &release);
  blocking->ReportDestruction(&destroyed);
  recorder_->SetTransport(std::move(blocking));
  recorder_->AddInstantEvent(30001);

  std::thread exporter([this] { recorder_->Export(false); });
  // From here the exporter thread is inside the old transport and stays there until `release` is
  // notified.
  ASSERT_TRUE(begun.WaitForNotificationWithTimeout(kWaitLimit));
  // This call and the next must return while the export is still held. If either waited for it,
  // `release` would not be notified in time and the blocked export would fail at its limit.
  recorder_->SetTransport(std::make_unique<CapturingTransport>(log_));
  recorder_->StartNewSession(nullptr, false);
  EXPECT_FALSE(destroyed) << "the running export still uses the replaced transport";
  release.Notify();
  // `destroyed` is a plain bool that the exporter thread may write, so it is read only after the
  // join.
  exporter.join();
  EXPECT_TRUE(destroyed);
  EXPECT_THAT(Codes(log_->Take().at(0).batch), ElementsAre(30001));
}

TEST_F(TarnwickRecorderTest, UnauthenticatedFinalExportOfANonUploadTransportIsReported) {
  recorder_->Shutdown();
  log_->Take();
  MakeRecorder(mr::HistogramBucketTable(), absl::UnauthenticatedError("no"));
  testing::internal::CaptureStderr();
  recorder_->Shutdown();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] INTERNAL: Retry failed due to transport not being a QuilletTransport.; "
                             "Error when exporting primary metrics queue."));
  // The one entry is the refused attempt itself, which the transport logs before returning its
  // error.
  EXPECT_EQ(log_->Take().size(), 1u) << "no retry without an upload transport";
}

// The exports of one round, split by stream.
struct ExportsByStream {
  std::vector<ExportCall> primary;
  absl::flat_hash_map<uint32_t, std::vector<ExportCall>> accounts;
};

// Keeps the order of exports within each stream. The calls are moved out, so pass the result of
// Take directly.
ExportsByStream ByStream(std::vector<ExportCall> exports) {
  ExportsByStream split;
  for (ExportCall& call : exports) {
    if (call.account_id.has_value()) {
      split.accounts[*call.account_id].push_back(std::move(call));
    } else {
      split.primary.push_back(std::move(call));
    }
  }
  return split;
}

TEST_F(TarnwickRecorderTest, AccountIdsCountUpAndUnknownAccountsRefuseEveryOperation) {
  EXPECT_EQ(recorder_->AddAccount(), 0u);
  EXPECT_EQ(recorder_->AddAccount(), 1u);
  EXPECT_TRUE(recorder_->RemoveAccount(0));
  EXPECT_EQ(recorder_->AddAccount(), 2u) << "ids are never handed out again";
  // Removing account 0 destroyed its transport, so three remain of the four that were made.
  EXPECT_EQ(*live_transports_, 3) << "the primary stream's and those of accounts 1 and 2";

  struct Case {
    // The log text expected when `call` is made for account 0, which has been removed above.
    const char* line;
    std::function<bool(uint32_t)> call;
  };
  // The first duration of this recorder, so its id is the 0 named in the expected line about
  // ending a duration.
  uint64_t duration = recorder_->StartDurationEvent(30001);
  const Case cases[] = {
      {"Failed to add instant event: 30001 for account with ID: 0. Account ID not found.",
       [&](uint32_t id) { return recorder_->AddInstantEventForAccount(30001, std::nullopt, id); }},
      {"Failed to increment high frequency event: 30002 for account with ID: 0. Account not found.",
       [&](uint32_t id) { return recorder_->IncrementHighFrequencyEventForAccount(30002, 1, id); }},
      {"Failed to increment high frequency descriptor event: 30003 for account with ID: 0. Account not found.",
       [&](uint32_t id) {
         return recorder_->IncrementHighFrequencyDescriptorEventForAccount(30003, 1, std::nullopt, 1, id);
       }},
      {"Failed to increment histogram metric: 10001 for account with ID: 0. Account not found.",
       [&](uint32_t id) { return recorder_->IncrementHistogramMetricForAccount(10001, 5, std::nullopt, id); }},
      {"Failed to increment summarized metric: 30005 for account with ID: 0. Account not found.",
       [&](uint32_t id) { return recorder_->IncrementSummarizedMetricForAccount(30005, 5, std::nullopt, id); }},
      {"Failed to merge summarized metric: 30006 for account with ID: 0. Account not found.",
       [&](uint32_t id) {
         // This call returns a status instead of a bool, so its code and message are checked here
         // before it is reduced to the bool that the loop expects.
         absl::Status status = recorder_->MergeSummarizedMetricForAccount(30006, mr::StatisticsProto(), std::nullopt, id);
         EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
         EXPECT_EQ(status.message(), "Account not found.");
         return status.ok();
       }},
      {"Failed to add duration event: 30004 for account with ID: 0. Account not found.",
       [&](uint32_t id) { return recorder_->AddDurationEventForAccount(30004, absl::Seconds(1), id); }},
      {"Failed to end duration event: 0 for account with ID: 0. Account not found.",
       [&](uint32_t id) { return recorder_->EndDurationEventForAccount(duration, id); }},
      {"Failed to remove account with ID: 0. Transport with account ID not found.",
       [&](uint32_t id) { return recorder_->RemoveAccount(id); }},
      {"Failed to set access token for account with ID: 0. Account ID not found.",
       [&](uint32_t id) { return recorder_->SetAccessTokenForAccount(id, "token"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.call(0));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(std::string("] ") + c.line + "\n"));
  }
  // Account 1 exists, so the refusal is due to the duration: the failed attempt with account 0 had
  // already used up its id.
  EXPECT_FALSE(recorder_->EndDurationEventForAccount(duration, 1)) << "the unknown account lost the event";
  testing::internal::CaptureStderr();
  // The account is known this time; the call fails because a CapturingTransport takes no access
  // token.
  EXPECT_FALSE(recorder_->SetAccessTokenForAccount(1, "token"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("] Failed to set access token for account with ID: 1. Transport is not a QuilletTransport.\n"));
}

TEST_F(TarnwickRecorderTest, EachAccountStreamIsBatchedThroughItsOwnTransport) {
  recorder_->Shutdown();
  log_->Take();
  MakeRecorder({{10001, mr::Histogram({0, 100, 1'000'000})}});
  ExportOne();
  uint32_t busy = recorder_->AddAccount();
  uint32_t idle = recorder_->AddAccount();
  recorder_->AddInstantEvent(30001);
  // A duration is started without an account; the stream is chosen when it ends.
  uint64_t duration = recorder_->StartDurationEvent(10001);
  clock_.Advance(absl::Milliseconds(3));
  ASSERT_TRUE(recorder_->EndDurationEventForAccount(duration, busy));
  ASSERT_TRUE(recorder_->AddInstantEventForAccount(30002, RecordDetails(), busy));
  ASSERT_TRUE(recorder_->IncrementHighFrequencyEventForAccount(30003, 4, busy));
  ASSERT_TRUE(recorder_->IncrementHighFrequencyDescriptorEventForAccount(30004, 9, std::nullopt, 2, busy));
  ASSERT_TRUE(recorder_->IncrementHistogramMetricForAccount(10001, 50, std::nullopt, busy));
  // The code has no buckets, yet the call succeeds: true says that the account exists, not that a
  // value was counted.
  ASSERT_TRUE(recorder_->IncrementHistogramMetricForAccount(30005, 50, std::nullopt, busy)) << "counts nothing";
  ASSERT_TRUE(recorder_->AddDurationEventForAccount(30006, absl::Seconds(2), 7, busy));
  // Together with the one added above this makes 31 events of 30002, one over the limit.
  for (int i = 0; i < 30; ++i) recorder_->AddInstantEventForAccount(30002, std::nullopt, busy);

  testing::internal::CaptureStderr();
  recorder_->Export(false);
  std::string err = testing::internal::GetCapturedStderr();
  // An account with an empty queue is logged as an error and sends nothing, while the other
  // streams are still exported.
  EXPECT_THAT(err, HasSubstr("] INTERNAL: Failed to batch events.; Error when exporting metrics queue for account "
                             "with ID: " + std::to_string(idle) + "\n"));
  ExportsByStream first = ByStream(log_->Take());
  ASSERT_EQ(first.primary.size(), 1u);
  EXPECT_THAT(Codes(first.primary[0].batch), ElementsAre(30001));
  // Indexing creates an empty entry for a stream that sent nothing, so the size check then fails
  // cleanly. `idle` is looked up with contains for the same reason.
  ASSERT_EQ(first.accounts[busy].size(), 1u);
  EXPECT_FALSE(first.accounts.contains(idle));
  const TarnwickRecordBatch& batch = first.accounts[busy][0].batch;
  EXPECT_EQ(batch.session_info().session_id(), first.primary[0].batch.session_info().session_id());
  EXPECT_EQ(CountCode(batch, 30002), 30) << "the 31st is dropped";
  EXPECT_EQ(FindRecord(batch, 30003)->event_details().high_frequency_count(), 4u);
  EXPECT_EQ(FindRecord(batch, 30004)->event_details().event_descriptor(), 9);
  EXPECT_EQ(FindRecord(batch, 30006)->event_details().event_descriptor(), 7);
  EXPECT_EQ(CountCode(batch, 30005), 0);
  ASSERT_EQ(CountCode(batch, 10001), 1) << "the ended duration and the value share one histogram";
  const auto& buckets = FindRecord(batch, 10001)->event_details().histogram_buckets();
  // 50 falls in the bucket from 0 to 100 and 3000 in the one from 100 to 1'000'000, so each bucket
  // shows one entry.
  ASSERT_EQ(buckets.size(), 2) << "the value 50 and the 3 ms (3000 us) span";
  EXPECT_EQ(buckets[0].range_start(), 0);
  EXPECT_EQ(buckets[1].range_start(), 100);

  recorder_->Export(false);
  ExportsByStream second = ByStream(log_->Take());
  EXPECT_TRUE(second.primary.empty()) << "the account's drop is reported in the account's own stream";
  ASSERT_EQ(second.accounts[busy].size(), 1u);
  const TarnwickRecordBatch& report = second.accounts[busy][0].batch;
  ASSERT_THAT(Codes(report), ElementsAre(RECORDER_RATE_LIMIT_EXCEEDED));
  EXPECT_EQ(report.records(0).event_details().event_descriptor(), 30002);
}

TEST_F(TarnwickRecorderTest, SummariesOnAnAccountStream) {
  ExportOne();
  uint32_t account = recorder_->AddAccount();
  // Builds a summary outside the recorder, as if the values 2 and 4 had been gathered somewhere
  // else.
  mr::StatisticsAggregator elsewhere;
  elsewhere.Add(2);
  elsewhere.Add(4);
  absl::StatusOr<mr::StatisticsProto> summary = elsewhere.ToProto();
  ASSERT_TRUE(summary.ok());
  RecordDetails carrying;
  // Copies the summary into the details by way of its serialized bytes.
  ASSERT_TRUE(carrying.mutable_statistics()->ParseFromString(summary->SerializeAsString()));

  // Passes empty details rather than none, because the merge below must find the same key;
  // otherwise the two would end up in separate records.
  EXPECT_TRUE(recorder_->IncrementSummarizedMetricForAccount(30001, 6, RecordDetails(), account));
  EXPECT_TRUE(recorder_->MergeSummarizedMetricForAccount(30001, carrying, account))
      << "keyed on the rest of the details: present and empty, like the increment's";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder_->MergeSummarizedMetricForAccount(30001, RecordDetails(), account));
  RecordDetails no_mean = carrying;
  no_mean.mutable_statistics()->clear_mean();
  // Both the mean and the account are missing here. Only the complaint about the mean may appear,
  // which fixes the order of the checks.
  EXPECT_FALSE(recorder_->MergeSummarizedMetricForAccount(30001, no_mean, 99));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] RecordDetails for merging missing required statistics field\n"));
  EXPECT_THAT(err, HasSubstr("] Statistics for merging missing required mean field\n"));
  EXPECT_THAT(err, Not(HasSubstr("Account not found"))) << "the details are checked first";

  recorder_->Export(false);
  ExportsByStream exports = ByStream(log_->Take());
  ASSERT_EQ(exports.accounts[account].size(), 1u);
  const Record* record = FindRecord(exports.accounts[account][0].batch, 30001);
  ASSERT_NE(record, nullptr);
  // The values 2, 4 and 6 together: three values with the mean 12 / 3 = 4.
  EXPECT_EQ(record->event_details().statistics().num_values(), 3);
  EXPECT_DOUBLE_EQ(record->event_details().statistics().mean(), 4);
}

TEST_F(TarnwickRecorderTest, RemovingAnAccountFlushesItsQueueOnceAndReleasesItsTransport) {
  ExportOne();
  uint32_t account = recorder_->AddAccount();
  // One event over the limit, so the flush on removal also drops something.
  for (int i = 0; i < 31; ++i) recorder_->AddInstantEventForAccount(30001, std::nullopt, account);
  // Goes to the primary stream and must stay queued there while the account is flushed.
  recorder_->AddInstantEvent(30002);
  ASSERT_EQ(*live_transports_, 2);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(recorder_->RemoveAccount(account));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] Removed account with ID: 0\n"));
  std::vector<ExportCall> flushed = log_->Take();
  ASSERT_EQ(flushed.size(), 1u) << "only the removed account's queue";
  EXPECT_EQ(flushed[0].account_id, account);
  EXPECT_TRUE(flushed[0].final);
  EXPECT_EQ(CountCode(flushed[0].batch, 30001), 30);
  EXPECT_EQ(*live_transports_, 1) << "the account's transport went with the flush";

  TarnwickRecordBatch next = ExportOne();
  // A report of the drop would have gone to the account's own stream, which no longer exists, and
  // it must not turn up in the primary stream either.
  EXPECT_THAT(Codes(next), ElementsAre(30002)) << "the drop of the removal batch is not reported";
  EXPECT_FALSE(recorder_->AddInstantEventForAccount(30001, std::nullopt, account));

  uint32_t empty = recorder_->AddAccount();
  testing::internal::CaptureStderr();
  // With nothing queued the flush fails and is logged, but the removal still succeeds and no batch
  // is sent.
  EXPECT_TRUE(recorder_->RemoveAccount(empty));
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] INTERNAL: Failed to batch events.; Error when exporting metrics queue for account "
                             "with ID: 1\n"));
  EXPECT_THAT(err, HasSubstr("] Removed account with ID: 1\n"));
  EXPECT_TRUE(log_->Take().empty());
}

TEST_F(TarnwickRecorderTest, RemovalWhoseFlushIsRefusedStillRemovesTheAccount) {
  recorder_->Shutdown();
  log_->Take();
  MakeRecorder(mr::HistogramBucketTable(), absl::UnauthenticatedError("no"));
  uint32_t account = recorder_->AddAccount();
  recorder_->AddInstantEventForAccount(30001, std::nullopt, account);
  testing::internal::CaptureStderr();
  // The result tells whether the account was removed, not whether its last batch was accepted.
  EXPECT_TRUE(recorder_->RemoveAccount(account));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] INTERNAL: Retry failed due to transport not being a QuilletTransport.; "
                             "Error when exporting metrics queue for account with ID: 0\n"));
  EXPECT_THAT(err, HasSubstr("] Removed account with ID: 0\n"));
  std::vector<ExportCall> exports = log_->Take();
  ASSERT_EQ(exports.size(), 1u) << "no retry without an upload transport";
  EXPECT_TRUE(exports[0].final);
  // The account is gone although its events were refused, so nothing more can be added to it.
  EXPECT_FALSE(recorder_->AddInstantEventForAccount(30001, std::nullopt, account));
}

TEST_F(TarnwickRecorderTest, AnExportInFlightKeepsARemovedAccountsTransport) {
  ExportOne();
  uint32_t account = recorder_->AddAccount();
  recorder_->AddInstantEventForAccount(30001, std::nullopt, account);
  // Fetched while the account exists, since the fixture does not own the transport. The hooks are
  // set before the exporter thread starts.
  CapturingTransport* transport = TransportOf(account);
  absl::Notification begun;
  absl::Notification release;
  bool destroyed = false;
  transport->BlockNextExport(&begun, &release);
  transport->ReportDestruction(&destroyed);

  std::thread exporter([this] { recorder_->Export(false); });
  ASSERT_TRUE(begun.WaitForNotificationWithTimeout(kWaitLimit));
  // The blocked export has already taken 30001 out of the queue, so this event is left for the
  // flush on removal. That flush uses the same transport and is not held, because the block
  // applies to one export.
  recorder_->AddInstantEventForAccount(30002, std::nullopt, account);
  EXPECT_TRUE(recorder_->RemoveAccount(account));
  EXPECT_FALSE(destroyed) << "the running export still uses it";
  release.Notify();
  exporter.join();
  // The running export held the last reference, so the transport is destroyed by the time the
  // thread has been joined.
  EXPECT_TRUE(destroyed);
  std::vector<ExportCall> exports = log_->Take();
  ASSERT_EQ(exports.size(), 2u);
  std::vector<int64_t> codes;
  for (const ExportCall& call : exports) {
    EXPECT_EQ(call.account_id, account);
    for (int64_t code : Codes(call.batch)) codes.push_back(code);
  }
  // Order is left open because the flush is logged while the earlier export is still held, so
  // 30002 can come before 30001.
  EXPECT_THAT(codes, UnorderedElementsAre(30001, 30002)) << "each event in exactly one batch";
}

TEST_F(TarnwickRecorderTest, ShutdownCountsWhatAccountsStillHoldAndFlushesThem) {
  ExportOne();
  uint32_t account = recorder_->AddAccount();
  for (int i = 0; i < 3; ++i) recorder_->AddInstantEventForAccount(30001, std::nullopt, account);
  recorder_->Shutdown();
  ExportsByStream flushed = ByStream(log_->Take());
  ASSERT_EQ(flushed.accounts[account].size(), 1u);
  EXPECT_TRUE(flushed.accounts[account][0].final);
  const Record* remaining = FindRecord(flushed.accounts[account][0].batch, RECORDER_EVENTS_REMAINING_ON_SHUTDOWN);
  ASSERT_NE(remaining, nullptr);
  // The account's own three events, reported in its own stream and not added to the primary
  // stream's count.
  EXPECT_EQ(remaining->event_details().high_frequency_count(), 3u);
  EXPECT_EQ(flushed.primary.size(), 1u);
}

TEST_F(TarnwickRecorderTest, TransportFactoryIsToldWhichStreamEachTransportServes) {
  recorder_->AddAccount();
  recorder_->AddAccount();
  // Taken only after the accounts are added: the factory locks this same mutex, which is not
  // reentrant, so holding it during AddAccount would deadlock.
  absl::MutexLock lock(&transports_mutex_);
  ASSERT_EQ(transports_.size(), 3u);
  // The primary transport is made first, with no account id; each account's transport follows with
  // the id that AddAccount hands out, starting at 0.
  EXPECT_EQ(transports_[0].first, std::nullopt);
  EXPECT_EQ(transports_[1].first, 0u);
  EXPECT_EQ(transports_[2].first, 1u);
}

}  // namespace
}  // namespace tarnwick::logging
