// TarnwickRecorder, the process-wide recorder of the library: the primary
// stream (a queue and a transport), the account streams (each with a queue
// and a transport of its own), the current session with its invariants, the
// global state, the experiment token, device cookie and test codes, and the
// export thread that batches every stream's queue each minute. Also the queue
// and transport factories it is built with, and the factory functions.
#ifndef TALLYHUB_LOGGING_TARNWICK_RECORDER_H_
#define TALLYHUB_LOGGING_TARNWICK_RECORDER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "logging/histogram_bucket_table.h"
#include "logging/rate_limiter.h"
#include "logging/record_batcher.h"
#include "logging/recorder_options.h"
#include "logging/stream_mutex.h"
#include "logging/tarnwick_record_manager.h"
#include "logging/time_stamp.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"
#include "metricsrecorder/debug_transport.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder.h"
#include "metricsrecorder/session_id_generator.h"
#include "nimbra/games/tarnwick/logging/event_codes.pb.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace tarnwick::logging {

using ::nimbra::games::metricsrecorder::GlobalState;
using ::nimbra::games::metricsrecorder::MetricsQueue;
using ::nimbra::games::metricsrecorder::RecordDetails;
using ::nimbra::games::metricsrecorder::Session;
using ::nimbra::games::metricsrecorder::SessionInvariants;
using ::nimbra::games::metricsrecorder::StatisticsProto;
using ::nimbra::games::metricsrecorder::TransportInterface;
using ::wireless_orvane_nimbra_ravenlog::TarnwickClientInfo;

// Makes a new queue, respectively a new transport, whenever a stream needs one.
// The transport factory is told which stream the transport is for: no
// account for the primary stream, else the account's id, so that each
// account's upload transport keeps its events apart from every other
// stream's and sends them under that account's access token only.
// Both are called from several threads at once (exports, account changes and
// the retry of a refused final export run on their callers' threads), so they
// must be thread-safe; neither is called with a lock of the caller's held
// that it could need.
using QueueFactory = absl::AnyInvocable<std::unique_ptr<MetricsQueue>()>;
using TransportFactory =
    absl::AnyInvocable<std::unique_ptr<TransportInterface>(std::optional<uint32_t> account_id)>;

// True for the three log sources a recorder accepts: 1518, 1649 and 2003.
bool IsRecorderLogSource(int32_t log_source);

// Every operation may be called from any thread at any time. Recording on a
// stream takes that stream's lock once, for a few operations, and never waits
// for an export: an export holds a stream's lock only to swap its queue. An
// export may overlap another: the export thread's periodic one, one started
// by a new session or a changed experiment token on the caller's thread, and
// an account's final one in RemoveAccount; each exports the queues it swapped
// out, so every entry leaves in exactly one batch, and one transport may be
// asked to send two batches at once. Shutdown waits for a running periodic
// export before its final one.
class TarnwickRecorder final : public nimbra::games::metricsrecorder::MetricsRecorder<RecordDetails> {
 public:
  // The production recorder: uploads for `log_source` (1518, 1649 or 2003),
  // falling back to printing when no upload transport can be made. Fails with
  // INVALID_ARGUMENT "Invalid log source value: N" for any other log source,
  // and with export_thread_status() when the export thread cannot start
  // (that recorder is dropped without sending anything).
  static absl::StatusOr<std::unique_ptr<TarnwickRecorder>> Create(int32_t log_source,
                                                                  TarnwickClientInfo client_info);

  // Records RECORDER_INSTANCE_CREATED and starts the export thread. The clocks
  // must outlive the recorder. A thread that cannot start (a task limit, a
  // filter on thread creation) fails no call: see export_thread_status().
  TarnwickRecorder(std::unique_ptr<TarnwickRecordManager> record_manager, QueueFactory queue_factory,
                   TransportFactory transport_factory, util::Clock* wall_clock,
                   quendal::SteadyClock* steady_clock);
  // Shuts down first.
  ~TarnwickRecorder() override;
  TarnwickRecorder(const TarnwickRecorder&) = delete;
  TarnwickRecorder& operator=(const TarnwickRecorder&) = delete;

  // OK while the export thread runs. Otherwise RESOURCE_EXHAUSTED "Couldn't
  // start the recorder's export thread: <system text>": no periodic export
  // runs, and batches leave only with the exports other operations start (a
  // new session, a changed or cleared experiment token, a removed account,
  // the shutdown). Set once, by the constructor.
  const absl::Status& export_thread_status() const { return export_thread_status_; }

  void SetTransport(std::unique_ptr<TransportInterface> transport) override;
  void StartNewSession(std::unique_ptr<SessionInvariants> invariants, bool export_first) override;
  SessionInvariants GetSessionInvariants() override;
  void MergeSessionInvariants(const SessionInvariants& invariants) override;
  GlobalState GetGlobalState() override;
  void MergeGlobalState(const GlobalState& state) override;

  void AddInstantEvent(int64_t code) override;
  void AddInstantEvent(int64_t code, std::optional<RecordDetails> details) override;
  void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor) override;
  void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor,
                                     std::optional<RecordDetails> details) override;
  void AddInstantEventWithMetric(int64_t code, int64_t metric) override;
  void AddInstantEventWithMetric(int64_t code, int64_t metric,
                                 std::optional<RecordDetails> details) override;
  void IncrementHistogramMetric(int64_t code, int64_t value) override;
  void IncrementHistogramMetric(int64_t code, int64_t value,
                                std::optional<RecordDetails> details) override;
  void IncrementSummarizedMetric(int64_t code, int64_t value) override;
  void IncrementSummarizedMetric(int64_t code, int64_t value,
                                 std::optional<RecordDetails> details) override;
  absl::Status MergeSummarizedMetric(int64_t code, StatisticsProto statistics) override;
  absl::Status MergeSummarizedMetric(int64_t code, StatisticsProto statistics,
                                     std::optional<RecordDetails> details) override;
  using MetricsRecorder::MergeSummarizedMetric;
  void IncrementHighFrequencyEvent(int64_t code, int64_t step) override;
  void IncrementHighFrequencyDescriptorEvent(int64_t code, int64_t descriptor,
                                             std::optional<RecordDetails> details,
                                             int64_t step) override;
  uint64_t StartDurationEvent(int64_t code) override;
  bool EndDurationEvent(uint64_t duration_event_id) override;
  bool CancelDurationEvent(uint64_t duration_event_id) override;
  void AddDurationEvent(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                        std::optional<RecordDetails> details) override;
  void AddDurationEvent(int64_t code, absl::Duration span, std::optional<int64_t> descriptor) override;
  void AddDurationEvent(int64_t code, absl::Duration span) override;
  // Records what is still queued, the duration events still running and
  // RECORDER_SHUTDOWN; the first call also stops the export thread and
  // flushes every stream. The recorder keeps accepting calls afterwards.
  void Shutdown() override;

  bool AddInstantEventForAccount(int64_t code, std::optional<RecordDetails> details,
                                 uint32_t account_id) override;
  bool IncrementHistogramMetricForAccount(int64_t code, int64_t value, std::optional<RecordDetails> details,
                                          uint32_t account_id) override;
  bool IncrementSummarizedMetricForAccount(int64_t code, int64_t value, std::optional<RecordDetails> details,
                                           uint32_t account_id) override;
  absl::Status MergeSummarizedMetricForAccount(int64_t code, StatisticsProto statistics,
                                               std::optional<RecordDetails> details, uint32_t account_id) override;
  using MetricsRecorder::MergeSummarizedMetricForAccount;
  bool IncrementHighFrequencyEventForAccount(int64_t code, int64_t step, uint32_t account_id) override;
  bool IncrementHighFrequencyDescriptorEventForAccount(int64_t code, int64_t descriptor,
                                                       std::optional<RecordDetails> details, int64_t step,
                                                       uint32_t account_id) override;
  // A duration id not in progress returns false without a log line; an
  // unknown account loses the duration event.
  bool EndDurationEventForAccount(uint64_t duration_event_id, uint32_t account_id) override;
  bool AddDurationEventForAccount(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                                  std::optional<RecordDetails> details, uint32_t account_id) override;
  bool AddDurationEventForAccount(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                                  uint32_t account_id) override;
  bool AddDurationEventForAccount(int64_t code, absl::Duration span, uint32_t account_id) override;

  void SetExperimentToken(std::string token) override;
  void SetPellamCookie(std::string cookie) override;

  uint32_t AddAccount() override;
  // The removed account's transport is released once the flush has run; an
  // export that still uses it keeps it until that export returns.
  bool RemoveAccount(uint32_t account_id) override;
  bool SetAccessTokenForAccount(uint32_t account_id, std::string token) override;

  // Batches every stream's queue and hands it to the stream's transport;
  // `final` is the shutdown flush. Does nothing when every queue is empty.
  // Runs on the calling thread and returns once every transport has returned;
  // may overlap any other export.
  void Export(bool final);
  bool AllQueuesEmpty();
  void ClearExperimentToken();
  // Hands `token` to the primary transport when it is an upload transport.
  void SetOAuthToken(absl::string_view token);
  void AddTestCode(int64_t code);
  // The descriptor or metric value of an instant event, if any.
  struct InstantValue {
    enum Kind { kNone, kDescriptor, kMetric } kind = kNone;
    int64_t value = 0;
  };
  // AddInstantEvent and its descriptor and metric forms in one, with the
  // details already out of line (null: none), as the C functions parse them.
  void AddInstantEvent(int64_t code, InstantValue value, std::unique_ptr<RecordDetails> details);

  // The keyed operations with details borrowed from the caller (null: none),
  // as the C functions hold what they parsed: the details are serialized
  // once, for the key, and never copied.
  void IncrementHistogramMetric(int64_t code, int64_t value, const RecordDetails* details);
  void IncrementSummarizedMetric(int64_t code, int64_t value, const RecordDetails* details);
  void IncrementHighFrequencyDescriptorEvent(int64_t code, int64_t descriptor, const RecordDetails* details,
                                             int64_t step);

  // Always empty: the recorder keeps no text of past batches.
  std::string GetLastBatchDebugString() const;

 private:
  using OverflowCallback = absl::AnyInvocable<void(int64_t code, int64_t dropped)>;

  void ExportLoop();
  void StopAndFlush();
  absl::Status BatchAndExport(std::unique_ptr<MetricsQueue> queue, TransportInterface* transport,
                              bool final, OverflowCallback overflow);
  absl::Status RetryWithEmptyAccessToken(TransportInterface* transport, Session& session,
                                         const GlobalState& global_state,
                                         const nimbra::games::metricsrecorder::ExportOptions& options);
  nimbra::games::metricsrecorder::ExportOptions CurrentExportOptions()
      ABSL_SHARED_LOCKS_REQUIRED(state_mutex_);
  void ReportRateLimitOverflow(int64_t code, int64_t dropped);
  void ReportAccountRateLimitOverflow(uint32_t account_id, int64_t code, int64_t dropped);
  void ReportRemainingOnShutdown();
  void ReportUnfinishedDurationEvents();

  // Admits, stamps and appends an instant event to `queue`, whose stream's
  // lock the caller holds.
  void QueueInstant(MetricsQueue& queue, int64_t code, InstantValue value,
                    std::unique_ptr<RecordDetails> details);
  // Admits and appends a duration event of `span` that starts now.
  void QueueAddedDuration(MetricsQueue& queue, int64_t code, absl::Duration span,
                          std::optional<int64_t> descriptor, std::unique_ptr<RecordDetails> details);
  // An ended duration event of a code with histogram buckets becomes a sample
  // of its span in microseconds; any other becomes an elapsed record.
  void QueueEndedDuration(nimbra::games::metricsrecorder::ElapsedEvent event, MetricsQueue& queue);
  // One step of a high-frequency counter (with a descriptor and the bytes of
  // its details) into `queue`, whose stream's lock the caller holds.
  void CountStep(MetricsQueue& queue, int64_t code, int64_t step);
  void CountDescriptorStep(MetricsQueue& queue, int64_t code, int64_t descriptor,
                           std::optional<std::string_view> details, int64_t step);
  // Takes the duration event of `duration_event_id` out of progress and ends
  // it now; absent when it is not in progress.
  std::optional<nimbra::games::metricsrecorder::ElapsedEvent> EndInProgress(uint64_t duration_event_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(duration_mutex_);
  // The queue of `account_id`, or null after an ERROR line that names the
  // failed operation (`what` and `subject`) when the account has none.
  MetricsQueue* AccountQueue(uint32_t account_id, absl::string_view what, uint64_t subject,
                             absl::string_view not_found = "Account not found.")
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(account_queues_mutex_);
  // Runs `record` on the queue of `account_id` under the account-queues lock;
  // false, after the ERROR line of AccountQueue, when the account has none.
  bool RecordForAccount(uint32_t account_id, absl::string_view what, uint64_t subject,
                        absl::FunctionRef<void(MetricsQueue&)> record,
                        absl::string_view not_found = "Account not found.");
  // The first step of a high-frequency counter, stamped now.
  nimbra::games::metricsrecorder::ElapsedEvent CounterStep(int64_t code, std::optional<int64_t> descriptor,
                                                           int64_t step);
  // Takes `count` consecutive sequence numbers and returns the first.
  int64_t NextSequenceNumbers(int64_t count);
  // The wall time and the span since the current session started.
  TimeStamp StampNow();
  std::shared_ptr<Session> CurrentSession();

  absl::once_flag export_once_;
  std::thread export_thread_;
  absl::Status export_thread_status_;
  absl::Mutex stop_mutex_;
  bool stop_ ABSL_GUARDED_BY(stop_mutex_) = false;

  const std::unique_ptr<RecordBatcher> batcher_;
  QueueFactory queue_factory_;
  StreamMutex queue_mutex_ ABSL_ACQUIRED_AFTER(duration_mutex_);
  std::unique_ptr<MetricsQueue> primary_queue_ ABSL_GUARDED_BY(queue_mutex_);
  TransportFactory transport_factory_;

  util::Clock* const wall_clock_;
  quendal::SteadyClock* const steady_clock_;
  const RecorderOptions options_;
  // The batch's per-code limit, applied as entries arrive.
  const nimbra::games::metricsrecorder::AdmissionLimit admission_;
  const std::unique_ptr<nimbra::games::metricsrecorder::SessionIdGenerator> session_id_generator_;

  // Guards what the host changes while exports and recording read it. An
  // export keeps its own reference to the session and the transport it uses,
  // so replacing either never frees one that is still in use.
  absl::Mutex state_mutex_ ABSL_ACQUIRED_AFTER(duration_mutex_, queue_mutex_);
  std::shared_ptr<TransportInterface> primary_transport_ ABSL_GUARDED_BY(state_mutex_);
  std::shared_ptr<Session> session_ ABSL_GUARDED_BY(state_mutex_);
  // The current session's steady start, readable without the state lock by
  // every recording operation.
  std::atomic<int64_t> session_steady_start_{0};
  std::unique_ptr<GlobalState> global_state_ ABSL_GUARDED_BY(state_mutex_);
  std::optional<std::string> experiment_token_ ABSL_GUARDED_BY(state_mutex_);
  std::optional<std::string> pellam_cookie_ ABSL_GUARDED_BY(state_mutex_);
  absl::flat_hash_set<int64_t> test_codes_ ABSL_GUARDED_BY(state_mutex_);

  // Taken inside a stream's lock by every event of that stream, so that a
  // queue's numbers follow its order; unique across streams and threads.
  std::atomic<int64_t> next_sequence_number_{1};

  StreamMutex duration_mutex_;
  uint64_t next_duration_event_id_ ABSL_GUARDED_BY(duration_mutex_) = 0;
  absl::flat_hash_map<uint64_t, nimbra::games::metricsrecorder::ElapsedEvent>
      in_progress_duration_events_ ABSL_GUARDED_BY(duration_mutex_);

  // Account streams. Transports are shared with the exports that use them,
  // so removing an account never frees a transport an export still holds.
  StreamMutex account_queues_mutex_ ABSL_ACQUIRED_AFTER(duration_mutex_);
  absl::flat_hash_map<uint32_t, std::unique_ptr<MetricsQueue>> account_queues_
      ABSL_GUARDED_BY(account_queues_mutex_);
  uint32_t next_account_id_ ABSL_GUARDED_BY(account_queues_mutex_) = 0;
  absl::Mutex account_transports_mutex_;
  absl::flat_hash_map<uint32_t, std::shared_ptr<TransportInterface>> account_transports_
      ABSL_GUARDED_BY(account_transports_mutex_);
};

// A recorder that prints its batches through a debug transport. Cannot fail:
// when its export thread cannot start, it logs why at ERROR and works on
// without it (export_thread_status()).
std::unique_ptr<TarnwickRecorder> CreateDefaultRecorder();

// The production transport factory: on every call an upload transport for
// `log_source` and `client_info`, or, when that cannot be made, an ERROR line
// and a new debug transport.
TransportFactory MakeQuilletTransportOrDebug(int32_t log_source, TarnwickClientInfo client_info);

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_TARNWICK_RECORDER_H_
