/*
 * Tests the selection rules by passing overrides and seeds straight to SelectExperiments, which
 * makes even the random opt-in repeatable. The last two tests query the process-wide selection,
 * whose random value is not controlled, so they assert only what holds for every draw.
 */
#include "heapwick/experiment.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace heapwick {
namespace {

using Selection = std::array<bool, kNumExperiments>;

int CountOn(const Selection& selection) {
  int on = 0;
  for (bool b : selection) on += b;
  return on;
}

TEST(ExperimentTest, ListsTurnExperimentsOnAndOffButNeverSevenOrTen) {
  struct Case {
    const char* name;
    ExperimentOverrides overrides;
    // The total number on; together with expected_on it pins the whole selection when both name a
    // single experiment.
    int on;
    std::vector<int> expected_on;
  };
  const Case cases[] = {
      {"enable all", {std::nullopt, "enable-all-known-experiments", std::nullopt}, 12, {}},
      {"named",
       {std::nullopt, "TEST_ONLY_L3_AWARE,TEST_ONLY_HEAPWICK_POW2_SIZECLASS,bogus", std::nullopt},
       1,
       {2}},
      {"disable all", {std::nullopt, "enable-all-known-experiments", "all"}, 0, {}},
      {"disable named",
       {std::nullopt, "TEST_ONLY_L3_AWARE,TEST_ONLY_USER_VCPU", "TEST_ONLY_L3_AWARE"},
       1,
       {13}},
      {"test target alone", {"//some:test", std::nullopt, std::nullopt}, 0, {}},
  };
  for (const Case& c : cases) {
    // With an override present the seed must not matter, so each case has to give the same result
    // for all three.
    for (uint64_t seed : {0ull, 1ull, 12345ull}) {
      Selection selection = SelectExperiments(c.overrides, seed);
      EXPECT_EQ(CountOn(selection), c.on) << c.name;
      EXPECT_FALSE(selection[7]) << c.name;
      EXPECT_FALSE(selection[10]) << c.name;
      for (int id : c.expected_on) EXPECT_TRUE(selection[id]) << c.name << " " << id;
    }
  }
}

TEST(ExperimentTest, TheRandomOptInChoosesRarelyAndOnlyEligibleExperiments) {
  constexpr int kProcesses = 11000;
  int opted_in = 0;
  int chosen[kNumExperiments] = {};
  // Each seed stands for one process, and the fixed range makes the counts the same on every run.
  for (uint64_t seed = 0; seed < kProcesses; ++seed) {
    Selection selection = SelectExperiments({}, seed);
    if (CountOn(selection) == 0) continue;
    ++opted_in;
    for (int id = 0; id < kNumExperiments; ++id) chosen[id] += selection[id];
  }
  // 1 in 11 processes, within a wide margin of chance.
  EXPECT_GT(opted_in, 800);
  // The expected count is 11000 / 11 = 1000.
  EXPECT_LT(opted_in, 1200);
  for (int id : {1, 7, 9, 10}) EXPECT_EQ(chosen[id], 0) << id;
  // Each eligible one about 1 in 3 of the opted-in (the last one a little more).
  for (int id : {0, 2, 3, 4, 5, 6, 8, 11, 12}) {
    // With 1000 opted in, the bounds are 200 and 500 around an expected 333. Experiment 13 is left
    // out because it also gets the cases where no draw succeeds.
    EXPECT_GT(chosen[id], opted_in / 5) << id;
    EXPECT_LT(chosen[id], opted_in / 2) << id;
  }
}

TEST(ExperimentTest, TheProcessSelectionIsFixedAndNamed) {
  bool first = IsExperimentActive(Experiment::PROTOBUF_HARDENING_SOFT_LANDING);
  EXPECT_EQ(IsExperimentActive(Experiment::PROTOBUF_HARDENING_SOFT_LANDING), first);
  // Number 7 is off under every rule, so this holds whatever the process drew.
  EXPECT_FALSE(IsExperimentActive(Experiment::TEST_ONLY_HEAPWICK_POW2_SIZECLASS));
  EXPECT_STREQ(ExperimentName(Experiment::CORVALT_OPTIMIZE_READ_SCHEDULES2),
               "CORVALT_OPTIMIZE_READ_SCHEDULES2");
}

TEST(ExperimentDeathTest, AnExperimentOutsideTheListIsAConsistencyFailure) {
  // 14 is the first value past the last experiment, 13.
  EXPECT_DEATH(IsExperimentActive(static_cast<Experiment>(14)),
               "[0-9]+ experiment\\.cc:[0-9]+\\] CHECK in IsExperimentActive: id >= 0 && id < "
               "kNumExperiments \\(false\\) \n");
}

}  // namespace
}  // namespace heapwick
