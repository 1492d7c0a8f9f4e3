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

std::vector<int64_t> Codes(const TarnwickRecordBatch& batch) {
  std::vector<int64_t> codes;
  for (const auto& record : batch.records()) codes.push_back(record.event_code());
  return codes;
}

TEST(RecordBatcherTest, RecordsTakeSessionIndexesInSequenceOrder) {
  FakeClock clock;
  RecordBatcher batcher(std::make_unique<TarnwickRecordManager>(), RecorderOptions(), &clock, &clock);
  mr::Session session("s", clock.Now(), clock.SteadyNow(), nullptr);
  auto queue = std::make_unique<mr::MetricsQueue>(mr::HistogramBucketTable{{9, mr::Histogram({0, 10})}});
  mr::InstantEvent instant;
  instant.code = 1;
  instant.sequence_number = 5;
  queue->AddInstantEvent(instant);
  mr::ElapsedEvent elapsed;
  elapsed.code = 2;
  elapsed.start_sequence_number = 2;
  elapsed.end_sequence_number = 3;
  queue->AddElapsedEvent(elapsed);
  queue->IncrementHistogram(9, 1, std::nullopt);

  std::optional<RecordBatcher::Result> result = batcher.BuildBatch(std::move(queue), session, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(Codes(result->batch), ElementsAre(1, 2, 9));
  EXPECT_TRUE(result->overflow_counts.empty());
  EXPECT_EQ(session.NextRecordIndex(), 4) << "numbers 2, 3, 5 and the histogram's 6 took 0 to 3";

  mr::GlobalState empty;
  EXPECT_FALSE(batcher.BuildBatch(std::make_unique<mr::MetricsQueue>(mr::HistogramBucketTable()), session, &empty))
      << "an empty queue gives no batch";
}

}  // namespace
}  // namespace tarnwick::logging
