// Merging the sorted runs of KLL sketch levels. A merge loads each side's next
// candidate ahead of the comparison, so that a step waits for the comparison
// only, never for a load whose address depends on it; the value written is a
// select. (Choosing the candidates by masks as well measured no faster on new
// data and slower where the processor had learnt a merge's comparisons.)
// Since a step still waits for the comparison before it, a merge whose output
// is a buffer of its own runs as four chains at once: from both ends of each
// half of the merge.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_SORTED_RUNS_H_
#define TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_SORTED_RUNS_H_

#include <cstddef>
#include <cstdint>

namespace tessarin::aggregation::internal {

// Merges `count` sorted values, `stride` apart from `values` on, into the
// sorted out[0, size), which has room for them behind it; `values` must not
// lie in out[0, size + count). Merged from the back, so the level's own
// values move at most once and no buffer is needed.
void MergeBackward(int64_t* out, size_t size, const int64_t* values, size_t count, size_t stride);

// Merges the sorted a[0, a_size) and the `b_size` sorted values `stride`
// apart from `b` on into out[0, a_size + b_size), which overlaps neither.
void MergeInto(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size, size_t stride,
               int64_t* out);

// Writes the values at positions first, first + 2, first + 4, ... of the
// sorted merge of the sorted a[0, a_size) and b[0, b_size) to `out`, which
// must have room for one value more than that (first: 0 or 1): what a
// compaction of the two together keeps. Returns how many it wrote; `out`
// overlaps neither input.
size_t MergeEveryOther(const int64_t* a, size_t a_size, const int64_t* b, size_t b_size,
                       size_t first, int64_t* out);

}  // namespace tessarin::aggregation::internal

#endif  // TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_SORTED_RUNS_H_
