/*
 * Checks how BuildBatch renumbers and orders queued items, and how events refused at admission
 * show up in its result. Both tests fill a MetricsQueue by hand, give it up to the batcher and
 * then read the batch, the overflow counts and the session's next record index. The record
 * manager's overrides copy the renumbered sequence numbers out before the base class builds the
 * record, since the tests read only event codes from the batch itself.
 */
#include "logging/record_batcher.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/fake_clock.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::testing::ElementsAre;
using ::testing::Pair;

// Keeps record order and repeats, so one comparison checks both how many records there are and
// where each stands.
std::vector<int64_t> Codes(const TarnwickRecordBatch& batch) {
  std::vector<int64_t> codes;
  for (const auto& record : batch.records()) codes.push_back(record.event_code());
  return codes;
}

// Notes the renumbered sequence numbers each item reaches the record manager
// with: (code, number) for instant items, (code, start) and (code, end) for
// elapsed ones.
class NotingRecordManager : public TarnwickRecordManager {
 public:
  // The batcher takes ownership of the manager, so the notes go to a vector that the test owns and
  // can still read afterwards. The vector must outlive the batcher.
  explicit NotingRecordManager(std::vector<std::pair<int64_t, int64_t>>* noted) : noted_(noted) {}
  void AddInstantRecord(const InstantEvent& item, TarnwickRecordBatch* batch) override {
    noted_->emplace_back(item.code, item.sequence_number);
    TarnwickRecordManager::AddInstantRecord(item, batch);
  }
  void AddElapsedRecord(const ElapsedEvent& item, TarnwickRecordBatch* batch) override {
    NoteSpan(item);
    TarnwickRecordManager::AddElapsedRecord(item, batch);
  }
  void AddHighFrequencyRecord(const ElapsedEvent& item, TarnwickRecordBatch* batch) override {
    NoteSpan(item);
    TarnwickRecordManager::AddHighFrequencyRecord(item, batch);
  }
  void AddHistogramRecord(const HistogramItem& item, TarnwickRecordBatch* batch) override {
    noted_->emplace_back(item.header.code, item.header.sequence_number);
    TarnwickRecordManager::AddHistogramRecord(item, batch);
  }

 private:
  void NoteSpan(const ElapsedEvent& item) {
    noted_->emplace_back(item.code, item.start_sequence_number);
    noted_->emplace_back(item.code, item.end_sequence_number);
  }
  std::vector<std::pair<int64_t, int64_t>>* noted_;
};

mr::InstantEvent Instant(int64_t code, int64_t sequence_number) {
  mr::InstantEvent event;
  event.code = code;
  event.sequence_number = sequence_number;
  return event;
}

mr::ElapsedEvent Elapsed(int64_t code, int64_t start, int64_t end) {
  mr::ElapsedEvent event;
  event.code = code;
  event.start_sequence_number = start;
  event.end_sequence_number = end;
  return event;
}

TEST(RecordBatcherTest, RecordsTakeSessionIndexesInSequenceOrder) {
  FakeClock clock;
  std::vector<std::pair<int64_t, int64_t>> noted;
  // One FakeClock serves as both the wall clock and the steady clock.
  RecordBatcher batcher(std::make_unique<NotingRecordManager>(&noted), RecorderOptions(), &clock, &clock);
  mr::Session session("s", clock.Now(), clock.SteadyNow(), nullptr);
  ASSERT_EQ(session.ReserveRecordIndexes(10), 0) << "an earlier batch of the session took 0 to 9";

  // Queue order differs from sequence order: the instant events come first in
  // the batch, yet the elapsed event and the counter were numbered before them.
  auto queue = std::make_unique<mr::MetricsQueue>(mr::HistogramBucketTable{{9, mr::Histogram({0, 10})}});
  // Added as 8 then 5, and kept in that order in the batch: renumbering changes the numbers, not
  // the positions.
  queue->AddInstantEvent(Instant(1, 8));
  queue->AddInstantEvent(Instant(1, 5));
  queue->AddElapsedEvent(Elapsed(2, 2, 7));
  queue->IncrementHighFrequencyEvent(Elapsed(3, 3, 4));
  queue->IncrementHistogram(9, 1, std::nullopt);

  std::optional<RecordBatcher::Result> result = batcher.BuildBatch(std::move(queue), session, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(Codes(result->batch), ElementsAre(1, 1, 2, 3, 9));
  EXPECT_TRUE(result->overflow_counts.empty());
  // Numbers 2, 3, 4, 5, 7, 8 and the histogram's 9 take indexes 10 to 16.
  EXPECT_THAT(noted, ElementsAre(Pair(1, 15), Pair(1, 13), Pair(2, 10), Pair(2, 14), Pair(3, 11), Pair(3, 12),
                                 Pair(9, 16)));
  // Seven indexes were taken from 10 on: one for each instant event and for the histogram, two for
  // each of the two spans.
  EXPECT_EQ(session.NextRecordIndex(), 17);

  mr::GlobalState empty;
  EXPECT_FALSE(batcher.BuildBatch(std::make_unique<mr::MetricsQueue>(mr::HistogramBucketTable()), session, &empty))
      << "an empty queue gives no batch";
}

TEST(RecordBatcherTest, WhatAdmissionRefusedIsReportedAndTakesItsIndexes) {
  FakeClock clock;
  RecordBatcher batcher(std::make_unique<TarnwickRecordManager>(), RecorderOptions(), &clock, &clock);
  mr::Session session("s", clock.Now(), clock.SteadyNow(), nullptr);
  // At most two records per code; code 3 is the one that carries rate limit reports.
  const mr::AdmissionLimit limit{2, 3, true};
  auto queue = std::make_unique<mr::MetricsQueue>(mr::HistogramBucketTable());
  int64_t sequence_number = 0;
  for (int64_t code : {7, 7, 7, 7, 3}) {
    // A refused event is never added and uses up no sequence number, so the four admitted ones are
    // numbered 1 to 4.
    if (queue->AdmitInstantEvent(code, 3, limit)) queue->AddInstantEvent(Instant(code, ++sequence_number));
  }
  for (int i = 0; i < 3; ++i) {
    if (queue->AdmitInstantEvent(3, 3, limit)) queue->AddInstantEvent(Instant(3, ++sequence_number));
  }
  // Two of the four 7s are refused. The first loop admits one 3, so the second loop admits one
  // more and has two refused: four in all.
  EXPECT_EQ(queue->admission_dropped(), 4);
  EXPECT_EQ(queue->Size(), 8) << "refused events still count as queued";

  std::optional<RecordBatcher::Result> result = batcher.BuildBatch(std::move(queue), session, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(Codes(result->batch), ElementsAre(7, 7, 3, 3));
  EXPECT_THAT(result->overflow_counts, ElementsAre(Pair(7, 2))) << "reports about reports are not counted";
  // Four records and four refused events take one index each, which moves the session from 0 to 8.
  EXPECT_EQ(session.NextRecordIndex(), 8);
}

}  // namespace
}  // namespace tarnwick::logging
