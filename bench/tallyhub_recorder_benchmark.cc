// Cost of recording through the C functions, each next to a bare baseline in
// the same binary: one mutex (of the kind a stream's queue has), the same two
// clock reads, and an append of a
// 32-byte record to a std::vector (or, for counters and histograms, the
// increment of an absl::flat_hash_map<int64_t, int64_t> entry). Also the
// parsing and serializing of 40 bytes of details that some calls add, the
// resident memory a queued instant event costs, and batching a full queue
// next to building the same batch with protobuf directly. The process-wide
// recorder here sends its batches to a transport that discards them, so
// nothing is printed while timing.
//
// Read the ratios from one run: e.g. BM_AddInstantEvent/threads:8 over
// BM_Baseline/threads:8.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "benchmark/benchmark.h"
#include "logging/delegate/tarnwick_recorder_delegate.h"
#include "logging/tarnwick_recorder.h"

namespace {

namespace mr = ::nimbra::games::metricsrecorder;
using ::tarnwick::logging::RecordDetails;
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
    overwrite_recorder(static_cast<mr::MetricsRecorder<RecordDetails>*>(made));
    return made;
  }();
  return recorder;
}

// Starts a run from empty queues.
void ExportQueued() {
  Recorder()->AddInstantEvent(1);  // an empty export would log that it had nothing
  Recorder()->Export(false);
}

// A details message of exactly 40 bytes on the wire.
RecordDetails FortyByteDetails() {
  RecordDetails details;
  details.mutable_package_details()->set_package_name("com.example.games.benchmark");
  details.mutable_package_details()->set_version_string("1.2.3");
  details.mutable_package_details()->set_version_code(7);
  return details;
}
const std::string& FortyBytes() {
  static const std::string* const bytes = new std::string(FortyByteDetails().SerializeAsString());
  return *bytes;
}

constexpr int64_t kEventsPerRun = 200'000;

// ---- Baselines ---------------------------------------------------------------

struct Record32 {
  int64_t code;
  int64_t sequence_number;
  absl::Time time;
};
static_assert(sizeof(Record32) == 32);

tarnwick::logging::StreamMutex baseline_mutex;
std::vector<Record32> baseline_records ABSL_GUARDED_BY(baseline_mutex);
absl::flat_hash_map<int64_t, int64_t> baseline_counters ABSL_GUARDED_BY(baseline_mutex);
int64_t baseline_sequence ABSL_GUARDED_BY(baseline_mutex) = 0;

void BM_Baseline(benchmark::State& state) {
  if (state.thread_index() == 0) {
    tarnwick::logging::StreamLock lock(&baseline_mutex);
    std::vector<Record32>().swap(baseline_records);
  }
  util::Clock* wall = util::GetRealTimeClock();
  quendal::SteadyClock* steady = quendal::GetRealTimeSteadyClock();
  for (auto _ : state) {
    tarnwick::logging::StreamLock lock(&baseline_mutex);
    absl::Time now = wall->Now();
    int64_t since = steady->SteadyNow();
    baseline_records.push_back({30001, ++baseline_sequence + since, now});
  }
}
BENCHMARK(BM_Baseline)->Iterations(kEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_Baseline)->Iterations(kEventsPerRun / 8)->Threads(8)->UseRealTime();

void BM_BaselineCounter(benchmark::State& state) {
  util::Clock* wall = util::GetRealTimeClock();
  quendal::SteadyClock* steady = quendal::GetRealTimeSteadyClock();
  for (auto _ : state) {
    tarnwick::logging::StreamLock lock(&baseline_mutex);
    benchmark::DoNotOptimize(wall->Now());
    baseline_counters[30001] += steady->SteadyNow() & 1;
  }
}
BENCHMARK(BM_BaselineCounter)->Threads(1)->UseRealTime();
BENCHMARK(BM_BaselineCounter)->Threads(8)->UseRealTime();

void BM_SerializeFortyByteDetails(benchmark::State& state) {
  RecordDetails details = FortyByteDetails();
  if (details.ByteSizeLong() != 40) state.SkipWithError("the details are not 40 bytes");
  for (auto _ : state) {
    mr::SerializedDetails serialized(details);
    benchmark::DoNotOptimize(serialized.bytes().data());
  }
}
BENCHMARK(BM_SerializeFortyByteDetails);

void BM_ParseFortyByteDetails(benchmark::State& state) {
  const std::string& bytes = FortyBytes();
  for (auto _ : state) {
    std::optional<RecordDetails> details(std::in_place);
    benchmark::DoNotOptimize(details->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
}
BENCHMARK(BM_ParseFortyByteDetails);

// ---- Recording through the C functions ----------------------------------------

// Instant events of one code: the first 30 are queued, the rest only counted
// as dropped, as their batch would drop them.
void BM_AddInstantEvent(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  for (auto _ : state) add_instant_event(30001);
}
BENCHMARK(BM_AddInstantEvent)->Iterations(kEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_AddInstantEvent)->Iterations(kEventsPerRun / 8)->Threads(8)->UseRealTime();

// Instant events that are all queued: each thread cycles over 10^4 codes of
// its own, so no code reaches its limit within a run.
void BM_AddInstantEventQueued(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  const int64_t first_code = 1'000'000 + state.thread_index() * 10'000;
  int64_t i = 0;
  for (auto _ : state) add_instant_event(first_code + ++i % 10'000);
}
BENCHMARK(BM_AddInstantEventQueued)->Iterations(kEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_AddInstantEventQueued)->Iterations(kEventsPerRun / 8)->Threads(8)->UseRealTime();

void BM_AddInstantEventWithFortyBytesOfDetails(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  const std::string& bytes = FortyBytes();
  for (auto _ : state) {
    add_instant_event_with_serialized_details(30001, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
}
BENCHMARK(BM_AddInstantEventWithFortyBytesOfDetails)->Iterations(kEventsPerRun)->Threads(1)->UseRealTime();
BENCHMARK(BM_AddInstantEventWithFortyBytesOfDetails)->Iterations(kEventsPerRun / 8)->Threads(8)->UseRealTime();

void BM_IncrementHighFrequencyEvent(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  for (auto _ : state) increment_high_frequency_event(30001);
}
BENCHMARK(BM_IncrementHighFrequencyEvent)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementHighFrequencyEvent)->Threads(8)->UseRealTime();

void BM_IncrementHistogramMetric(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  int64_t value = 0;
  for (auto _ : state) increment_histogram_metric(10008, ++value % 200);
}
BENCHMARK(BM_IncrementHistogramMetric)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementHistogramMetric)->Threads(8)->UseRealTime();

// A counter keyed by 40 bytes of details the caller holds, as the C
// functions lend what they parsed.
void BM_IncrementKeyedCounter(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  const RecordDetails details = FortyByteDetails();
  for (auto _ : state) Recorder()->IncrementHighFrequencyDescriptorEvent(30001, 5, &details, 1);
}
BENCHMARK(BM_IncrementKeyedCounter)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementKeyedCounter)->Threads(8)->UseRealTime();

// The same through the recorder's abstract interface, which takes the
// details by value: the caller's copy of the message is part of the cost.
void BM_IncrementKeyedCounterByValue(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  mr::MetricsRecorder<RecordDetails>* recorder = Recorder();
  const std::optional<RecordDetails> details = FortyByteDetails();
  for (auto _ : state) recorder->IncrementHighFrequencyDescriptorEvent(30001, 5, details, 1);
}
BENCHMARK(BM_IncrementKeyedCounterByValue)->Threads(1)->UseRealTime();

// A keyed histogram through its C function: parsing the 40 bytes, then as above.
void BM_IncrementHistogramMetricWithFortyBytesOfDetails(benchmark::State& state) {
  if (state.thread_index() == 0) ExportQueued();
  const std::string& bytes = FortyBytes();
  for (auto _ : state) {
    increment_histogram_metric_with_serialized_details(10008, 17, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
}
BENCHMARK(BM_IncrementHistogramMetricWithFortyBytesOfDetails)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementHistogramMetricWithFortyBytesOfDetails)->Threads(8)->UseRealTime();

// The same counter on an account stream: the account's queue is looked up
// under the lock that all account queues share.
void BM_IncrementHighFrequencyEventForAccount(benchmark::State& state) {
  static const uint32_t account = Recorder()->AddAccount();
  if (state.thread_index() == 0) ExportQueued();
  for (auto _ : state) increment_high_frequency_event_for_account(account, 30001, 1);
}
BENCHMARK(BM_IncrementHighFrequencyEventForAccount)->Threads(1)->UseRealTime();
BENCHMARK(BM_IncrementHighFrequencyEventForAccount)->Threads(8)->UseRealTime();

// ---- Memory ---------------------------------------------------------------------

int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Resident memory gained by queuing 10^6 instant events without details over
// `codes` codes, per event the queue kept.
void BM_ResidentBytesPerQueuedEvent(benchmark::State& state) {
  const int64_t codes = state.range(0);
  constexpr int64_t kEvents = 1'000'000;
  double per_event = 0;
  double growth = 0;
  for (auto _ : state) {
    ExportQueued();
    malloc_trim(0);
    int64_t before = ResidentBytes();
    for (int64_t i = 0; i < kEvents; ++i) add_instant_event(2'000'000 + i % codes);
    growth = static_cast<double>(ResidentBytes() - before);
    int64_t kept = std::min<int64_t>(kEvents, codes * 30);
    per_event = growth / static_cast<double>(kept);
  }
  ExportQueued();
  state.counters["rss_growth_bytes"] = growth;
  state.counters["bytes_per_kept_event"] = per_event;
}
BENCHMARK(BM_ResidentBytesPerQueuedEvent)->Arg(10'000)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Batching -------------------------------------------------------------------

constexpr int64_t kQueuedEvents = 10'000;
constexpr int64_t kCodes = 400;  // 25 events each, within the limit

int64_t QueuedCode(int64_t i) { return 30000 + i % kCodes; }
absl::Time QueuedTime(int64_t i) { return absl::FromUnixMicros(1'760'000'000'000'000 + i); }

std::unique_ptr<mr::MetricsQueue> FullQueue() {
  auto queue = tarnwick::logging::NewMetricsQueue();
  for (int64_t i = 0; i < kQueuedEvents; ++i) {
    mr::InstantEvent event;
    event.code = QueuedCode(i);
    event.sequence_number = i + 1;
    event.set_time(QueuedTime(i));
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

// The same batch built and serialized with protobuf directly.
void BM_BuildAndSerializeTenThousandDirectly(benchmark::State& state) {
  absl::Time start = absl::Now();
  size_t bytes = 0;
  for (auto _ : state) {
    tarnwick::logging::TarnwickRecordBatch batch;
    batch.mutable_session_info()->set_session_id("benchmarksessionbenchmarksessionabcd");
    batch.mutable_session_info()->set_client_start_time_usec(absl::ToUnixMicros(start));
    batch.mutable_records()->Reserve(kQueuedEvents);
    for (int64_t i = 0; i < kQueuedEvents; ++i) {
      auto* record = batch.add_records();
      record->set_event_code(QueuedCode(i));
      if (i % 2 == 0) record->mutable_event_details()->set_event_descriptor(i);
      auto* timing = record->mutable_client_timing_info();
      timing->mutable_instant_timing()->set_client_time_usec(absl::ToUnixMicros(QueuedTime(i)));
      timing->set_time_since_session_start_usec(i * 1'000);
    }
    std::string serialized = batch.SerializeAsString();
    bytes = serialized.size();
    benchmark::DoNotOptimize(serialized);
  }
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerializeTenThousandDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
