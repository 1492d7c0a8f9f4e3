/*
 * Feeds hand-made items to a TarnwickRecordManager and reads the resulting protobuf records back,
 * with an eye to which fields are present as well as to their values. The helpers give items fixed
 * times so that the rounding of wall-clock times and spans can be checked exactly. Two inputs that
 * must stop the process, a null session and a span that runs backwards, are covered by a death
 * test.
 */
#include "logging/tarnwick_record_manager.h"

#include <memory>

#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::wireless_orvane_nimbra_tarnwick::Record;

mr::InstantEvent Instant(int64_t code) {
  mr::InstantEvent item;
  item.code = code;
  item.set_time(absl::FromUnixMicros(1000));
  return item;
}

// The steady readings are in nanoseconds and give only the length of the span; the wall-clock
// start stays at 5000 microseconds.
mr::ElapsedEvent Elapsed(int64_t steady_start, int64_t steady_end) {
  mr::ElapsedEvent item;
  item.code = 40;
  item.start_time = absl::FromUnixMicros(5000);
  item.steady_start = steady_start;
  item.steady_end = steady_end;
  return item;
}

// GoogleTest makes a new fixture for each test, so batch_ starts empty and record indexes count
// from 0.
class TarnwickRecordManagerTest : public testing::Test {
 protected:
  TarnwickRecordManager manager_;
  TarnwickRecordBatch batch_;
};

TEST_F(TarnwickRecordManagerTest, NewBatchCarriesTheSessionAndNonEmptyInvariants) {
  mr::Session plain("abc", absl::FromUnixMicros(77), 0, nullptr);
  TarnwickRecordBatch batch = manager_.NewBatch(&plain);
  EXPECT_EQ(batch.session_info().session_id(), "abc");
  EXPECT_EQ(batch.session_info().client_start_time_usec(), 77);
  EXPECT_FALSE(batch.has_session_invariants());

  auto invariants = std::make_unique<mr::SessionInvariants>();
  // An empty sub-message still serializes to a tag and a zero length, so the size of the
  // invariants is above zero and NewBatch copies them.
  invariants->mutable_os();  // present but empty: still something to send
  mr::Session with_os("abc", absl::FromUnixMicros(77), 0, std::move(invariants));
  EXPECT_TRUE(manager_.NewBatch(&with_os).session_invariants().has_os());
}

TEST_F(TarnwickRecordManagerTest, InstantRecords) {
  mr::InstantEvent bare = Instant(7);
  mr::InstantEvent full = Instant(8);
  full.set_time_since_session_start_ns(-1500);
  full.set_descriptor(3);
  full.details = std::make_unique<mr::RecordDetails>();
  // The manager writes the item's descriptor 3 first and merges the details after it, so this 9 is
  // what the record ends up with.
  full.details->set_event_descriptor(9);
  full.details->mutable_package_details()->set_package_name("p");
  mr::InstantEvent before_epoch = Instant(9);
  // The same 1500 ns below zero is used as a span above and as a time here: the span becomes -1
  // microsecond, the time -2.
  before_epoch.set_time(absl::UnixEpoch() - absl::Nanoseconds(1500));
  before_epoch.set_metric_value(4);

  manager_.AddInstantRecord(bare, &batch_);
  manager_.AddInstantRecord(full, &batch_);
  manager_.AddInstantRecord(before_epoch, &batch_);
  ASSERT_EQ(batch_.records_size(), 3);

  const Record& first = batch_.records(0);
  EXPECT_EQ(first.event_code(), 7);
  // An item without descriptor, metric or details must not create the details message at all.
  EXPECT_FALSE(first.has_event_details());
  EXPECT_EQ(first.client_timing_info().instant_timing().client_time_usec(), 1000);
  EXPECT_FALSE(first.client_timing_info().has_time_since_session_start_usec());

  const Record& second = batch_.records(1);
  EXPECT_EQ(second.event_details().event_descriptor(), 9) << "details overwrite the descriptor";
  EXPECT_FALSE(second.event_details().has_metric_value());
  EXPECT_EQ(second.event_details().package_details().package_name(), "p");
  EXPECT_EQ(second.client_timing_info().time_since_session_start_usec(), -1) << "spans truncate toward zero";

  EXPECT_EQ(batch_.records(2).client_timing_info().instant_timing().client_time_usec(), -2)
      << "times round toward the past";
  EXPECT_EQ(batch_.records(2).event_details().metric_value(), 4);
}

TEST_F(TarnwickRecordManagerTest, HistogramRecordsWriteOnlyCountedBuckets) {
  mr::HistogramItem empty{Instant(10001), mr::Histogram({0, 2, 4})};
  // The bounds make the buckets 0 to 2, 2 to 4 and 4 to 6. Both samples of 3 fall into the middle
  // one, which is then the only bucket written.
  mr::HistogramItem counted{Instant(10001), mr::Histogram({0, 2, 4, 6})};
  counted.histogram.Add(3);
  counted.histogram.Add(3);
  manager_.AddHistogramRecord(empty, &batch_);
  manager_.AddHistogramRecord(counted, &batch_);
  // The details message is created before the buckets are looked at, so it is present even when no
  // bucket has a count.
  EXPECT_TRUE(batch_.records(0).has_event_details());
  EXPECT_EQ(batch_.records(0).event_details().histogram_buckets_size(), 0);
  ASSERT_EQ(batch_.records(1).event_details().histogram_buckets_size(), 1);
  const auto& bucket = batch_.records(1).event_details().histogram_buckets(0);
  EXPECT_EQ(bucket.range_start(), 2);
  EXPECT_EQ(bucket.range_end(), 4);
  EXPECT_EQ(bucket.count(), 2);
}

TEST_F(TarnwickRecordManagerTest, ElapsedAndHighFrequencyRecords) {
  mr::ElapsedEvent span = Elapsed(1'000, 2'500'000);
  span.descriptor = 6;
  span.time_since_session_start = absl::Microseconds(12);
  mr::ElapsedEvent instantaneous = Elapsed(5, 5);
  instantaneous.count = 0;
  manager_.AddElapsedRecord(span, &batch_);
  manager_.AddHighFrequencyRecord(instantaneous, &batch_);

  const auto& timing = batch_.records(0).client_timing_info();
  EXPECT_EQ(timing.elapsed_timing().start_client_time_usec(), 5000);
  // 2,500,000 - 1,000 = 2,499,000 ns, or 2499 microseconds after the start.
  EXPECT_EQ(timing.elapsed_timing().end_client_time_usec(), 5000 + 2499);
  EXPECT_EQ(timing.time_since_session_start_usec(), 12);
  EXPECT_EQ(batch_.records(0).event_details().event_descriptor(), 6);
  EXPECT_FALSE(batch_.records(0).event_details().has_high_frequency_count());

  const Record& counter = batch_.records(1);
  EXPECT_EQ(counter.client_timing_info().elapsed_timing().start_client_time_usec(),
            counter.client_timing_info().elapsed_timing().end_client_time_usec());
  // A count of zero has to be told apart from no count, so presence is checked as well as value.
  EXPECT_TRUE(counter.event_details().has_high_frequency_count());
  EXPECT_EQ(counter.event_details().high_frequency_count(), 0u);
}

TEST_F(TarnwickRecordManagerTest, GlobalStateIsMergedIntoTheBatch) {
  mr::GlobalState state;
  state.set_emulator_refresh_rate(60);
  manager_.SetGlobalState(state, &batch_);
  EXPECT_EQ(batch_.global_state().emulator_refresh_rate(), 60);
}

// Each statement runs in a child process, so the CHECK failure does not end the test run. The
// first pattern also pins where the check stands in its source file and has to be updated when
// that check moves.
TEST(TarnwickRecordManagerDeathTest, ProgrammingErrorsAreFatal) {
  TarnwickRecordManager manager;
  TarnwickRecordBatch batch;
  EXPECT_DEATH(manager.NewBatch(nullptr), "tarnwick_record_manager.cc:29\\] Check failed: session No session provided");
  EXPECT_DEATH(manager.AddElapsedRecord(Elapsed(10, 9), &batch),
               "Check failed: duration >= absl::ZeroDuration\\(\\) Elapsed record with negative duration");
}

}  // namespace
}  // namespace tarnwick::logging
