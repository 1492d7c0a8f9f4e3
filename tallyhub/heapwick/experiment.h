// The allocator's experiments and which of them are active in this process.
//
// The selection is made once, on the first query, and never changes. On this
// platform the allocator's environment lookup finds nothing, so no override
// applies and a per-process random opt-in decides: with probability 1 in 11 a
// random subset of the experiments that may be chosen at random is turned on.
// Only the protocol-buffer runtime would ask, and only for
// PROTOBUF_HARDENING_SOFT_LANDING. Queries may come from any thread.
#ifndef TALLYHUB_HEAPWICK_EXPERIMENT_H_
#define TALLYHUB_HEAPWICK_EXPERIMENT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace heapwick {

enum class Experiment : int {
  HEAPWICK_RELEASE_FREE_SWAPPED = 0,
  HEAPWICK_REUSE_SIZE_CLASSES_V2 = 1,
  TEST_ONLY_L3_AWARE = 2,
  TEST_ONLY_MM_VCPU = 3,
  TEST_ONLY_HEAPWICK_EXTENDED_PRIORITY_LISTS_V1 = 4,
  TEST_ONLY_HEAPWICK_HUGE_CACHE_RELEASE_30S = 5,
  TEST_ONLY_HEAPWICK_MADV_COLD_HUGEPAGE = 6,
  TEST_ONLY_HEAPWICK_POW2_SIZECLASS = 7,
  TEST_ONLY_HEAPWICK_PREFERENTIAL_COLLAPSE = 8,
  TEST_ONLY_HEAPWICK_REUSE_SIZE_CLASSES_V2 = 9,
  TEST_ONLY_HEAPWICK_SHARDED_TRANSFER_CACHE = 10,
  PROTOBUF_HARDENING_SOFT_LANDING = 11,
  CORVALT_OPTIMIZE_READ_SCHEDULES2 = 12,
  TEST_ONLY_USER_VCPU = 13,
};
inline constexpr int kNumExperiments = 14;

// The experiment's name as written above.
const char* ExperimentName(Experiment experiment);

// Whether `experiment` is active in this process. An experiment outside the
// list is a programming error: it writes "<pid> <file>:<line>] CHECK in
// <function>: <condition> (false)" to standard error and aborts.
bool IsExperimentActive(Experiment experiment);

// What the allocator's environment gave for TEST_TARGET, HELMIR_EXPERIMENTS
// and HELMIR_DISABLE_EXPERIMENTS; absent on this platform.
struct ExperimentOverrides {
  std::optional<std::string> test_target;
  std::optional<std::string> experiments;
  std::optional<std::string> disabled;
};

// The selection rules: an experiment list ("enable-all-known-experiments" or
// comma-separated names) turns experiments on; 7 and 10 are then always off; a
// disable list ("all" or names) turns them off. Without any override, the
// random opt-in, keyed by `per_process_value`, decides instead.
std::array<bool, kNumExperiments> SelectExperiments(const ExperimentOverrides& overrides,
                                                    uint64_t per_process_value);

}  // namespace heapwick

#endif  // TALLYHUB_HEAPWICK_EXPERIMENT_H_
