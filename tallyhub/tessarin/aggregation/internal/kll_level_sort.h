// Sorting the unsorted values of a KLL sketch level before it is compacted.
// At the bottom of a stack with a small k almost every compaction sorts a few
// values that arrived in random order, so the sort is built for that: up to 16
// values go through a sorting network, whose compare-exchanges are selects
// rather than branches the processor would mispredict on random data.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_LEVEL_SORT_H_
#define TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_LEVEL_SORT_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tessarin::aggregation::internal {

// Up to this many values are sorted by a network alone.
inline constexpr size_t kMaxNetworkSort = 16;

// Sorts values[0, n) ascending (signed), any n.
inline void SortValues(int64_t* values, size_t n);

// The parts of SortValues. Defined here, not in a source file of their own,
// so that they sit beside their caller in the compactor's code: a merge sorts
// once and runs cold, and code far away costs it more than the sort.
namespace level_sort {

struct CompareExchange {
  uint8_t low;
  uint8_t high;
};

// The compare-exchanges of Batcher's odd-even merge sort for N values, in
// order. The construction works for any N, not only powers of two.
template <size_t N>
struct Network {
  std::array<CompareExchange, 64> steps{};
  size_t size = 0;

  constexpr Network() {
    for (size_t p = 1; p < N; p *= 2) {
      for (size_t k = p; k >= 1; k /= 2) {
        for (size_t j = k % p; j + k < N; j += 2 * k) {
          for (size_t i = 0; i < k && i + j + k < N; ++i) {
            if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
              steps[size++] = {static_cast<uint8_t>(i + j), static_cast<uint8_t>(i + j + k)};
            }
          }
        }
      }
    }
  }
};

template <size_t N>
constexpr Network<N> kNetwork{};

// Written as two selects so that the compiler emits conditional moves.
inline void Exchange(int64_t& low, int64_t& high) {
  const int64_t a = low;
  const int64_t b = high;
  low = b < a ? b : a;
  high = b < a ? a : b;
}

template <size_t N, size_t... I>
void RunNetwork(int64_t (&v)[N], std::index_sequence<I...>) {
  (Exchange(v[kNetwork<N>.steps[I].low], v[kNetwork<N>.steps[I].high]), ...);
}

// The values are copied into a local array first, so that the network works
// on registers (or a stack slot the compiler owns) and not through a pointer
// it must assume may alias.
template <size_t N>
void SortByNetwork(int64_t* values) {
  if constexpr (N >= 2) {
    int64_t v[N];
    std::copy(values, values + N, v);
    RunNetwork(v, std::make_index_sequence<kNetwork<N>.size>());
    std::copy(v, v + N, values);
  }
}

template <size_t... N>
constexpr std::array<void (*)(int64_t*), sizeof...(N)> NetworkTable(std::index_sequence<N...>) {
  return {&SortByNetwork<N>...};
}

// Indexed by the number of values; a table rather than a switch keeps the
// dispatch to one indirect jump.
constexpr auto kNetworkSorts = NetworkTable(std::make_index_sequence<kMaxNetworkSort + 1>());

// Quicksort whose partition does not branch on the values: each value is
// written to both candidate places and the boundary moves by the comparison's
// result. On the random order of a level this is about twice as fast as the
// standard sort, whose comparisons the processor cannot predict. Past
// `depth` partitions (runs of equal values make them lopsided) the standard
// sort finishes the part.
inline void QuickSort(int64_t* values, size_t n, int depth) {
  while (n > kMaxNetworkSort) {
    if (depth-- == 0) {
      std::sort(values, values + n);
      return;
    }
    // The median of the first, middle and last value becomes the pivot, at
    // the end.
    size_t middle = n / 2;
    if (values[middle] < values[0]) std::swap(values[middle], values[0]);
    if (values[n - 1] < values[0]) std::swap(values[n - 1], values[0]);
    if (values[middle] < values[n - 1]) std::swap(values[middle], values[n - 1]);
    const int64_t pivot = values[n - 1];
    size_t below = 0;
    for (size_t j = 0; j + 1 < n; ++j) {
      int64_t value = values[j];
      values[j] = values[below];
      values[below] = value;
      below += value < pivot;
    }
    std::swap(values[below], values[n - 1]);
    // Recurse into the smaller side, loop on the larger.
    size_t left = below;
    size_t right = n - below - 1;
    if (left < right) {
      QuickSort(values, left, depth);
      values += below + 1;
      n = right;
    } else {
      QuickSort(values + below + 1, right, depth);
      n = left;
    }
  }
  kNetworkSorts[n](values);
}

}  // namespace level_sort

void SortValues(int64_t* values, size_t n) {
  if (n <= kMaxNetworkSort) {
    level_sort::kNetworkSorts[n](values);
    return;
  }
  if (std::is_sorted(values, values + n)) return;
  level_sort::QuickSort(values, n, 2 * std::bit_width(n));
}

}  // namespace tessarin::aggregation::internal

#endif  // TALLYHUB_TESSARIN_AGGREGATION_INTERNAL_KLL_LEVEL_SORT_H_
