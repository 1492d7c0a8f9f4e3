// The contract shared by the sketches: an aggregator takes values one at a time,
// merges with another aggregator of its own kind, and is written to and read
// back from an AggregatorStateProto.
//
// Each failing operation has a bool form and a status form. An aggregator
// implements one of them and lets the other forward: the defaults below turn a
// false answer into INTERNAL "<Operation> returned false; see ERROR log".
//
// Aggregators are not thread-safe; their owner serialises access.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_AGGREGATOR_H_
#define TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_AGGREGATOR_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "tessarin/aggregation/proto/aggregator.pb.h"

namespace tessarin::aggregation {

// The result type of aggregators whose results leave the process only as state.
struct EmptyResult {};

// The one EmptyResult of the process, made on first use.
const EmptyResult& SharedEmptyResult();

// Iterates over the results of an aggregator.
template <typename T>
class AggregatorResultIterator {
 public:
  virtual ~AggregatorResultIterator() = default;
  // Moves to the next result; false when there is none.
  virtual bool Next() = 0;
  // True once every result has been visited.
  virtual bool Done() const = 0;
  virtual const T& value() const = 0;
  // Per-result metadata; aggregators here have none.
  virtual const EmptyResult& metadata() const = 0;
};

template <typename T, typename Weight>
class WeightedAggregatorResultIterator : public AggregatorResultIterator<T> {
 public:
  virtual const Weight& weight() const = 0;
};

namespace internal {

// An iterator over no results: at its end from the start.
template <typename T, typename Weight>
class EmptyResultIterator final : public WeightedAggregatorResultIterator<T, Weight> {
 public:
  bool Next() override { return false; }
  bool Done() const override { return true; }
  const T& value() const override { return value_; }
  const EmptyResult& metadata() const override { return SharedEmptyResult(); }
  const Weight& weight() const override { return weight_; }

 private:
  T value_{};
  Weight weight_{};
};

}  // namespace internal

class SerializableAggregator {
 public:
  virtual ~SerializableAggregator() = default;

  // Back to the freshly constructed empty state.
  virtual void Reset() = 0;

  // Folds a serialized state of the same kind into this one.
  virtual bool MergeFromProto(const AggregatorStateProto& state) = 0;
  virtual absl::Status MergeFromProtoWithStatus(const AggregatorStateProto& state) {
    if (MergeFromProto(state)) return absl::OkStatus();
    return absl::InternalError("MergeFromProto returned false; see ERROR log");
  }

  // Writes the whole state into `state`.
  virtual bool SerializeToProto(AggregatorStateProto* state) = 0;
  virtual absl::Status SerializeToProtoWithStatus(AggregatorStateProto* state) {
    if (SerializeToProto(state)) return absl::OkStatus();
    return absl::InternalError("SerializeToProto returned false; see ERROR log");
  }

  // Bytes held by the aggregator and everything it owns.
  virtual int64_t MemoryUsage() = 0;
};

template <typename T, typename ResultType>
class Aggregator : public SerializableAggregator {
 public:
  virtual bool Add(const T& value) = 0;

  // Folds `other`, which must be of the same concrete type, into this one.
  virtual bool MergeFromAggregator(const Aggregator& other) = 0;
  virtual absl::Status MergeFromAggregatorWithStatus(const Aggregator& other) {
    if (MergeFromAggregator(other)) return absl::OkStatus();
    return absl::InternalError("MergeFromAggregator returned false; see ERROR log");
  }

  virtual AggregatorStatsProto GetStats() = 0;
  // A new iterator over the results, owned by the caller.
  virtual std::unique_ptr<AggregatorResultIterator<T>> NewResultIterator() = 0;
  virtual const ResultType& Result() = 0;
};

template <typename T, typename Weight, typename ResultType>
class WeightedAggregator : public Aggregator<T, ResultType> {
 public:
  // Adds `value` with `weight`; a weight of 0 or below adds nothing.
  virtual bool AddWeighted(const T& value, Weight weight) = 0;
};

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_AGGREGATOR_H_
