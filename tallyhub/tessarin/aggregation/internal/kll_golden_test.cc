// What the sketch writes is pinned down bit for bit: for fixed data and a fixed
// random source, the serialized state after adds, after a merge of two sketches
// and after a merge from a serialized state must hash to the recorded values.
// Any change to compaction, the sampler or the writer that alters one byte of
// a state, or one draw from the random source, shows up here.
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "tessarin/aggregation/public/kll_quantile.h"

namespace tessarin::aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

enum class Data { kUniform, kHeavyTailed, kSorted, kReversed, kDuplicates };

// Value i of `data`; `random` is the data's own generator.
int64_t ValueOf(Data data, int64_t i, std::mt19937_64& random) {
  switch (data) {
    case Data::kUniform:
      return static_cast<int64_t>(random());
    case Data::kHeavyTailed: {
      // Log-uniform magnitudes: most values small, a few near 2^63.
      uint64_t bits = random();
      return static_cast<int64_t>((bits >> 1) >> (random() % 63));
    }
    case Data::kSorted:
      return i * 3 - 1000000;
    case Data::kReversed:
      return 1000000 - i * 3;
    case Data::kDuplicates:
      return static_cast<int64_t>(random() % 17) - 8;
  }
  return 0;
}

struct Feed {
  Data data;
  bool weighted;  // every 997th value goes in with a weight of up to 2^30
  uint64_t data_seed;
};

std::unique_ptr<Sketch> Filled(int32_t k, int32_t encoding, const Feed& feed, int64_t count,
                               std::mt19937_64& random) {
  KLLQuantileOptions options;
  options.inv_eps = 1000;
  options.inv_delta = 100000;
  options.k = k;
  options.encoding = encoding;
  options.random = absl::BitGenRef(random);
  std::unique_ptr<Sketch> sketch = *Sketch::Create(options);
  std::mt19937_64 data_random(feed.data_seed);
  for (int64_t i = 0; i < count; ++i) {
    int64_t value = ValueOf(feed.data, i, data_random);
    if (feed.weighted && i % 997 == 0) {
      int weight = static_cast<int>(data_random() % (uint64_t{1} << 30)) + 1;
      EXPECT_TRUE(sketch->AddWeightedWithStatus(value, weight).ok());
    } else {
      EXPECT_TRUE(sketch->AddWithStatus(value).ok());
    }
  }
  return sketch;
}

// FNV-1a over the serialized state.
uint64_t StateHash(Sketch& sketch) {
  AggregatorStateProto state;
  EXPECT_TRUE(sketch.SerializeToProtoWithStatus(&state).ok());
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : state.SerializePartialAsString()) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  return hash;
}

struct Hashes {
  uint64_t after_adds;
  uint64_t after_merge;
  uint64_t after_state_merge;
};

// One case: a sketch of 300000 values; then another of 120000 merged in; then
// the state of a third of 50000 values, with the other k, merged in.
Hashes RunCase(uint64_t seed, Data data, int32_t k) {
  // Odd seeds add one value at a time; even seeds mix in heavy weights, which
  // reach the high levels and the sampler quickly.
  const bool weighted = seed % 2 == 0;
  const int32_t encoding = static_cast<int32_t>(seed % 4);
  std::mt19937_64 random(seed);
  Hashes hashes;
  std::unique_ptr<Sketch> sketch =
      Filled(k, encoding, {data, weighted, seed * 3 + 1}, 300000, random);
  hashes.after_adds = StateHash(*sketch);
  std::unique_ptr<Sketch> other = Filled(k, encoding, {data, weighted, seed * 3 + 2}, 120000, random);
  EXPECT_TRUE(sketch->MergeFromAggregatorWithStatus(*other).ok());
  hashes.after_merge = StateHash(*sketch);
  std::unique_ptr<Sketch> third =
      Filled(k == 200 ? 4096 : 200, encoding, {data, weighted, seed * 3 + 3}, 50000, random);
  AggregatorStateProto state;
  EXPECT_TRUE(third->SerializeToProtoWithStatus(&state).ok());
  EXPECT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  hashes.after_state_merge = StateHash(*sketch);
  return hashes;
}

struct GoldenCase {
  uint64_t seed;
  Data data;
  int32_t k;
  Hashes expected;
};

// Recorded before the compaction was reworked for speed.
const GoldenCase kGolden[] = {
#include "tessarin/aggregation/internal/kll_golden_hashes.inc"
};

const char* DataName(Data data) {
  switch (data) {
    case Data::kUniform:
      return "kUniform";
    case Data::kHeavyTailed:
      return "kHeavyTailed";
    case Data::kSorted:
      return "kSorted";
    case Data::kReversed:
      return "kReversed";
    case Data::kDuplicates:
      return "kDuplicates";
  }
  return "";
}

TEST(KllGoldenTest, StatesAreByteIdenticalToTheRecordedOnes) {
  int checked = 0;
  for (uint64_t seed : {1, 2, 3, 4}) {
    for (Data data :
         {Data::kUniform, Data::kHeavyTailed, Data::kSorted, Data::kReversed, Data::kDuplicates}) {
      for (int32_t k : {200, 4096}) {
        Hashes actual = RunCase(seed, data, k);
        // The row as it would be recorded, to show what changed.
        std::string row = absl::StrFormat("{%d, Data::%s, %d, {0x%016xull, 0x%016xull, 0x%016xull}},",
                                          seed, DataName(data), k, actual.after_adds,
                                          actual.after_merge, actual.after_state_merge);
        const GoldenCase* golden = nullptr;
        for (const GoldenCase& c : kGolden) {
          if (c.seed == seed && c.data == data && c.k == k) golden = &c;
        }
        if (golden == nullptr) {
          ADD_FAILURE() << "no recorded row for\n" << row;
          continue;
        }
        EXPECT_EQ(actual.after_adds, golden->expected.after_adds) << row;
        EXPECT_EQ(actual.after_merge, golden->expected.after_merge) << row;
        EXPECT_EQ(actual.after_state_merge, golden->expected.after_state_merge) << row;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, static_cast<int>(std::size(kGolden)));
}

}  // namespace
}  // namespace tessarin::aggregation
