// The KLL sketch against its own former compaction (kll_reference_sketch.h),
// fed the same data from the same random source: updates per second, the time
// of a merge of two sketches and the time of a merge from a serialized state,
// for k = 200 and k = 4096. Each row carries both figures and their ratio
// (`vs_reference`: ours over the reference's for updates per second, ours
// over theirs for times), so the comparison is made within one run. Exact
// quantiles from std::sort over the same data stand beside them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "benchmark/benchmark.h"
#include "bench/kll_reference_sketch.h"
#include "tessarin/aggregation/public/kll_quantile.h"

namespace {

using Sketch =
    tessarin::aggregation::KLLQuantile<int64_t, tessarin::aggregation::DefaultOps<int64_t>>;

constexpr int kValues = 1000000;

enum DataSet { kUniform = 0, kHeavyTailed = 1 };

// 10^6 values: uniform over [0, 2^44), or heavy-tailed (Pareto, alpha 1.2).
// `part` picks one of two independent draws.
const std::vector<int64_t>& Data(int data_set, int part) {
  static std::vector<int64_t>* data[2][2] = {};
  std::vector<int64_t>*& values = data[data_set][part];
  if (values == nullptr) {
    std::mt19937_64 random(data_set * 2 + part + 1);
    values = new std::vector<int64_t>(kValues);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int64_t& v : *values) {
      v = data_set == kUniform ? static_cast<int64_t>(random() >> 20)
                               : static_cast<int64_t>(1000.0 / std::pow(1.0 - unit(random), 1 / 1.2));
    }
  }
  return *values;
}

std::unique_ptr<Sketch> NewSketch(int32_t k, std::mt19937_64& random) {
  tessarin::aggregation::KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  options.k = k;
  options.random = absl::BitGenRef(random);
  return *Sketch::Create(options);
}

std::unique_ptr<Sketch> Filled(int32_t k, const std::vector<int64_t>& values,
                               std::mt19937_64& random) {
  auto sketch = NewSketch(k, random);
  for (int64_t v : values) sketch->Add(v);
  return sketch;
}

reference::Sketch ReferenceFilled(int32_t k, const std::vector<int64_t>& values,
                                  std::mt19937_64& random) {
  reference::Sketch sketch(1000, k, random);
  for (int64_t v : values) sketch.Add(v).IgnoreError();
  return sketch;
}

// Both sketches must hold the same values in every level, or the comparison
// means nothing.
void CheckSameLevels(const Sketch& ours, const reference::Sketch& theirs, const char* what) {
  auto a = ours.stack().levels();
  auto b = theirs.stack().levels();
  for (auto& level : a) std::sort(level.begin(), level.end());
  for (auto& level : b) std::sort(level.begin(), level.end());
  if (a != b || ours.num_values() != theirs.num_values()) {
    std::fprintf(stderr, "%s: the sketch and the reference differ\n", what);
    std::abort();
  }
}

template <typename F>
double Seconds(F&& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ReportTimes(benchmark::State& state, double ours, double theirs, const char* unit) {
  double runs = static_cast<double>(state.iterations());
  state.counters[std::string("ours_") + unit] = ours / runs * 1e6;
  state.counters[std::string("reference_") + unit] = theirs / runs * 1e6;
  state.counters["vs_reference"] = ours / theirs;
}

void BM_Updates(benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  const std::vector<int64_t>& values = Data(static_cast<int>(state.range(1)), 0);
  double ours = 0;
  double theirs = 0;
  int64_t state_bytes = 0;
  for (auto _ : state) {
    std::mt19937_64 our_random(7);
    std::mt19937_64 their_random(7);
    std::unique_ptr<Sketch> sketch;
    double our_time = Seconds([&] { sketch = Filled(k, values, our_random); });
    reference::Sketch reference_sketch(1000, k, their_random);
    theirs += Seconds([&] { reference_sketch = ReferenceFilled(k, values, their_random); });
    ours += our_time;
    state.SetIterationTime(our_time);
    CheckSameLevels(*sketch, reference_sketch, "updates");
    tessarin::aggregation::AggregatorStateProto out;
    sketch->SerializeToProto(&out);
    state_bytes = static_cast<int64_t>(out.ByteSizeLong());
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["ours_updates_per_s"] = kValues * runs / ours;
  state.counters["reference_updates_per_s"] = kValues * runs / theirs;
  state.counters["vs_reference"] = theirs / ours;
  state.counters["state_bytes"] = static_cast<double>(state_bytes);
}
BENCHMARK(BM_Updates)
    ->ArgNames({"k", "heavy_tailed"})
    ->ArgsProduct({{200, 4096}, {kUniform, kHeavyTailed}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Sketches to merge: `second` into a copy of `first`, for both
// implementations, each pair built from data of its own with a generator of
// its own.
struct MergePair {
  std::unique_ptr<std::mt19937_64> our_random = std::make_unique<std::mt19937_64>(8);
  std::unique_ptr<std::mt19937_64> their_random = std::make_unique<std::mt19937_64>(8);
  std::unique_ptr<Sketch> first;
  std::unique_ptr<Sketch> second;
  std::unique_ptr<reference::Sketch> reference_first;
  std::unique_ptr<reference::Sketch> reference_second;
  tessarin::aggregation::AggregatorStateProto serialized;  // of `second`
};

// Merges run through this many pairs in turn: one merge repeated with the
// same values and the same draws lets the processor learn its comparisons,
// which no merge of new data enjoys (the reference's merge at k = 200 takes
// half the time it takes on fresh pairs).
constexpr int kMergePairs = 16;

// Two independent draws of 10^6 values per pair, as Data draws them.
std::vector<int64_t> PairData(int data_set, int draw) {
  std::mt19937_64 random(1000 + draw);
  std::vector<int64_t> values(kValues);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int64_t& v : values) {
    v = data_set == kUniform ? static_cast<int64_t>(random() >> 20)
                             : static_cast<int64_t>(1000.0 / std::pow(1.0 - unit(random), 1 / 1.2));
  }
  return values;
}

// Built once per k and data set: the benchmark function runs several times.
std::vector<MergePair>& MergePairs(int32_t k, int data_set) {
  static std::map<std::pair<int32_t, int>, std::vector<MergePair>> built;
  std::vector<MergePair>& pairs = built[{k, data_set}];
  if (!pairs.empty()) return pairs;
  pairs.resize(kMergePairs);
  for (int p = 0; p < kMergePairs; ++p) {
    MergePair& pair = pairs[p];
    const std::vector<int64_t> first = PairData(data_set, 2 * p);
    const std::vector<int64_t> second = PairData(data_set, 2 * p + 1);
    pair.first = Filled(k, first, *pair.our_random);
    pair.second = Filled(k, second, *pair.our_random);
    pair.reference_first =
        std::make_unique<reference::Sketch>(ReferenceFilled(k, first, *pair.their_random));
    pair.reference_second =
        std::make_unique<reference::Sketch>(ReferenceFilled(k, second, *pair.their_random));
    pair.second->SerializeToProto(&pair.serialized);
  }
  return pairs;
}

long MinorPageFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Merges the second sketch of a pair into a copy of the first (through its
// serialized state with `through_state`); only the merge is timed. Page
// faults during the merges are counted: a merge that finds its memory handed
// back to the kernel pays for faulting it in again.
void MergeBenchmark(benchmark::State& state, bool through_state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  std::vector<MergePair>& pairs = MergePairs(k, static_cast<int>(state.range(1)));
  double ours = 0;
  double theirs = 0;
  long our_faults = 0;
  long their_faults = 0;
  int64_t merges = 0;
  for (auto _ : state) {
    MergePair& pair = pairs[merges % kMergePairs];
    std::unique_ptr<Sketch> target = pair.first->Clone();
    reference::Sketch reference_target = *pair.reference_first;
    // Both targets start from the same levels and the same generator state.
    *pair.our_random = std::mt19937_64(9);
    *pair.their_random = std::mt19937_64(9);
    const long faults_before = MinorPageFaults();
    double our_time = Seconds([&] {
      bool merged = through_state ? target->MergeFromProto(pair.serialized)
                                  : target->MergeFromAggregator(*pair.second);
      benchmark::DoNotOptimize(merged);
    });
    const long faults_between = MinorPageFaults();
    theirs += Seconds([&] {
      absl::Status merged = through_state ? reference_target.MergeFromState(pair.serialized)
                                          : reference_target.MergeFrom(*pair.reference_second);
      benchmark::DoNotOptimize(merged);
    });
    our_faults += faults_between - faults_before;
    their_faults += MinorPageFaults() - faults_between;
    ours += our_time;
    state.SetIterationTime(our_time);
    // Each pair's merge is the same every time round.
    if (merges++ < kMergePairs) {
      CheckSameLevels(*target, reference_target, through_state ? "merge from state" : "merge");
    }
  }
  ReportTimes(state, ours, theirs, "us");
  state.counters["ours_page_faults"] = static_cast<double>(our_faults) / merges;
  state.counters["reference_page_faults"] = static_cast<double>(their_faults) / merges;
}

void BM_Merge(benchmark::State& state) { MergeBenchmark(state, false); }
BENCHMARK(BM_Merge)
    ->ArgNames({"k", "heavy_tailed"})
    ->ArgsProduct({{200, 4096}, {kUniform, kHeavyTailed}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_MergeFromState(benchmark::State& state) { MergeBenchmark(state, true); }
BENCHMARK(BM_MergeFromState)
    ->ArgNames({"k", "heavy_tailed"})
    ->ArgsProduct({{200, 4096}, {kUniform, kHeavyTailed}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// 99 percentiles of sorted values.
int64_t Percentiles(const std::vector<int64_t>& sorted) {
  int64_t sum = 0;
  for (int p = 1; p < 100; ++p) sum += sorted[sorted.size() * p / 100];
  return sum;
}

void BM_ExactSortAdd(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> values;
    for (int64_t v : Data(kUniform, 0)) values.push_back(v);
    std::sort(values.begin(), values.end());
    benchmark::DoNotOptimize(Percentiles(values));
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["state_bytes"] = static_cast<double>(kValues * sizeof(int64_t));
}
BENCHMARK(BM_ExactSortAdd)->Unit(benchmark::kMillisecond);

void BM_ExactSortMerge(benchmark::State& state) {
  std::vector<int64_t> first = Data(kUniform, 0);
  std::vector<int64_t> second = Data(kUniform, 1);
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  for (auto _ : state) {
    std::vector<int64_t> merged(first.size() + second.size());
    std::merge(first.begin(), first.end(), second.begin(), second.end(), merged.begin());
    benchmark::DoNotOptimize(Percentiles(merged));
  }
}
BENCHMARK(BM_ExactSortMerge)->Unit(benchmark::kMicrosecond);

}  // namespace
