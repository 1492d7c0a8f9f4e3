// Cost of recording through the C functions next to a baseline that only
// takes a mutex and appends to a vector, and the cost of batching and
// serializing a full queue. The process-wide recorder here sends its batches
// to a transport that discards them, so nothing is printed while timing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "benchmark/benchmark.h"
#include "logging/delegate/tarnwick_recorder_delegate.h"
#include "logging/tarnwick_recorder.h"

namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::tarnwick::logging::TarnwickRecorder;

class DiscardingTransport : public mr::TransportInterface {
 public:
  absl::Status Export(absl::string_view, mr::ExportOptions) override { return absl::OkStatus(); }
  absl::Status ExportNow(absl::string_view, mr::ExportOptions) override { return absl::OkStatus(); }
};

TarnwickRecorder* Recorder() {
  static TarnwickRecorder* const recorder = [] {
    auto* made = new TarnwickRecorder(
        std::make_unique<tarnwick::logging::TarnwickRecordManager>(), &tarnwick::logging::NewMetricsQueue,
        [](std::optional<uint32_t>) { return std::make_unique<DiscardingTransport>(); }, util::GetRealTimeClock(),
        quendal::GetRealTimeSteadyClock());
    overwrite_recorder(static_cast<mr::MetricsRecorder<tarnwick::logging::RecordDetails>*>(made));
    return made;
  }();
  return recorder;
}

// Instant events stay queued until an export: each run starts from an empty
// queue and records a fixed number of them, so memory stays bounded.
constexpr int64_t kInstantEventsPerRun = 200'000;

void BM_AddInstantEvent(benchmark::State& state) {
  if (state.thread_index() == 0) Recorder()->Export(false);
  for (auto _ : state) add_instant_event(30001);
}
BENCHMARK(BM_AddInstantEvent)->Iterations(kInstantEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_AddInstantEvent)->Iterations(kInstantEventsPerRun / 8)->Threads(8)->UseRealTime();

void BM_IncrementHighFrequencyEvent(benchmark::State& state) {
  if (state.thread_index() == 0) Recorder()->Export(false);
  for (auto _ : state) increment_high_frequency_event(30001);
}
BENCHMARK(BM_IncrementHighFrequencyEvent)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementHighFrequencyEvent)->Threads(8)->UseRealTime();

// The same counter on an account stream: the account's queue is looked up
// under the lock that all account queues share.
void BM_IncrementHighFrequencyEventForAccount(benchmark::State& state) {
  static const uint32_t account = Recorder()->AddAccount();
  if (state.thread_index() == 0) Recorder()->Export(false);
  for (auto _ : state) increment_high_frequency_event_for_account(account, 30001, 1);
}
BENCHMARK(BM_IncrementHighFrequencyEventForAccount)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementHighFrequencyEventForAccount)->Threads(8)->UseRealTime();

absl::Mutex baseline_mutex;
std::vector<int64_t> baseline_events ABSL_GUARDED_BY(baseline_mutex);

void BM_BaselineMutexAndVector(benchmark::State& state) {
  if (state.thread_index() == 0) {
    absl::MutexLock lock(&baseline_mutex);
    baseline_events.clear();
  }
  for (auto _ : state) {
    absl::MutexLock lock(&baseline_mutex);
    baseline_events.push_back(30001);
  }
}
BENCHMARK(BM_BaselineMutexAndVector)->Iterations(kInstantEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_BaselineMutexAndVector)->Iterations(kInstantEventsPerRun / 8)->Threads(8)->UseRealTime();

// The same baseline appending a queued event as the queue stores it (with
// its details slot inline), to tell the cost of the event's size from the
// recorder's own work.
std::vector<mr::InstantEvent> baseline_queued_events ABSL_GUARDED_BY(baseline_mutex);

void BM_BaselineMutexAndEventVector(benchmark::State& state) {
  if (state.thread_index() == 0) {
    absl::MutexLock lock(&baseline_mutex);
    std::vector<mr::InstantEvent>().swap(baseline_queued_events);
  }
  for (auto _ : state) {
    mr::InstantEvent event;
    event.code = 30001;
    absl::MutexLock lock(&baseline_mutex);
    baseline_queued_events.push_back(std::move(event));
  }
}
BENCHMARK(BM_BaselineMutexAndEventVector)->Iterations(kInstantEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_BaselineMutexAndEventVector)->Iterations(kInstantEventsPerRun / 8)->Threads(8)->UseRealTime();

// A queue of 10,000 instant events over 400 codes (25 each, within the rate
// limit), batched and serialized.
std::unique_ptr<mr::MetricsQueue> FullQueue() {
  auto queue = tarnwick::logging::NewMetricsQueue();
  for (int64_t i = 0; i < 10'000; ++i) {
    mr::InstantEvent event;
    event.code = 30000 + i % 400;
    event.sequence_number = i + 1;
    event.set_time(absl::Now());
    event.set_time_since_session_start_ns(i * 1'000'000);
    if (i % 2 == 0) event.set_descriptor(i);
    queue->AddInstantEvent(std::move(event));
  }
  return queue;
}

void BM_BatchAndSerializeTenThousand(benchmark::State& state) {
  tarnwick::logging::RecordBatcher batcher(std::make_unique<tarnwick::logging::TarnwickRecordManager>(),
                                           tarnwick::logging::RecorderOptions(), util::GetRealTimeClock(),
                                           quendal::GetRealTimeSteadyClock());
  mr::Session session("benchmarksessionbenchmarksessionabcd", absl::Now(), 0, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<mr::MetricsQueue> queue = FullQueue();
    state.ResumeTiming();
    std::optional<tarnwick::logging::RecordBatcher::Result> result =
        batcher.BuildBatch(std::move(queue), session, nullptr);
    std::string serialized = result->batch.SerializeAsString();
    bytes = serialized.size();
    benchmark::DoNotOptimize(serialized);
  }
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BatchAndSerializeTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace
