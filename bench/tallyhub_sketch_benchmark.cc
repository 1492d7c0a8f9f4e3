// The KLL sketch next to exact quantiles from std::sort over the same data:
// adds per second, merge time, and the size of the state after 10^6 values.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "tessarin/aggregation/public/kll_quantile.h"

namespace {

using Sketch =
    tessarin::aggregation::KLLQuantile<int64_t, tessarin::aggregation::DefaultOps<int64_t>>;

constexpr int kValues = 1000000;

const std::vector<int64_t>& Data(int which) {
  static const std::vector<int64_t>* data[2] = {nullptr, nullptr};
  if (data[which] == nullptr) {
    std::mt19937_64 random(which + 1);
    auto* values = new std::vector<int64_t>(kValues);
    for (int64_t& v : *values) v = static_cast<int64_t>(random() >> 20);
    data[which] = values;
  }
  return *data[which];
}

std::unique_ptr<Sketch> NewSketch(int32_t k, std::mt19937_64& random) {
  tessarin::aggregation::KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  options.k = k;
  options.random = absl::BitGenRef(random);
  return *Sketch::Create(options);
}

std::unique_ptr<Sketch> Filled(int32_t k, int which, std::mt19937_64& random) {
  auto sketch = NewSketch(k, random);
  for (int64_t v : Data(which)) sketch->Add(v);
  return sketch;
}

// 99 percentiles of sorted values.
int64_t Percentiles(const std::vector<int64_t>& sorted) {
  int64_t sum = 0;
  for (int p = 1; p < 100; ++p) sum += sorted[sorted.size() * p / 100];
  return sum;
}

void BM_SketchAdd(benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  std::mt19937_64 random(7);
  int64_t state_bytes = 0;
  for (auto _ : state) {
    auto sketch = Filled(k, 0, random);
    state.PauseTiming();
    tessarin::aggregation::AggregatorStateProto out;
    sketch->SerializeToProto(&out);
    state_bytes = static_cast<int64_t>(out.ByteSizeLong());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["state_bytes"] = static_cast<double>(state_bytes);
}
BENCHMARK(BM_SketchAdd)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_ExactSortAdd(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> values;
    for (int64_t v : Data(0)) values.push_back(v);
    std::sort(values.begin(), values.end());
    benchmark::DoNotOptimize(Percentiles(values));
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["state_bytes"] = static_cast<double>(kValues * sizeof(int64_t));
}
BENCHMARK(BM_ExactSortAdd)->Unit(benchmark::kMillisecond);

void BM_SketchMerge(benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  std::mt19937_64 random(8);
  auto first = Filled(k, 0, random);
  auto second = Filled(k, 1, random);
  tessarin::aggregation::AggregatorStateProto serialized;
  second->SerializeToProto(&serialized);
  const bool through_state = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Sketch> target = first->Clone();
    state.ResumeTiming();
    if (through_state) {
      benchmark::DoNotOptimize(target->MergeFromProto(serialized));
    } else {
      benchmark::DoNotOptimize(target->MergeFromAggregator(*second));
    }
  }
}
BENCHMARK(BM_SketchMerge)->Args({200, 0})->Args({200, 1})->Unit(benchmark::kMicrosecond);

void BM_ExactSortMerge(benchmark::State& state) {
  std::vector<int64_t> first = Data(0);
  std::vector<int64_t> second = Data(1);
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
