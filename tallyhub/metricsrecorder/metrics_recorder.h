// The recorder's abstract interface, MetricsRecorder, and the recording
// Session it stamps events against.
#ifndef TALLYHUB_METRICSRECORDER_METRICS_RECORDER_H_
#define TALLYHUB_METRICSRECORDER_METRICS_RECORDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"
#include "absl/status/status.h"
#include "base/logging.h"
#include "metricsrecorder/debug_transport.h"
#include "metricsrecorder/statistics.pb.h"

namespace nimbra::games::metricsrecorder {

using SessionInvariants = ::wireless_orvane_nimbra_tarnwick::SessionInvariants;
using GlobalState = ::wireless_orvane_nimbra_tarnwick::GlobalState;

// One recording session. Its id and start never change; its invariants and
// its record index counter have a lock of their own, so batching may read a
// session while the host merges invariants into it.
class Session {
 public:
  // `invariants` null means empty invariants.
  Session(std::string session_id, absl::Time start_time, int64_t steady_start,
          std::unique_ptr<SessionInvariants> invariants);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& session_id() const { return session_id_; }
  absl::Time start_time() const { return start_time_; }
  // The steady-clock reading (nanoseconds) at which the session started.
  int64_t steady_start() const { return steady_start_; }

  // A copy of the invariants as they are now.
  SessionInvariants invariants() const;
  // Runs `update` on the invariants under the session's lock.
  void UpdateInvariants(absl::FunctionRef<void(SessionInvariants&)> update);

  // The next index of the session's records: 0, 1, 2, ... across all batches
  // and streams of the session.
  int64_t NextRecordIndex();
  // Reserves the next `count` indexes at once and returns the first of them.
  int64_t ReserveRecordIndexes(int64_t count);

 private:
  const std::string session_id_;
  const absl::Time start_time_;
  const int64_t steady_start_;
  mutable absl::Mutex mutex_;
  std::unique_ptr<SessionInvariants> invariants_ ABSL_GUARDED_BY(mutex_);
  int64_t next_record_index_ ABSL_GUARDED_BY(mutex_) = 0;
};

// What a host can ask of a recorder. Details are optional structured records
// of type `Details` passed by value; spans are signed Abseil durations. Every
// operation may be called from any thread.
template <typename Details>
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;

  // Replaces the primary stream's transport; an export still using the old
  // one finishes with it.
  virtual void SetTransport(std::unique_ptr<TransportInterface> transport) = 0;
  // Starts a new session with `invariants`, or with the current ones when
  // null; exports what is queued first when `export_first`.
  virtual void StartNewSession(std::unique_ptr<SessionInvariants> invariants, bool export_first) = 0;
  // Copies of the current session invariants and global state.
  virtual SessionInvariants GetSessionInvariants() = 0;
  virtual void MergeSessionInvariants(const SessionInvariants& invariants) = 0;
  virtual GlobalState GetGlobalState() = 0;
  virtual void MergeGlobalState(const GlobalState& state) = 0;

  virtual void AddInstantEvent(int64_t code) = 0;
  virtual void AddInstantEvent(int64_t code, std::optional<Details> details) = 0;
  virtual void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor) = 0;
  virtual void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor,
                                             std::optional<Details> details) = 0;
  virtual void AddInstantEventWithMetric(int64_t code, int64_t metric) = 0;
  virtual void AddInstantEventWithMetric(int64_t code, int64_t metric,
                                         std::optional<Details> details) = 0;
  virtual void IncrementHistogramMetric(int64_t code, int64_t value) = 0;
  virtual void IncrementHistogramMetric(int64_t code, int64_t value, std::optional<Details> details) = 0;
  virtual void IncrementSummarizedMetric(int64_t code, int64_t value) = 0;
  virtual void IncrementSummarizedMetric(int64_t code, int64_t value, std::optional<Details> details) = 0;
  // Folds a summary made elsewhere into the summary of {code, details}; a
  // refused summary changes nothing.
  virtual absl::Status MergeSummarizedMetric(int64_t code, StatisticsProto statistics) = 0;
  virtual absl::Status MergeSummarizedMetric(int64_t code, StatisticsProto statistics,
                                             std::optional<Details> details) = 0;
  // Merges the summary that `details` carries in its `statistics` field under
  // the rest of the details. False when the summary lacks one of its four
  // fields (logged at ERROR) or is refused.
  bool MergeSummarizedMetric(int64_t code, const Details& details);
  virtual void IncrementHighFrequencyEvent(int64_t code, int64_t step) = 0;
  virtual void IncrementHighFrequencyDescriptorEvent(int64_t code, int64_t descriptor,
                                                     std::optional<Details> details, int64_t step) = 0;
  virtual uint64_t StartDurationEvent(int64_t code) = 0;
  virtual bool EndDurationEvent(uint64_t duration_event_id) = 0;
  virtual bool CancelDurationEvent(uint64_t duration_event_id) = 0;
  // REQUIRES: span >= 0 (the C interface refuses negative durations).
  virtual void AddDurationEvent(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                                std::optional<Details> details) = 0;
  virtual void AddDurationEvent(int64_t code, absl::Duration span,
                                std::optional<int64_t> descriptor) = 0;
  virtual void AddDurationEvent(int64_t code, absl::Duration span) = 0;
  virtual void Shutdown() = 0;

  // Account streams: as the primary-stream operations, into the queue of
  // `account_id`. Each returns false, after an ERROR line, when the account
  // has no queue.
  virtual bool AddInstantEventForAccount(int64_t code, std::optional<Details> details, uint32_t account_id) = 0;
  virtual bool IncrementHistogramMetricForAccount(int64_t code, int64_t value, std::optional<Details> details,
                                                  uint32_t account_id) = 0;
  virtual bool IncrementSummarizedMetricForAccount(int64_t code, int64_t value, std::optional<Details> details,
                                                   uint32_t account_id) = 0;
  // NOT_FOUND "Account not found." when the account has no queue.
  virtual absl::Status MergeSummarizedMetricForAccount(int64_t code, StatisticsProto statistics,
                                                       std::optional<Details> details, uint32_t account_id) = 0;
  // As MergeSummarizedMetric(code, details), into the account's queue.
  bool MergeSummarizedMetricForAccount(int64_t code, const Details& details, uint32_t account_id);
  virtual bool IncrementHighFrequencyEventForAccount(int64_t code, int64_t step, uint32_t account_id) = 0;
  virtual bool IncrementHighFrequencyDescriptorEventForAccount(int64_t code, int64_t descriptor,
                                                               std::optional<Details> details, int64_t step,
                                                               uint32_t account_id) = 0;
  // Ends a duration event started on the primary stream into the account's
  // queue; false for an id not in progress.
  virtual bool EndDurationEventForAccount(uint64_t duration_event_id, uint32_t account_id) = 0;
  // REQUIRES: span >= 0.
  virtual bool AddDurationEventForAccount(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                                          std::optional<Details> details, uint32_t account_id) = 0;
  virtual bool AddDurationEventForAccount(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                                          uint32_t account_id) = 0;
  virtual bool AddDurationEventForAccount(int64_t code, absl::Duration span, uint32_t account_id) = 0;

  virtual void SetExperimentToken(std::string token) = 0;
  virtual void SetPellamCookie(std::string cookie) = 0;

  // A new account stream with a queue and a transport of its own; ids count
  // up from 0 and are never handed out again.
  virtual uint32_t AddAccount() = 0;
  // Flushes the account's queue as a final export of its own, then drops the
  // account. False when the account is unknown.
  virtual bool RemoveAccount(uint32_t account_id) = 0;
  // Hands `token` to the account's transport; false when the account is
  // unknown or its transport carries no access token.
  virtual bool SetAccessTokenForAccount(uint32_t account_id, std::string token) = 0;

 private:
  // The summary that `details` carries in `statistics`, and the rest of the
  // details; absent, after an ERROR line, when it lacks one of its fields.
  static std::optional<std::pair<StatisticsProto, Details>> SplitStatistics(const Details& details);
};

template <typename Details>
std::optional<std::pair<StatisticsProto, Details>> MetricsRecorder<Details>::SplitStatistics(
    const Details& details) {
  if (!details.has_statistics()) {
    LOG(ERROR) << "RecordDetails for merging missing required statistics field";
    return std::nullopt;
  }
  const auto& given = details.statistics();
  const char* missing = !given.has_num_values()        ? "num_values"
                        : !given.has_mean()            ? "mean"
                        : !given.has_scaled_variance() ? "scaled_variance"
                        : !given.has_kll_sketch()      ? "kll_sketch"
                                                       : nullptr;
  if (missing != nullptr) {
    LOG(ERROR) << "Statistics for merging missing required " << missing << " field";
    return std::nullopt;
  }
  StatisticsProto statistics;
  statistics.set_num_values(given.num_values());
  statistics.set_mean(given.mean());
  statistics.set_scaled_variance(given.scaled_variance());
  *statistics.mutable_kll_sketch() = given.kll_sketch();
  Details rest = details;
  rest.clear_statistics();
  return std::make_pair(std::move(statistics), std::move(rest));
}

template <typename Details>
bool MetricsRecorder<Details>::MergeSummarizedMetric(int64_t code, const Details& details) {
  std::optional<std::pair<StatisticsProto, Details>> split = SplitStatistics(details);
  if (!split.has_value()) return false;
  return MergeSummarizedMetric(code, std::move(split->first), std::move(split->second)).ok();
}

template <typename Details>
bool MetricsRecorder<Details>::MergeSummarizedMetricForAccount(int64_t code, const Details& details,
                                                               uint32_t account_id) {
  std::optional<std::pair<StatisticsProto, Details>> split = SplitStatistics(details);
  if (!split.has_value()) return false;
  return MergeSummarizedMetricForAccount(code, std::move(split->first), std::move(split->second), account_id)
      .ok();
}

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_METRICS_RECORDER_H_
