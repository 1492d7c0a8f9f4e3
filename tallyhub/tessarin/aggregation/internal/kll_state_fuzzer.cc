// Reads arbitrary bytes as a sketch state and merges it into sketches that
// already hold values, then writes the result out and reads it back.
#include <cstddef>
#include <cstdint>
#include <random>

#include "tessarin/aggregation/internal/kll_state.h"
#include "tessarin/aggregation/proto/aggregator.pb.h"
#include "tessarin/aggregation/public/kll_quantile.h"

namespace {

using Sketch =
    tessarin::aggregation::KLLQuantile<int64_t, tessarin::aggregation::DefaultOps<int64_t>>;

std::unique_ptr<Sketch> FilledSketch(int32_t k, std::mt19937_64& random) {
  tessarin::aggregation::KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  options.k = k;
  options.random = absl::BitGenRef(random);
  auto sketch = *Sketch::Create(options);
  for (int i = 0; i < 50; ++i) sketch->Add(static_cast<int64_t>(random() % 1000));
  return sketch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessarin::aggregation::AggregatorStateProto state;
  if (!state.ParsePartialFromArray(data, static_cast<int>(size))) return 0;
  std::mt19937_64 random(size);

  // Into a sketch with the recorder's parameters, and into one built from the
  // state's own options when it can be built.
  std::vector<std::unique_ptr<Sketch>> sketches;
  sketches.push_back(FilledSketch(4096, random));
  sketches.push_back(FilledSketch(3, random));
  if (auto options = tessarin::aggregation::KllOptionsFromState(state); options.ok()) {
    options->random = absl::BitGenRef(random);
    if (auto created = Sketch::Create(*options); created.ok()) {
      sketches.push_back(*std::move(created));
    }
  }
  for (auto& target : sketches) {
    std::string before;
    {
      tessarin::aggregation::AggregatorStateProto out;
      target->SerializeToProtoWithStatus(&out).IgnoreError();
      before = out.SerializePartialAsString();
    }
    int64_t count_before = target->num_values();
    absl::Status status = target->MergeFromProtoWithStatus(state);
    tessarin::aggregation::AggregatorStateProto out;
    if (!target->SerializeToProtoWithStatus(&out).ok()) __builtin_trap();
    if (!status.ok()) {
      // A refused merge leaves the sketch exactly as it was.
      if (target->num_values() != count_before || out.SerializePartialAsString() != before) {
        __builtin_trap();
      }
      continue;
    }
    // What the sketch writes, it reads back.
    if (out.num_values() > 0 && !tessarin::aggregation::internal::ReadKllState(out).ok()) {
      __builtin_trap();
    }
  }
  return 0;
}
