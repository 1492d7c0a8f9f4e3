/*
 * Decides which allocator experiments are on in this process. The first query draws a random value
 * and passes it, with the environment overrides, to SelectExperiments; the resulting array is kept
 * and later queries just index it. SelectExperiments depends only on its arguments, so its rules
 * can be tested without process state.
 */
#include "heapwick/experiment.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "absl/base/call_once.h"
#include "absl/random/random.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace heapwick {
namespace {

// Indexed by the enum's values, so the order must match Experiment. The names also feed the random
// choice through HashName, so renaming one changes its draws.
constexpr const char* kNames[kNumExperiments] = {
    "HEAPWICK_RELEASE_FREE_SWAPPED",
    "HEAPWICK_REUSE_SIZE_CLASSES_V2",
    "TEST_ONLY_L3_AWARE",
    "TEST_ONLY_MM_VCPU",
    "TEST_ONLY_HEAPWICK_EXTENDED_PRIORITY_LISTS_V1",
    "TEST_ONLY_HEAPWICK_HUGE_CACHE_RELEASE_30S",
    "TEST_ONLY_HEAPWICK_MADV_COLD_HUGEPAGE",
    "TEST_ONLY_HEAPWICK_POW2_SIZECLASS",
    "TEST_ONLY_HEAPWICK_PREFERENTIAL_COLLAPSE",
    "TEST_ONLY_HEAPWICK_REUSE_SIZE_CLASSES_V2",
    "TEST_ONLY_HEAPWICK_SHARDED_TRANSFER_CACHE",
    "PROTOBUF_HARDENING_SOFT_LANDING",
    "CORVALT_OPTIMIZE_READ_SCHEDULES2",
    "TEST_ONLY_USER_VCPU",
};

// Experiments that never take part in the random opt-in.
bool MayBeChosenAtRandom(int id) { return id != 1 && id != 7 && id != 9 && id != 10; }

// A consistency failure of the selection, written without the heap or stdio
// because the allocator itself may be what is broken.
[[noreturn]] void CheckFailed(const char* file, int line, const char* function,
                              const char* condition) {
  char text[512];
  int length = std::snprintf(text, sizeof text, "%d %s:%d] CHECK in %s: %s (false) \n",
                             static_cast<int>(getpid()), file, line, function, condition);
  // snprintf reports the untruncated length, so a message that was cut is written as the 511
  // characters that fit; a negative result writes nothing.
  if (length > 0) {
    (void)!write(STDERR_FILENO, text,
                 static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
  }
  std::abort();
}

// The allocator's own environment lookup, which finds nothing here.
std::optional<std::string> AllocatorEnvironment(const char*) { return std::nullopt; }

int ExperimentByName(absl::string_view name) {
  for (int id = 0; id < kNumExperiments; ++id) {
    if (name == kNames[id]) return id;
  }
  return -1;
}

void SetNamed(absl::string_view list, bool on, std::array<bool, kNumExperiments>& active) {
  // Empty items are skipped and unknown names ignored, but spaces are not trimmed: a name with a
  // space before it does not match.
  for (absl::string_view name : absl::StrSplit(list, ',', absl::SkipEmpty())) {
    int id = ExperimentByName(name);
    if (id >= 0) active[id] = on;
  }
}

// Mixes 64 bits well enough that each derived choice is uniform.
uint64_t Mix(uint64_t x) {
  // The SplitMix64 step; the unsigned arithmetic wraps by design.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t HashName(const char* name) {
  // 64-bit FNV-1a. The cast keeps a byte above 127 from being sign-extended.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char* p = name; *p != '\0'; ++p)
    hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3ULL;
  return hash;
}

void RandomOptIn(uint64_t per_process_value, std::array<bool, kNumExperiments>& active) {
  // One remainder in eleven opts the process in; otherwise the array is left as it came.
  if (Mix(per_process_value) % 11 != 0) return;
  bool any = false;
  int last = -1;
  for (int id = 0; id < kNumExperiments; ++id) {
    if (!MayBeChosenAtRandom(id)) continue;
    last = id;
    // Combining the process value with the name's hash gives each experiment its own one-in-three
    // draw, repeatable for the same value.
    if (Mix(per_process_value ^ HashName(kNames[id])) % 3 == 0) active[id] = any = true;
  }
  // With ten eligible experiments, all draws miss in about 1.7% of opted-in processes, (2/3)^10.
  // The last eligible one, 13, is then turned on so that opting in always has an effect.
  if (!any && last >= 0) active[last] = true;
}

// call_once makes concurrent first queries wait for a single selection; the array is never freed.
const std::array<bool, kNumExperiments>& ProcessSelection() {
  static absl::once_flag once;
  static std::array<bool, kNumExperiments>* selection;
  absl::call_once(once, [] {
    ExperimentOverrides overrides{AllocatorEnvironment("TEST_TARGET"),
                                  AllocatorEnvironment("HELMIR_EXPERIMENTS"),
                                  AllocatorEnvironment("HELMIR_DISABLE_EXPERIMENTS")};
    absl::BitGen bits;
    selection = new std::array<bool, kNumExperiments>(
        SelectExperiments(overrides, absl::Uniform<uint64_t>(bits)));
  });
  return *selection;
}

}  // namespace

// An id outside the list yields an empty string here, whereas IsExperimentActive aborts.
const char* ExperimentName(Experiment experiment) {
  int id = static_cast<int>(experiment);
  return id >= 0 && id < kNumExperiments ? kNames[id] : "";
}

bool IsExperimentActive(Experiment experiment) {
  int id = static_cast<int>(experiment);
  if (id < 0 || id >= kNumExperiments) {
    CheckFailed("experiment.cc", __LINE__, __func__, "id >= 0 && id < kNumExperiments");
  }
  return ProcessSelection()[id];
}

std::array<bool, kNumExperiments> SelectExperiments(const ExperimentOverrides& overrides,
                                                    uint64_t per_process_value) {
  std::array<bool, kNumExperiments> active{};
  if (overrides.experiments.has_value()) {
    if (*overrides.experiments == "enable-all-known-experiments") {
      active.fill(true);
    } else {
      SetNamed(*overrides.experiments, true, active);
    }
  }
  // Placed after the enable list so that it overrides it: enabling all known experiments leaves 14
  // - 2 = 12 on.
  active[7] = active[10] = false;
  // Applied last, so a name in both lists ends up off.
  if (overrides.disabled.has_value()) {
    if (*overrides.disabled == "all") {
      active.fill(false);
    } else {
      SetNamed(*overrides.disabled, false, active);
    }
  }
  // Presence alone counts: a test target turns nothing on but still rules out the random opt-in.
  bool overridden = overrides.test_target.has_value() || overrides.experiments.has_value() ||
                    overrides.disabled.has_value();
  if (!overridden) RandomOptIn(per_process_value, active);
  return active;
}

}  // namespace heapwick
