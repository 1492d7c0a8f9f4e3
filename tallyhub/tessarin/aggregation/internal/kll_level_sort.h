// Sorting the unsorted values of a KLL sketch level before it is compacted.
// At the bottom of a stack with a small k almost every compaction sorts a few
// values that arrived in random order, so the sort is built for that: up to 16
// values go through a sorting network, whose compare-exchanges are selects
// rather than branches the processor would mispredict on random data.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_LEVEL_SORT_H_
#define TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_LEVEL_SORT_H_

#include <cstddef>
#include <cstdint>

namespace tessarin::aggregation::internal {

// Up to this many values are sorted by a network alone.
inline constexpr size_t kMaxNetworkSort = 16;

// Sorts values[0, n) ascending (signed), any n.
void SortValues(int64_t* values, size_t n);

}  // namespace tessarin::aggregation::internal

#endif  // TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_LEVEL_SORT_H_
