#include "metricsrecorder/metrics_queue.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace nimbra::games::metricsrecorder {
namespace {

constexpr int kStackBufferSize = 1024;
constexpr int kScratchSize = 512;

// Serializes deterministically into `out`; returns false on a write error.
bool SerializeDeterministically(const google::protobuf::MessageLite& message,
                                google::protobuf::io::ZeroCopyOutputStream* out) {
  google::protobuf::io::CodedOutputStream coded(out);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
  coded.Trim();
  return !coded.HadError();
}

// Folds each full 1024-byte block into the hash state as it fills up.
class HashingOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit HashingOutputStream(absl::HashState* state) : state_(state) {}
  ~HashingOutputStream() override { Fold(); }

  bool Next(void** data, int* size) override {
    Fold();
    *data = buffer_;
    *size = kStackBufferSize;
    used_ = kStackBufferSize;
    return true;
  }
  void BackUp(int count) override { used_ -= count; }
  int64_t ByteCount() const override { return folded_ + used_; }

 private:
  void Fold() {
    if (used_ == 0) return;
    *state_ = absl::HashState::combine_contiguous(std::move(*state_), buffer_, used_);
    folded_ += used_;
    used_ = 0;
  }

  absl::HashState* state_;
  unsigned char buffer_[kStackBufferSize];
  int used_ = 0;
  int64_t folded_ = 0;
};

// Compares what the serializer writes with the bytes of `expected`, chunk by
// chunk, without keeping a copy of the second message.
class ComparingOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit ComparingOutputStream(std::string_view expected) : expected_(expected) {}

  bool Next(void** data, int* size) override {
    Compare();
    if (!equal_) return false;
    *data = scratch_;
    *size = kScratchSize;
    pending_ = kScratchSize;
    return true;
  }
  void BackUp(int count) override { pending_ -= count; }
  int64_t ByteCount() const override { return static_cast<int64_t>(cursor_) + pending_; }

  // True when everything written so far matched and covered all of `expected`.
  bool Matched() {
    Compare();
    return equal_ && cursor_ == expected_.size();
  }

 private:
  void Compare() {
    if (pending_ == 0) return;
    size_t length = static_cast<size_t>(pending_);
    equal_ = equal_ && cursor_ + length <= expected_.size() &&
             std::memcmp(expected_.data() + cursor_, scratch_, length) == 0;
    cursor_ += length;
    pending_ = 0;
  }

  std::string_view expected_;
  size_t cursor_ = 0;
  int pending_ = 0;
  bool equal_ = true;
  unsigned char scratch_[kScratchSize];
};

// Counters take any step a host passes; a sum past the int64 range stops at
// its end instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

template <typename Map, typename Key>
void StoreOrMergeCounter(Map* counters, Key key, ElapsedEvent event) {
  auto [entry, inserted] = counters->try_emplace(std::move(key));
  if (inserted) {
    entry->second = std::move(event);
    return;
  }
  entry->second.count = SaturatingAdd(entry->second.count, event.count);
  entry->second.end_sequence_number = event.end_sequence_number;
  entry->second.steady_end = event.steady_end;
}

}  // namespace

bool MessageEquals(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
  const size_t size = a.ByteSizeLong();
  if (b.ByteSizeLong() != size) return false;
  unsigned char stack_buffer[kStackBufferSize];
  std::unique_ptr<unsigned char[]> heap_buffer;
  unsigned char* buffer = stack_buffer;
  if (size > kStackBufferSize) {
    heap_buffer = std::make_unique<unsigned char[]>(size);
    buffer = heap_buffer.get();
  }
  google::protobuf::io::ArrayOutputStream a_out(buffer, static_cast<int>(size));
  if (!SerializeDeterministically(a, &a_out)) return false;
  ComparingOutputStream b_out(std::string_view(reinterpret_cast<const char*>(buffer), size));
  return SerializeDeterministically(b, &b_out) && b_out.Matched();
}

void HashMessageInto(absl::HashState state, const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  if (size <= kStackBufferSize) {
    unsigned char buffer[kStackBufferSize];
    google::protobuf::io::ArrayOutputStream out(buffer, kStackBufferSize);
    SerializeDeterministically(message, &out);
    absl::HashState::combine_contiguous(std::move(state), buffer, size);
    return;
  }
  HashingOutputStream out(&state);
  SerializeDeterministically(message, &out);
}

MetricsQueue::MetricsQueue(HistogramBucketTable histogram_prototypes)
    : histogram_prototypes_(std::move(histogram_prototypes)) {}

void MetricsQueue::AddInstantEvent(InstantEvent event) { instant_events_.push_back(std::move(event)); }

void MetricsQueue::AddElapsedEvent(ElapsedEvent event) { elapsed_events_.push_back(std::move(event)); }

void MetricsQueue::IncrementHighFrequencyEvent(ElapsedEvent event) {
  int64_t code = event.code;
  StoreOrMergeCounter(&high_frequency_counters_, code, std::move(event));
}

void MetricsQueue::IncrementHighFrequencyDescriptorEvent(ElapsedEvent high_frequency_descriptor_event) {
  CHECK(high_frequency_descriptor_event.descriptor.has_value());
  MetricKey key{high_frequency_descriptor_event.code, *high_frequency_descriptor_event.descriptor,
                high_frequency_descriptor_event.details};
  StoreOrMergeCounter(&high_frequency_descriptor_counters_, std::move(key),
                      std::move(high_frequency_descriptor_event));
}

bool MetricsQueue::IncrementHistogram(int64_t code, int64_t value,
                                      const std::optional<RecordDetails>& details) {
  MetricKey key{code, 0, details};
  auto entry = histograms_.find(key);
  if (entry == histograms_.end()) {
    auto prototype = histogram_prototypes_.find(code);
    Histogram fresh = prototype == histogram_prototypes_.end() ? Histogram() : prototype->second;
    entry = histograms_.emplace(std::move(key), std::move(fresh)).first;
  }
  return entry->second.Add(value);
}

void MetricsQueue::IncrementSummarizedMetric(int64_t code, int64_t value,
                                             const std::optional<RecordDetails>& details) {
  summarized_metrics_.try_emplace(MetricKey{code, 0, details}).first->second.Add(value);
}

absl::Status MetricsQueue::MergeSummarizedMetric(int64_t code, const StatisticsProto& statistics,
                                                 const std::optional<RecordDetails>& details) {
  absl::StatusOr<tessarin::aggregation::KLLQuantileOptions> options =
      tessarin::aggregation::KllOptionsFromState(statistics.kll_sketch());
  if (!options.ok()) return options.status();
  MetricKey key{code, 0, details};
  if (auto entry = summarized_metrics_.find(key); entry != summarized_metrics_.end()) {
    return entry->second.MergeFromStatisticsProto(statistics);
  }
  // The options come from the caller's state: a k the sketch cannot be built
  // with fails the merge instead of ending the process.
  absl::StatusOr<StatisticsAggregator> made = StatisticsAggregator::Create(*options);
  if (!made.ok()) return made.status();
  if (absl::Status status = made->MergeFromStatisticsProto(statistics); !status.ok()) return status;
  summarized_metrics_.emplace(std::move(key), *std::move(made));
  return absl::OkStatus();
}

int64_t MetricsQueue::CountedHistograms() const {
  int64_t counted = 0;
  for (const auto& [key, histogram] : histograms_) {
    if (!histogram.empty()) ++counted;
  }
  return counted;
}

bool MetricsQueue::IsEmpty() const { return Size() == 0; }

int64_t MetricsQueue::Size() const {
  return CountedHistograms() + static_cast<int64_t>(instant_events_.size() + elapsed_events_.size() +
                                                    summarized_metrics_.size() +
                                                    high_frequency_counters_.size() +
                                                    high_frequency_descriptor_counters_.size());
}

}  // namespace nimbra::games::metricsrecorder
