// Accuracy of the sketch, judged only from its serialized state: each level's
// values weighted by that level's weight, plus the sampler's item.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tessarin/aggregation/internal/kll_state.h"
#include "tessarin/aggregation/public/kll_quantile.h"

namespace tessarin::aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

constexpr int kValues = 1000000;

struct Weighted {
  int64_t value;
  int64_t weight;
};

// The weighted sample a state holds, sorted by value.
std::vector<Weighted> SampleOf(const AggregatorStateProto& state) {
  absl::StatusOr<internal::KllStateContents> contents = internal::ReadKllState(state);
  EXPECT_TRUE(contents.ok()) << contents.status();
  std::vector<Weighted> sample;
  for (size_t h = 0; h < contents->levels.size(); ++h) {
    // Compaction keeps about half of a level and moves it one level up, so a value at level h
    // stands for 2^h inputs: at level 3 it counts as 8.
    for (int64_t v : contents->levels[h]) sample.push_back({v, int64_t{1} << h});
  }
  // With a weight of zero the sampler holds no pending item, so its item field must stay out of
  // the sample.
  if (contents->sampled_weight > 0)
    sample.push_back({contents->sampled_item, contents->sampled_weight});
  // MaxRankError bisects these values and sums their weights in order. The order among equal
  // values is free, because its ranks fall before or after a whole run of duplicates.
  std::sort(sample.begin(), sample.end(),
            [](const Weighted& a, const Weighted& b) { return a.value < b.value; });
  return sample;
}

// The largest difference, over the sample's values and a grid of the data's
// quantiles, between the estimated and the true normalised rank (both the
// "below" and the "at most" rank, so that duplicates are judged fairly).
double MaxRankError(const std::vector<Weighted>& sample, const std::vector<int64_t>& sorted) {
  std::vector<int64_t> values;
  std::vector<double> cumulative = {0};  // weight of sample[0..i)
  for (const Weighted& w : sample) {
    values.push_back(w.value);
    // This gives cumulative one entry more than values, so the index upper_bound returns for the
    // largest value still reads the total weight.
    cumulative.push_back(cumulative.back() + static_cast<double>(w.weight));
  }
  const double total = cumulative.back();
  const double n = static_cast<double>(sorted.size());
  // For values 10, 20, 30 with weights 4, 2, 2, cumulative is 0, 4, 6, 8, so at 20 the "below"
  // rank is 4/8 = 0.5 and the "at most" rank 6/8 = 0.75.
  auto error_at = [&](int64_t x) {
    auto rank = [](const auto& range, int64_t v, bool at_most) {
      return at_most ? std::upper_bound(range.begin(), range.end(), v) - range.begin()
                     : std::lower_bound(range.begin(), range.end(), v) - range.begin();
    };
    double worst = 0;
    for (bool at_most : {false, true}) {
      double estimated = cumulative[rank(values, x, at_most)] / total;
      double truth = static_cast<double>(rank(sorted, x, at_most)) / n;
      worst = std::max(worst, std::abs(estimated - truth));
    }
    return worst;
  };
  double worst = 0;
  for (int64_t v : values) worst = std::max(worst, error_at(v));
  // A million inputs give a step of 1000. Fewer than 1000 inputs would make the step zero and the
  // loop endless.
  for (size_t i = 0; i < sorted.size(); i += sorted.size() / 1000)
    worst = std::max(worst, error_at(sorted[i]));
  return worst;
}

struct Distribution {
  const char* name;
  std::function<std::vector<int64_t>(std::mt19937_64&)> make;
};

std::vector<Distribution> Distributions() {
  return {
      {"uniform",
       [](std::mt19937_64& random) {
         std::vector<int64_t> data(kValues);
         for (int64_t& v : data) v = static_cast<int64_t>(random() >> 1);
         return data;
       }},
      {"heavy-tailed",
       [](std::mt19937_64& random) {
         // The lower bound keeps the power in range: 1e-12 to the power -1.5 is 1e18, below the
         // int64_t limit of about 9.2e18.
         std::uniform_real_distribution<double> unit(1e-12, 1.0);
         std::vector<int64_t> data(kValues);
         for (int64_t& v : data) v = static_cast<int64_t>(std::pow(unit(random), -1.5));
         return data;
       }},
      {"sorted",
       [](std::mt19937_64&) {
         std::vector<int64_t> data(kValues);
         for (int i = 0; i < kValues; ++i) data[i] = i - kValues / 2;
         return data;
       }},
      {"reversed",
       [](std::mt19937_64&) {
         std::vector<int64_t> data(kValues);
         for (int i = 0; i < kValues; ++i) data[i] = kValues - i;
         return data;
       }},
      {"many duplicates",
       [](std::mt19937_64& random) {
         std::vector<int64_t> data(kValues);
         // Ten distinct values with about 100000 copies each, so the "below" and "at most" ranks
         // of one value lie about 0.1 apart, far more than either error bound.
         for (int64_t& v : data) v = static_cast<int64_t>(random() % 10) * 1000;
         return data;
       }},
  };
}

TEST(KLLAccuracyTest, RankErrorStaysWithinTheBoundOfK) {
  struct Setting {
    int32_t k;  // 0: the statistics aggregator's options
    double max_error;
  };
  // Errors are shares of the input: of a million values, 0.001 is 1000 ranks and 0.02 is 20000.
  const Setting settings[] = {{0, 0.001}, {200, 0.02}};
  for (const Distribution& distribution : Distributions()) {
    for (uint64_t seed : {1, 2}) {
      std::mt19937_64 data_random(seed);
      std::vector<int64_t> data = distribution.make(data_random);
      std::vector<int64_t> sorted = data;
      std::sort(sorted.begin(), sorted.end());
      for (const Setting& setting : settings) {
        SCOPED_TRACE(testing::Message()
                     << distribution.name << " seed " << seed << " k " << setting.k);
        // A fresh generator per setting keeps its draws independent of the setting run before.
        // BitGenRef only refers to it, so it is declared ahead of the sketch and outlives it.
        std::mt19937_64 random(seed * 7919);
        KLLQuantileOptions options;
        options.inv_eps = 1000;
        options.inv_delta = 100000;
        options.k = setting.k;
        options.random = absl::BitGenRef(random);
        auto sketch = *Sketch::Create(options);
        for (int64_t v : data) ASSERT_TRUE(sketch->Add(v));

        AggregatorStateProto state;
        ASSERT_TRUE(sketch->SerializeToProto(&state));
        EXPECT_EQ(state.num_values(), kValues);
        std::vector<Weighted> sample = SampleOf(state);
        double error = MaxRankError(sample, sorted);
        EXPECT_LT(error, setting.max_error);
        std::string key =
            absl::StrCat("rank_error_", distribution.name, "_", seed, "_k", setting.k);
        // The property name becomes an XML attribute in the test report, where spaces are not
        // allowed.
        std::replace(key.begin(), key.end(), ' ', '_');
        RecordProperty(key, std::to_string(error));

        // The retained values never reach the running capacity, which is at
        // most the sum of the level capacities.
        const KLLCompactorStack& stack = sketch->stack();
        int64_t level_capacities = 0;
        for (int h = 0; h < static_cast<int>(stack.levels().size()); ++h) {
          level_capacities += stack.LevelCapacity(h);
        }
        // The sampler's pending item is in the sample but not in stored(), so the condition
        // subtracts 1 or 0.
        int64_t retained = static_cast<int64_t>(sample.size()) -
                           (stack.sampler() && stack.sampler()->weight() > 0);
        EXPECT_EQ(retained, stack.stored());
        // Strict, because compaction repeats while the stored count is at or above the capacity.
        EXPECT_LT(stack.stored(), stack.capacity());
        // LevelCapacity also gives a share to levels already handed to the sampler, which the
        // running capacity no longer counts.
        EXPECT_LE(stack.capacity(), level_capacities);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::aggregation
