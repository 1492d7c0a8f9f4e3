/*
 * Collects events, durations, histograms, summaries and counters in one queue per stream (the
 * primary stream and each account) and sends them in batches through that stream's transport.
 * Recording calls touch a queue under its lock; Export swaps the queue for an empty one, has the
 * batcher build a batch from the old one with the queue lock released, and hands over the
 * serialized bytes. A thread exports periodically, and session, token and account changes and
 * shutdown may export too. Session, global state and export options share a separate lock,
 * `state_mutex_`. Where the duration lock and a queue lock are both held, the duration lock comes
 * first.
 */
#include "logging/tarnwick_recorder.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "logging/delegate/tarnwick_recorder_delegate.h"
#include "logging/time_stamp.h"
#include "metricsrecorder/quillet_transport.h"
#include "quillet_client/proto/log_source_enum.pb.h"
#include "util/task/status_builder.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;
namespace LogSourceEnum = ::wireless_orvane_nimbra_ravenlog::LogSourceEnum;

// Counted from the return of the previous export: if an export starts at second 60 and takes 5
// seconds, the next one starts at second 125.
constexpr absl::Duration kExportInterval = absl::Seconds(60);

// Sets the access token of `transport` when it is an upload transport and
// says whether it was one. Only upload transports carry an access token.
bool SetAccessTokenIfUploadTransport(TransportInterface* transport, absl::string_view token) {
  // The cast gives null both for a null transport and for one of another type, so either is
  // answered with false and the token goes nowhere.
  auto* upload = dynamic_cast<mr::QuilletTransport*>(transport);
  if (upload == nullptr) return false;
  upload->SetAccessToken(token);
  return true;
}

// A copy of `incoming` without the fields the schema does not know, at any
// depth. Such fields cannot be combined, so a merge that kept them would add
// another copy of them every time; the first merge that drops any says so.
void WarnOnceOfDroppedFields(size_t dropped, absl::string_view message_name) {
  // The flag belongs to this plain function and not to the template that calls it, so one warning
  // serves all message types of the process: after a drop from session invariants, a drop from the
  // global state is silent.
  static absl::once_flag warned;
  absl::call_once(warned, [&] {
    LOG(WARNING) << "Dropped " << dropped << " bytes of fields unknown to the schema from a merged " << message_name
                 << " message; merges keep only known fields";
  });
}

// Works on a copy, so the caller's message keeps its unknown fields. The loss is the difference of
// the two serialized sizes: 120 bytes before and 100 after give a warning about 20. The merge
// methods call this before they lock, which keeps the copying out of the locked part.
template <typename Message>
Message KnownFieldsOf(const Message& incoming) {
  Message known = incoming;
  known.DiscardUnknownFields();
  // The subtraction is unsigned; discarding fields can only shrink the message, so it does not
  // wrap.
  const size_t dropped = incoming.ByteSizeLong() - known.ByteSizeLong();
  if (dropped > 0) WarnOnceOfDroppedFields(dropped, Message::descriptor()->name());
  return known;
}

// The bytes of serialized details, or none.
std::optional<std::string_view> BytesOf(const std::optional<mr::SerializedDetails>& serialized) {
  // The result is a view, so a caller keeps `serialized` in a local of its own until the queue
  // call has returned. Absent details stay absent and do not become empty bytes, since a queue key
  // marks whether it has details at all.
  return serialized.has_value() ? std::optional<std::string_view>(serialized->bytes()) : std::nullopt;
}

// Details arrive inline; the queue holds them out of line.
std::unique_ptr<RecordDetails> OutOfLine(std::optional<RecordDetails>&& details) {
  // Present but empty details still give an allocated message; only absent ones give null.
  return details.has_value() ? std::make_unique<RecordDetails>(*std::move(details)) : nullptr;
}

}  // namespace

bool IsRecorderLogSource(int32_t log_source) {
  return log_source == LogSourceEnum::TARNWICK_RECORDER ||
         log_source == LogSourceEnum::TARNWICK_RECORDER_TESTING ||
         log_source == LogSourceEnum::TARNWICK_RECORDER_AUTOMATION;
}

// ---- Construction and the session -------------------------------------------

absl::StatusOr<std::unique_ptr<TarnwickRecorder>> TarnwickRecorder::Create(
    int32_t log_source, TarnwickClientInfo client_info) {
  // Tested before anything is built, so a refused value makes no transport and starts no thread.
  if (!IsRecorderLogSource(log_source)) {
    return util::StatusBuilder(
        absl::InvalidArgumentError(absl::StrFormat("Invalid log source value: %d", log_source)));
  }
  auto recorder = std::make_unique<TarnwickRecorder>(
      std::make_unique<TarnwickRecordManager>(), QueueFactory(&NewMetricsQueue),
      MakeQuilletTransportOrDebug(log_source, std::move(client_info)), util::GetRealTimeClock(),
      quendal::GetRealTimeSteadyClock());
  // The constructor does not throw when the thread cannot start; it leaves the reason in
  // `export_thread_status_` for this check. Using up `export_once_` here makes the Shutdown in the
  // destructor skip StopAndFlush, which is possible because there is no thread to join. The status
  // is copied into the result before `recorder` is destroyed.
  if (!recorder->export_thread_status_.ok()) {
    // A recorder nobody gets: its destruction flushes nothing.
    absl::call_once(recorder->export_once_, [] {});
    return recorder->export_thread_status_;
  }
  return recorder;
}

// Members are initialized in the order of their declaration, so the factories must be declared
// before the queue and transport made from them, and `options_` before `admission_`. The first
// call of each factory serves the primary stream; an absent account id tells the transport factory
// so. No lock is taken here for the session, as no other thread knows the recorder yet.
TarnwickRecorder::TarnwickRecorder(std::unique_ptr<TarnwickRecordManager> record_manager,
                                   QueueFactory queue_factory, TransportFactory transport_factory,
                                   util::Clock* wall_clock, quendal::SteadyClock* steady_clock)
    : batcher_(std::make_unique<RecordBatcher>(std::move(record_manager), RecorderOptions(), wall_clock,
                                               steady_clock)),
      queue_factory_(std::move(queue_factory)),
      primary_queue_(queue_factory_()),
      transport_factory_(std::move(transport_factory)),
      wall_clock_(wall_clock),
      steady_clock_(steady_clock),
      admission_{options_.max_events_per_code_per_batch, options_.rate_limit_code, options_.report_rate_limit},
      session_id_generator_(std::make_unique<mr::BaseSessionIdGenerator>()),
      primary_transport_(transport_factory_(std::nullopt)),
      global_state_(std::make_unique<GlobalState>()) {
  int64_t steady_start = steady_clock_->SteadyNow();
  absl::Time start = wall_clock_->Now();
  std::string session_id = session_id_generator_->GenerateSessionId();
  session_ = std::make_shared<Session>(std::move(session_id), start, steady_start, nullptr);
  // Must come before the first event is queued: StampNow measures from this value and does not
  // look at `session_`.
  session_steady_start_.store(steady_start);
  // Queued before the export thread exists and before a caller has the recorder, so this event
  // takes the first sequence number.
  AddInstantEvent(RECORDER_INSTANCE_CREATED);
  // The new thread enters ExportLoop on this object at once, so the queues, transport, session and
  // global state have to be in place by now.
  try {
    export_thread_ = std::thread(&TarnwickRecorder::ExportLoop, this);
  } catch (const std::system_error& error) {
    // A task limit, or a filter on thread creation: the host must not end
    // for it. The recorder works on, exporting only when asked to.
    export_thread_status_ = absl::ResourceExhaustedError(
        absl::StrCat("Couldn't start the recorder's export thread: ", error.what()));
  }
}

// The flush inside Shutdown runs once, so an explicit Shutdown beforehand does not lead to a
// second one here. It also joins the export thread, which must happen before the members go:
// destroying a joinable std::thread ends the process.
TarnwickRecorder::~TarnwickRecorder() { Shutdown(); }

// Nothing is exported first, so entries already queued leave through the new transport. `previous`
// is declared outside the locked block so that a transport's destructor does not run while
// `state_mutex_` is held.
void TarnwickRecorder::SetTransport(std::unique_ptr<TransportInterface> transport) {
  std::shared_ptr<TransportInterface> previous;
  {
    absl::WriterMutexLock lock(&state_mutex_);
    previous = std::exchange(primary_transport_, std::move(transport));
  }
  // `previous` goes now unless an export still holds it; that export then
  // releases it when it returns.
}

// With `export_first`, what is queued leaves under the old session. Without it, those entries are
// batched later under the new one, because BatchAndExport reads the session at export time. The
// export must come before the lock below, since it takes `state_mutex_` itself.
void TarnwickRecorder::StartNewSession(std::unique_ptr<SessionInvariants> invariants, bool export_first) {
  if (export_first) Export(false);
  int64_t steady_start = steady_clock_->SteadyNow();
  absl::Time start = wall_clock_->Now();
  std::string session_id = session_id_generator_->GenerateSessionId();
  std::shared_ptr<Session> previous;
  {
    // Under the writer lock, so no merge lands in the old invariants after
    // they were carried over.
    absl::WriterMutexLock lock(&state_mutex_);
    if (invariants == nullptr) invariants = std::make_unique<SessionInvariants>(session_->invariants());
    // Exports that already hold the old session keep it alive through their shared pointer. If
    // none does, it is destroyed when `previous` goes out of scope, after the lock is released.
    previous = std::exchange(
        session_, std::make_shared<Session>(std::move(session_id), start, steady_start, std::move(invariants)));
    // Recording calls read this atomic copy, so stamping an entry does not need `state_mutex_`.
    session_steady_start_.store(steady_start);
  }
}

SessionInvariants TarnwickRecorder::GetSessionInvariants() {
  absl::ReaderMutexLock lock(&state_mutex_);
  return session_->invariants();
}

// A reader lock is enough because `session_` itself is not replaced; the lock only keeps
// StartNewSession from swapping it before the update is done. The change goes through the
// session's own UpdateInvariants.
void TarnwickRecorder::MergeSessionInvariants(const SessionInvariants& merged) {
  const SessionInvariants incoming = KnownFieldsOf(merged);
  absl::ReaderMutexLock lock(&state_mutex_);
  session_->UpdateInvariants([&incoming](SessionInvariants& current) {
    // The integrity-check report is replaced as a whole, never merged.
    if (current.has_platform_integrity() && incoming.has_platform_integrity()) {
      current.clear_platform_integrity();
    }
    // Protobuf merging overwrites the singular fields set in `incoming`, appends to repeated ones
    // and leaves alone what `incoming` does not set.
    current.MergeFrom(incoming);
  });
}

// Returns a copy, so the caller can read it without the lock and later merges do not show in it. A
// null state ends the process.
GlobalState TarnwickRecorder::GetGlobalState() {
  absl::ReaderMutexLock lock(&state_mutex_);
  CHECK(global_state_ != nullptr) << "Global state is not initialized";
  return *global_state_;
}

// Takes the writer lock, unlike MergeSessionInvariants, because the message is changed in place
// while exports copy it under the reader lock.
void TarnwickRecorder::MergeGlobalState(const GlobalState& merged) {
  const GlobalState incoming = KnownFieldsOf(merged);
  absl::WriterMutexLock lock(&state_mutex_);
  // The list of live games is replaced, not appended to.
  if (global_state_->has_live_games_state() && incoming.has_live_games_state()) {
    global_state_->clear_live_games_state();
  }
  global_state_->MergeFrom(incoming);
}

// The shared pointer stays valid after StartNewSession, but it then refers to the earlier session.
std::shared_ptr<Session> TarnwickRecorder::CurrentSession() {
  absl::ReaderMutexLock lock(&state_mutex_);
  return session_;
}

void TarnwickRecorder::SetExperimentToken(std::string token) {
  {
    // Setting the token that is already set returns here and so causes no export. The block ends
    // before Export is called because BatchAndExport locks `state_mutex_` again, and absl::Mutex
    // is not re-entrant.
    absl::ReaderMutexLock lock(&state_mutex_);
    if (experiment_token_.has_value() && *experiment_token_ == token) return;
  }
  // What is queued leaves under the old token.
  Export(false);
  // Entries that other threads record between the export and this lock leave under the new token,
  // as the token is read when a batch is sent and not when an entry is queued.
  absl::WriterMutexLock lock(&state_mutex_);
  experiment_token_ = std::move(token);
}

// Mirrors SetExperimentToken: without a token there is nothing to do, otherwise the queued entries
// leave under the old token before it is removed.
void TarnwickRecorder::ClearExperimentToken() {
  {
    absl::ReaderMutexLock lock(&state_mutex_);
    if (!experiment_token_.has_value()) return;
  }
  Export(false);
  absl::WriterMutexLock lock(&state_mutex_);
  experiment_token_.reset();
}

// No export comes first, so entries already queued leave with the new cookie.
void TarnwickRecorder::SetPellamCookie(std::string cookie) {
  absl::WriterMutexLock lock(&state_mutex_);
  pellam_cookie_ = std::move(cookie);
}

// Reaches the primary transport only; accounts have SetAccessTokenForAccount. The result is
// ignored, so a transport that is not an upload transport silently keeps no token. The reader lock
// keeps SetTransport from replacing the transport during the call.
void TarnwickRecorder::SetOAuthToken(absl::string_view token) {
  absl::ReaderMutexLock lock(&state_mutex_);
  SetAccessTokenIfUploadTransport(primary_transport_.get(), token);
}

// The codes go into the options of later exports on the primary stream and on the accounts alike,
// and add up from call to call.
void TarnwickRecorder::AddTestCode(int64_t code) {
  absl::WriterMutexLock lock(&state_mutex_);
  test_codes_.insert(code);
}

std::string TarnwickRecorder::GetLastBatchDebugString() const { return std::string(); }

// ---- Recording on the primary stream ----------------------------------------
//
// Every recording operation takes its stream's lock once and stamps inside
// it: the sequence number comes from an atomic counter, so within one queue
// the numbers follow the queue's order. Details are converted or serialized
// before the lock is taken.

int64_t TarnwickRecorder::NextSequenceNumbers(int64_t count) {
  // Returns the first of `count` consecutive numbers: with the counter at 40, a call for 2 returns
  // 40, the caller owns 40 and 41, and the next call starts at 42. Relaxed order is enough,
  // because the atomic addition alone makes the numbers unique and the stream's lock gives the
  // order within a queue.
  return next_sequence_number_.fetch_add(count, std::memory_order_relaxed);
}

// Takes no lock, so it can be called while a queue lock or the duration lock is held.
TimeStamp TarnwickRecorder::StampNow() {
  return TimeStamp::Now(*wall_clock_, *steady_clock_, session_steady_start_.load(std::memory_order_relaxed));
}

// REQUIRES: the caller holds the lock of the stream that `queue` belongs to. Admission comes
// first, so a refused event is neither stamped nor given a sequence number; the queue counts it,
// and the batcher reserves an index for it. Only a descriptor is shown to admission, a metric
// value is not.
void TarnwickRecorder::QueueInstant(MetricsQueue& queue, int64_t code, InstantValue value,
                                    std::unique_ptr<RecordDetails> details) {
  std::optional<int64_t> descriptor =
      value.kind == InstantValue::kDescriptor ? std::optional<int64_t>(value.value) : std::nullopt;
  if (!queue.AdmitInstantEvent(code, descriptor, admission_)) return;
  mr::InstantEvent event;
  event.code = code;
  event.sequence_number = NextSequenceNumbers(1);
  StampNow().ApplyTo(event);
  if (value.kind == InstantValue::kDescriptor) event.set_descriptor(value.value);
  if (value.kind == InstantValue::kMetric) event.set_metric_value(value.value);
  event.details = std::move(details);
  queue.AddInstantEvent(std::move(event));
}

// The other instant overloads for the primary stream end here. They build `details` before the
// call, which leaves only the stamping and queueing under the lock.
void TarnwickRecorder::AddInstantEvent(int64_t code, InstantValue value, std::unique_ptr<RecordDetails> details) {
  StreamLock lock(&queue_mutex_);
  QueueInstant(*primary_queue_, code, value, std::move(details));
}

void TarnwickRecorder::AddInstantEvent(int64_t code) { AddInstantEvent(code, InstantValue(), nullptr); }

void TarnwickRecorder::AddInstantEvent(int64_t code, std::optional<RecordDetails> details) {
  AddInstantEvent(code, InstantValue(), OutOfLine(std::move(details)));
}

// Descriptor and metric share one value slot told apart by its kind, so an instant event added
// here carries one of them or neither, but not both.
void TarnwickRecorder::AddInstantEventWithDescriptor(int64_t code, int64_t descriptor) {
  AddInstantEvent(code, {InstantValue::kDescriptor, descriptor}, nullptr);
}

void TarnwickRecorder::AddInstantEventWithDescriptor(int64_t code, int64_t descriptor,
                                                     std::optional<RecordDetails> details) {
  AddInstantEvent(code, {InstantValue::kDescriptor, descriptor}, OutOfLine(std::move(details)));
}

void TarnwickRecorder::AddInstantEventWithMetric(int64_t code, int64_t metric) {
  AddInstantEvent(code, {InstantValue::kMetric, metric}, nullptr);
}

void TarnwickRecorder::AddInstantEventWithMetric(int64_t code, int64_t metric,
                                                 std::optional<RecordDetails> details) {
  AddInstantEvent(code, {InstantValue::kMetric, metric}, OutOfLine(std::move(details)));
}

// No stamp or sequence number is taken for a sample. The batcher gives each histogram one of its
// own when the batch is built, after all the numbered entries.
void TarnwickRecorder::IncrementHistogramMetric(int64_t code, int64_t value) {
  StreamLock lock(&queue_mutex_);
  primary_queue_->IncrementHistogram(code, value, std::optional<std::string_view>());
}

// The pointer refers into the parameter, which lives until the call returns.
void TarnwickRecorder::IncrementHistogramMetric(int64_t code, int64_t value,
                                                std::optional<RecordDetails> details) {
  IncrementHistogramMetric(code, value, details.has_value() ? &*details : nullptr);
}

// A null `details` means none. The serialized bytes are part of the histogram's key, so samples of
// one code with different details go to different histograms. `serialized` is declared before the
// lock so that the work is done early and the bytes outlive the queue call.
void TarnwickRecorder::IncrementHistogramMetric(int64_t code, int64_t value, const RecordDetails* details) {
  std::optional<mr::SerializedDetails> serialized;
  if (details != nullptr) serialized.emplace(*details);
  StreamLock lock(&queue_mutex_);
  primary_queue_->IncrementHistogram(code, value, BytesOf(serialized));
}

void TarnwickRecorder::IncrementSummarizedMetric(int64_t code, int64_t value) {
  StreamLock lock(&queue_mutex_);
  primary_queue_->IncrementSummarizedMetric(code, value, std::optional<std::string_view>());
}

void TarnwickRecorder::IncrementSummarizedMetric(int64_t code, int64_t value,
                                                 std::optional<RecordDetails> details) {
  IncrementSummarizedMetric(code, value, details.has_value() ? &*details : nullptr);
}

// Follows the same steps as the histogram overload: the details are serialized before the lock,
// and their bytes choose which summary of the code takes the value. Like histograms, summaries are
// numbered by the batcher.
void TarnwickRecorder::IncrementSummarizedMetric(int64_t code, int64_t value, const RecordDetails* details) {
  std::optional<mr::SerializedDetails> serialized;
  if (details != nullptr) serialized.emplace(*details);
  StreamLock lock(&queue_mutex_);
  primary_queue_->IncrementSummarizedMetric(code, value, BytesOf(serialized));
}

absl::Status TarnwickRecorder::MergeSummarizedMetric(int64_t code, StatisticsProto statistics) {
  return MergeSummarizedMetric(code, std::move(statistics), std::nullopt);
}

// DetailsBytes is handed `serialized` as storage for the bytes, so that local must stay in scope
// until the merge is done. The queue's status goes back to the caller unchanged.
absl::Status TarnwickRecorder::MergeSummarizedMetric(int64_t code, StatisticsProto statistics,
                                                     std::optional<RecordDetails> details) {
  std::optional<mr::SerializedDetails> serialized;
  std::optional<std::string_view> bytes = mr::DetailsBytes(details, serialized);
  StreamLock lock(&queue_mutex_);
  return primary_queue_->MergeSummarizedMetric(code, statistics, bytes);
}

// REQUIRES: the caller holds the queue's lock, over both the lookup and the insertion; otherwise
// two first steps could each find no counter.
void TarnwickRecorder::CountStep(MetricsQueue& queue, int64_t code, int64_t step) {
  // A later step only moves the counter's end; the first one stamps its start.
  if (mr::ElapsedEvent* counter = queue.FindHighFrequencyCounter(code)) {
    // Takes a pair of numbers as a first step does, but uses only the second. A counter begun with
    // 4 and 5 whose next step draws 10 and 11 runs from 4 to 11. The unused numbers do no harm,
    // since the batcher renumbers the collected ones without gaps.
    int64_t last = NextSequenceNumbers(2) + 1;
    MetricsQueue::AddStep(*counter, step, last, steady_clock_->SteadyNow());
    return;
  }
  queue.IncrementHighFrequencyEvent(CounterStep(code, std::nullopt, step));
}

// Works as CountStep does, but a counter is found by code, descriptor and details together: the
// same descriptor with other details is counted apart. The lookup and the insertion need the same
// hold of the queue's lock.
void TarnwickRecorder::CountDescriptorStep(MetricsQueue& queue, int64_t code, int64_t descriptor,
                                           std::optional<std::string_view> details, int64_t step) {
  if (mr::ElapsedEvent* counter = queue.FindHighFrequencyDescriptorCounter({code, descriptor, details})) {
    int64_t last = NextSequenceNumbers(2) + 1;
    MetricsQueue::AddStep(*counter, step, last, steady_clock_->SteadyNow());
    return;
  }
  queue.IncrementHighFrequencyDescriptorEvent(CounterStep(code, descriptor, step), details);
}

// Builds the entry for a counter's first step. It takes two numbers because the batcher collects a
// start and an end for each counter.
mr::ElapsedEvent TarnwickRecorder::CounterStep(int64_t code, std::optional<int64_t> descriptor, int64_t step) {
  mr::ElapsedEvent event;
  event.code = code;
  event.start_sequence_number = NextSequenceNumbers(2);
  event.end_sequence_number = event.start_sequence_number + 1;
  event.count = step;
  StampNow().ApplyTo(event);
  // A counter stepped once therefore has a span of zero. Later steps move the end by the same
  // steady clock, which keeps the span from going negative; FillElapsed ends the process on a
  // negative one.
  event.steady_start = event.steady_end = steady_clock_->SteadyNow();
  event.descriptor = descriptor;
  return event;
}

// However many steps come between two exports, they give one record per code, so admission is not
// asked here. `step` may be larger than one: the shutdown report adds a whole count at once.
void TarnwickRecorder::IncrementHighFrequencyEvent(int64_t code, int64_t step) {
  StreamLock lock(&queue_mutex_);
  CountStep(*primary_queue_, code, step);
}

void TarnwickRecorder::IncrementHighFrequencyDescriptorEvent(int64_t code, int64_t descriptor,
                                                             std::optional<RecordDetails> details,
                                                             int64_t step) {
  IncrementHighFrequencyDescriptorEvent(code, descriptor, details.has_value() ? &*details : nullptr, step);
}

// Null `details` means none. Rate limit and unfinished duration reports also arrive through this
// family of overloads, with the code they are about as the descriptor.
void TarnwickRecorder::IncrementHighFrequencyDescriptorEvent(int64_t code, int64_t descriptor,
                                                             const RecordDetails* details, int64_t step) {
  std::optional<mr::SerializedDetails> serialized;
  if (details != nullptr) serialized.emplace(*details);
  StreamLock lock(&queue_mutex_);
  CountDescriptorStep(*primary_queue_, code, descriptor, BytesOf(serialized), step);
}

// The event waits outside the queues, so exports do not take it and it can run across several of
// them. No stream is named yet: the call that ends it chooses between the primary stream and an
// account.
uint64_t TarnwickRecorder::StartDurationEvent(int64_t code) {
  StreamLock lock(&duration_mutex_);
  uint64_t duration_event_id = next_duration_event_id_++;
  CHECK(!in_progress_duration_events_.contains(duration_event_id))
      << "Duplicate duration event ID: " << duration_event_id;
  mr::ElapsedEvent event;
  event.code = code;
  event.start_sequence_number = NextSequenceNumbers(1);
  event.count = 1;
  StampNow().ApplyTo(event);
  // Both ends start out equal; EndInProgress sets the real end and draws the end's sequence
  // number.
  event.steady_start = event.steady_end = steady_clock_->SteadyNow();
  in_progress_duration_events_.emplace(duration_event_id, std::move(event));
  return duration_event_id;
}

// REQUIRES: the caller holds `duration_mutex_`. Extracting removes the event, so an id can be
// ended once; an id that is unknown, cancelled or already ended gives nullopt.
std::optional<mr::ElapsedEvent> TarnwickRecorder::EndInProgress(uint64_t duration_event_id) {
  auto node = in_progress_duration_events_.extract(duration_event_id);
  if (node.empty()) return std::nullopt;
  mr::ElapsedEvent event = std::move(node.mapped());
  event.end_sequence_number = NextSequenceNumbers(1);
  event.steady_end = steady_clock_->SteadyNow();
  return event;
}

// REQUIRES: the caller holds the lock of the stream that `queue` belongs to. The span is cut to
// whole microseconds, so 2,500,900 ns becomes a sample of 2500.
void TarnwickRecorder::QueueEndedDuration(mr::ElapsedEvent event, MetricsQueue& queue) {
  // A code with histogram buckets takes the span in microseconds as a sample;
  // any other gets an elapsed record.
  int64_t micros = absl::ToInt64Microseconds(absl::Nanoseconds(event.steady_end - event.steady_start));
  // The histogram is tried first, so a span it takes does not count toward the admission limit for
  // elapsed events. Its two sequence numbers then stay unused.
  if (queue.IncrementHistogram(event.code, micros, std::optional<std::string_view>())) return;
  if (queue.AdmitElapsedEvent(event.code, event.descriptor, admission_)) queue.AddElapsedEvent(std::move(event));
}

bool TarnwickRecorder::EndDurationEvent(uint64_t duration_event_id) {
  StreamLock lock(&duration_mutex_);
  std::optional<mr::ElapsedEvent> ended = EndInProgress(duration_event_id);
  if (!ended.has_value()) return false;
  // Taken while `duration_mutex_` is still held. ReportUnfinishedDurationEvents nests the two
  // locks in the same order; the reverse order anywhere could deadlock with these calls.
  StreamLock queue_lock(&queue_mutex_);
  QueueEndedDuration(*std::move(ended), *primary_queue_);
  return true;
}

// Queues nothing. False means that the id was unknown, already ended or already cancelled.
bool TarnwickRecorder::CancelDurationEvent(uint64_t duration_event_id) {
  StreamLock lock(&duration_mutex_);
  return in_progress_duration_events_.erase(duration_event_id) > 0;
}

// REQUIRES: the caller holds the queue's lock, and `span` is not negative, as FillElapsed checks
// that when the batch is built. Unlike an ended duration, an added one is not tried as a histogram
// sample.
void TarnwickRecorder::QueueAddedDuration(MetricsQueue& queue, int64_t code, absl::Duration span,
                                          std::optional<int64_t> descriptor, std::unique_ptr<RecordDetails> details) {
  if (!queue.AdmitElapsedEvent(code, descriptor, admission_)) return;
  mr::ElapsedEvent event;
  event.code = code;
  event.start_sequence_number = NextSequenceNumbers(2);
  event.end_sequence_number = event.start_sequence_number + 1;
  event.count = 1;
  StampNow().ApplyTo(event);
  // Only the difference of the two steady values is used for the record, so the span can start at
  // zero: 250 ms is stored as 0 and 250,000,000.
  event.steady_start = 0;
  event.steady_end = absl::ToInt64Nanoseconds(span);  // saturates at the int64 limits
  event.descriptor = descriptor;
  event.details = std::move(details);
  queue.AddElapsedEvent(std::move(event));
}

void TarnwickRecorder::AddDurationEvent(int64_t code, absl::Duration span, std::optional<int64_t> descriptor,
                                        std::optional<RecordDetails> details) {
  std::unique_ptr<RecordDetails> owned = OutOfLine(std::move(details));
  StreamLock lock(&queue_mutex_);
  QueueAddedDuration(*primary_queue_, code, span, descriptor, std::move(owned));
}

void TarnwickRecorder::AddDurationEvent(int64_t code, absl::Duration span, std::optional<int64_t> descriptor) {
  AddDurationEvent(code, span, descriptor, std::nullopt);
}

void TarnwickRecorder::AddDurationEvent(int64_t code, absl::Duration span) {
  AddDurationEvent(code, span, std::nullopt, std::nullopt);
}

// ---- Account streams ---------------------------------------------------------

MetricsQueue* TarnwickRecorder::AccountQueue(uint32_t account_id, absl::string_view what, uint64_t subject,
                                             absl::string_view not_found) {
  // Uses find and not the subscript operator, which would create an entry for an unknown account.
  // The pointer is good only while `account_queues_mutex_` is held, since Export swaps the queue
  // and RemoveAccount takes it away.
  auto found = account_queues_.find(account_id);
  if (found != account_queues_.end()) return found->second.get();
  LOG(ERROR) << "Failed to " << what << ": " << subject << " for account with ID: " << account_id << ". "
             << not_found;
  return nullptr;
}

// Runs `record` under the account lock, before returning, so the callers' lambdas can capture
// their locals by reference. `record` must not lock `account_queues_mutex_` again, as a
// StreamMutex is not re-entrant. True says that the account exists, not that the entry was
// admitted.
bool TarnwickRecorder::RecordForAccount(uint32_t account_id, absl::string_view what, uint64_t subject,
                                        absl::FunctionRef<void(MetricsQueue&)> record,
                                        absl::string_view not_found) {
  StreamLock lock(&account_queues_mutex_);
  MetricsQueue* queue = AccountQueue(account_id, what, subject, not_found);
  if (queue == nullptr) return false;
  record(*queue);
  return true;
}

// `owned` is moved from only when the lambda runs; for an unknown account it is freed on return.
bool TarnwickRecorder::AddInstantEventForAccount(int64_t code, std::optional<RecordDetails> details,
                                                 uint32_t account_id) {
  std::unique_ptr<RecordDetails> owned = OutOfLine(std::move(details));
  return RecordForAccount(
      account_id, "add instant event", code,
      [&](MetricsQueue& queue) { QueueInstant(queue, code, {}, std::move(owned)); }, "Account ID not found.");
}

bool TarnwickRecorder::IncrementHistogramMetricForAccount(int64_t code, int64_t value,
                                                          std::optional<RecordDetails> details,
                                                          uint32_t account_id) {
  std::optional<mr::SerializedDetails> serialized;
  std::optional<std::string_view> bytes = mr::DetailsBytes(details, serialized);
  return RecordForAccount(account_id, "increment histogram metric", code,
                          [&](MetricsQueue& queue) { queue.IncrementHistogram(code, value, bytes); });
}

bool TarnwickRecorder::IncrementSummarizedMetricForAccount(int64_t code, int64_t value,
                                                           std::optional<RecordDetails> details,
                                                           uint32_t account_id) {
  std::optional<mr::SerializedDetails> serialized;
  std::optional<std::string_view> bytes = mr::DetailsBytes(details, serialized);
  return RecordForAccount(account_id, "increment summarized metric", code,
                          [&](MetricsQueue& queue) { queue.IncrementSummarizedMetric(code, value, bytes); });
}

// Locks and looks up by itself instead of using RecordForAccount, because the caller needs a
// status: NotFound for a missing account, otherwise whatever the queue answers.
absl::Status TarnwickRecorder::MergeSummarizedMetricForAccount(int64_t code, StatisticsProto statistics,
                                                               std::optional<RecordDetails> details,
                                                               uint32_t account_id) {
  std::optional<mr::SerializedDetails> serialized;
  std::optional<std::string_view> bytes = mr::DetailsBytes(details, serialized);
  StreamLock lock(&account_queues_mutex_);
  MetricsQueue* queue = AccountQueue(account_id, "merge summarized metric", code);
  if (queue == nullptr) return util::StatusBuilder(absl::NotFoundError("Account not found."));
  return queue->MergeSummarizedMetric(code, statistics, bytes);
}

bool TarnwickRecorder::IncrementHighFrequencyEventForAccount(int64_t code, int64_t step, uint32_t account_id) {
  return RecordForAccount(account_id, "increment high frequency event", code,
                          [&](MetricsQueue& queue) { CountStep(queue, code, step); });
}

bool TarnwickRecorder::IncrementHighFrequencyDescriptorEventForAccount(int64_t code, int64_t descriptor,
                                                                       std::optional<RecordDetails> details,
                                                                       int64_t step, uint32_t account_id) {
  std::optional<mr::SerializedDetails> serialized;
  std::optional<std::string_view> bytes = mr::DetailsBytes(details, serialized);
  return RecordForAccount(account_id, "increment high frequency descriptor event", code, [&](MetricsQueue& queue) {
    CountDescriptorStep(queue, code, descriptor, bytes, step);
  });
}

// The event leaves the in-progress set before the account is looked up. With an unknown account it
// is gone, and another call with the same id returns false as well.
bool TarnwickRecorder::EndDurationEventForAccount(uint64_t duration_event_id, uint32_t account_id) {
  StreamLock lock(&duration_mutex_);
  std::optional<mr::ElapsedEvent> ended = EndInProgress(duration_event_id);
  if (!ended.has_value()) return false;
  StreamLock queue_lock(&account_queues_mutex_);
  MetricsQueue* queue = AccountQueue(account_id, "end duration event", duration_event_id);
  if (queue == nullptr) return false;
  QueueEndedDuration(*std::move(ended), *queue);
  return true;
}

bool TarnwickRecorder::AddDurationEventForAccount(int64_t code, absl::Duration span,
                                                  std::optional<int64_t> descriptor,
                                                  std::optional<RecordDetails> details, uint32_t account_id) {
  std::unique_ptr<RecordDetails> owned = OutOfLine(std::move(details));
  return RecordForAccount(account_id, "add duration event", code, [&](MetricsQueue& queue) {
    QueueAddedDuration(queue, code, span, descriptor, std::move(owned));
  });
}

bool TarnwickRecorder::AddDurationEventForAccount(int64_t code, absl::Duration span,
                                                  std::optional<int64_t> descriptor, uint32_t account_id) {
  return AddDurationEventForAccount(code, span, descriptor, std::nullopt, account_id);
}

bool TarnwickRecorder::AddDurationEventForAccount(int64_t code, absl::Duration span, uint32_t account_id) {
  return AddDurationEventForAccount(code, span, std::nullopt, std::nullopt, account_id);
}

// The queue is registered first and the transport second, under two locks that are not held
// together. An export that runs in between skips the account and leaves its queue alone. The id
// reaches the caller once both are in place.
uint32_t TarnwickRecorder::AddAccount() {
  uint32_t account_id = 0;
  {
    StreamLock lock(&account_queues_mutex_);
    account_id = next_account_id_++;
    account_queues_[account_id] = queue_factory_();
  }
  // Made outside the lock: an upload transport starts threads of its own.
  std::shared_ptr<TransportInterface> transport = transport_factory_(account_id);
  absl::MutexLock lock(&account_transports_mutex_);
  account_transports_[account_id] = std::move(transport);
  return account_id;
}

// Works in four steps: note the transport, take the queue out, send it as a final export, then
// drop the transport. No lock taken here is held during the export. If two threads remove the same
// account, one of them gets the queue and the other returns false.
bool TarnwickRecorder::RemoveAccount(uint32_t account_id) {
  std::shared_ptr<TransportInterface> transport;
  {
    absl::MutexLock lock(&account_transports_mutex_);
    auto found = account_transports_.find(account_id);
    if (found == account_transports_.end()) {
      LOG(ERROR) << "Failed to remove account with ID: " << account_id << ". Transport with account ID not found.";
      return false;
    }
    // The shared pointer keeps the transport alive after the lock is released.
    transport = found->second;
  }
  std::unique_ptr<MetricsQueue> queue;
  {
    StreamLock lock(&account_queues_mutex_);
    // From here on, recording calls for this account fail as for an unknown one, so nothing can be
    // added behind the last batch.
    auto node = account_queues_.extract(account_id);
    if (node.empty()) {
      LOG(ERROR) << "Failed to remove account with ID: " << account_id
                 << ". Metrics Queue with account ID not found.";
      return false;
    }
    queue = std::move(node.mapped());
  }
  // Drops found in this last batch have no queue left to be reported in.
  absl::Status status = BatchAndExport(std::move(queue), transport.get(), true, [](int64_t, int64_t) {});
  // A failed export is only logged: the account is removed and the call returns true. An empty
  // queue also ends up here, because BatchAndExport answers it with an error.
  if (!status.ok()) {
    absl::Status logged = util::StatusBuilder(status).LogError()
                          << "Error when exporting metrics queue for account with ID: " << account_id;
  }
  {
    // No export reaches the account any more: its transport (and, for an
    // upload transport, its threads) goes with the last export holding it.
    absl::MutexLock lock(&account_transports_mutex_);
    account_transports_.erase(account_id);
  }
  LOG(INFO) << "Removed account with ID: " << account_id;
  return true;
}

bool TarnwickRecorder::SetAccessTokenForAccount(uint32_t account_id, std::string token) {
  // Held while the token is set, so RemoveAccount cannot unregister the transport halfway through.
  absl::MutexLock lock(&account_transports_mutex_);
  auto found = account_transports_.find(account_id);
  if (found == account_transports_.end()) {
    LOG(ERROR) << "Failed to set access token for account with ID: " << account_id << ". Account ID not found.";
    return false;
  }
  // False for an account whose upload transport could not be created, as it was given a
  // DebugTransport in its place.
  if (!SetAccessTokenIfUploadTransport(found->second.get(), token)) {
    LOG(ERROR) << "Failed to set access token for account with ID: " << account_id
               << ". Transport is not a QuilletTransport.";
    return false;
  }
  return true;
}

// ---- Export and shutdown ----------------------------------------------------

void TarnwickRecorder::ExportLoop() {
  // Held for the whole loop except inside the wait, which releases it. Exports on this thread
  // therefore run with `stop_mutex_` held, and nothing they call may lock it.
  absl::MutexLock lock(&stop_mutex_);
  while (true) {
    // The next deadline is taken after an export returns.
    absl::Time deadline = wall_clock_->Now() + kExportInterval;
    // True means that `stop_` was set, and the loop ends without an export of its own, since
    // StopAndFlush does the last one. False means that the deadline passed.
    if (wall_clock_->WaitForConditionUntil(&stop_mutex_, absl::Condition(&stop_), deadline)) break;
    Export(false);
  }
}

// Locks one stream kind after the other, so the answer may be out of date on return. An entry
// added just afterwards waits for the next export.
bool TarnwickRecorder::AllQueuesEmpty() {
  {
    StreamLock lock(&queue_mutex_);
    if (!primary_queue_->IsEmpty()) return false;
  }
  StreamLock lock(&account_queues_mutex_);
  return std::all_of(account_queues_.begin(), account_queues_.end(),
                     [](const auto& entry) { return entry.second->IsEmpty(); });
}

// Must be called without `state_mutex_`, a queue lock or the account transports lock, as it takes
// each of them in turn. `final` selects ExportNow over Export in BatchAndExport.
void TarnwickRecorder::Export(bool final) {
  if (AllQueuesEmpty()) return;
  std::unique_ptr<MetricsQueue> primary;
  {
    StreamLock lock(&queue_mutex_);
    // Recording goes on into the new queue while the old one is batched. Two exports at the same
    // time each take a different queue, so no entry is sent by both.
    primary = std::exchange(primary_queue_, queue_factory_());
  }
  std::shared_ptr<TransportInterface> primary_transport;
  {
    absl::ReaderMutexLock lock(&state_mutex_);
    primary_transport = primary_transport_;
  }
  // Drops are reported after the swap, so they land in the new primary queue and not in the batch
  // being built. The callback locks that queue, which is why its lock is no longer held here.
  absl::Status status =
      BatchAndExport(std::move(primary), primary_transport.get(), final,
                     [this](int64_t code, int64_t dropped) { ReportRateLimitOverflow(code, dropped); });
  if (!status.ok()) {
    absl::Status logged = util::StatusBuilder(status).LogError() << "Error when exporting primary metrics queue.";
  }

  // The transports are noted before the queues are taken: every queue taken
  // then has its transport in hand, even if the account is removed meanwhile
  // (the export keeps the transport alive until it returns). An account whose
  // transport is not registered yet keeps its queue until the next export.
  absl::flat_hash_map<uint32_t, std::shared_ptr<TransportInterface>> transports;
  {
    absl::MutexLock lock(&account_transports_mutex_);
    transports = account_transports_;
  }
  std::vector<std::pair<uint32_t, std::unique_ptr<MetricsQueue>>> taken;
  {
    StreamLock lock(&account_queues_mutex_);
    for (auto& [account_id, queue] : account_queues_) {
      if (!transports.contains(account_id)) continue;
      // Swaps the queue in place, so the account keeps its entry and the map does not change while
      // it is iterated.
      taken.emplace_back(account_id, std::exchange(queue, queue_factory_()));
    }
  }
  for (auto& [account_id, queue] : taken) {
    // A plain copy, because a lambda cannot capture a structured binding before C++20. The
    // subscript below finds an existing entry, since only accounts present in `transports` were
    // taken.
    const uint32_t id = account_id;
    absl::Status account_status =
        BatchAndExport(std::move(queue), transports[id].get(), final, [this, id](int64_t code, int64_t dropped) {
          ReportAccountRateLimitOverflow(id, code, dropped);
        });
    // A failure is logged and the loop goes on to the next account. The failed batch is not put
    // back into the queue.
    if (!account_status.ok()) {
      absl::Status logged = util::StatusBuilder(account_status).LogError()
                            << "Error when exporting metrics queue for account with ID: " << id;
    }
  }
}

// REQUIRES: the caller holds `state_mutex_`, at least for reading. The list of experiment tokens
// is left empty when no token is set.
mr::ExportOptions TarnwickRecorder::CurrentExportOptions() {
  mr::ExportOptions options;
  if (experiment_token_.has_value()) options.experiment_tokens.push_back(*experiment_token_);
  options.pellam_cookie = pellam_cookie_;
  options.test_codes = test_codes_;
  return options;
}

absl::Status TarnwickRecorder::BatchAndExport(std::unique_ptr<MetricsQueue> queue,
                                              TransportInterface* transport, bool final,
                                              OverflowCallback overflow) {
  std::shared_ptr<Session> session;
  GlobalState global_state;
  mr::ExportOptions options;
  {
    // One lock covers all three, so a batch does not mix the session of one moment with the
    // options of another. The global state is copied because MergeGlobalState changes it in place.
    absl::ReaderMutexLock lock(&state_mutex_);
    session = session_;
    global_state = *global_state_;
    options = CurrentExportOptions();
  }
  std::optional<RecordBatcher::Result> result = batcher_->BuildBatch(std::move(queue), *session, &global_state);
  // BuildBatch gives nothing for an empty queue, for example when only another stream had entries.
  // The transport is then not called.
  if (!result.has_value()) return util::StatusBuilder(absl::InternalError("Failed to batch events."));
  // Drops are reported before the batch is sent and whatever becomes of it.
  if (options_.report_rate_limit) {
    for (const auto& [code, dropped] : result->overflow_counts) overflow(code, dropped);
  }
  std::string serialized = result->batch.SerializeAsString();
  // Only a final export goes on to the retry below; the result of a periodic one is returned as it
  // is.
  if (!final) return transport->Export(serialized, options);
  absl::Status status = transport->ExportNow(serialized, options);
  if (status.code() != absl::StatusCode::kUnauthenticated) return status;
  return RetryWithEmptyAccessToken(transport, *session, global_state, options);
}

// Called after a final export was refused as unauthenticated. The refused batch is not sent again:
// the second attempt carries a new batch with a single event that records the failure. The result
// is an error even when that attempt succeeds, since the original entries did not get through.
absl::Status TarnwickRecorder::RetryWithEmptyAccessToken(TransportInterface* transport, Session& session,
                                                         const GlobalState& global_state,
                                                         const mr::ExportOptions& options) {
  // The replaced token stays on the transport after this call. A transport of another type has no
  // token to change, so there is no second attempt.
  if (!SetAccessTokenIfUploadTransport(transport, "")) {
    return util::StatusBuilder(
        absl::InternalError("Retry failed due to transport not being a QuilletTransport."));
  }
  // Local to this call, so it needs no lock, and the event is added without asking admission.
  std::unique_ptr<MetricsQueue> queue = queue_factory_();
  mr::InstantEvent event;
  event.code = RECORDER_EXPORT_FAILED_AND_RETRIED_WITH_EMPTY_ACCESS_TOKEN;
  // Any number would do: it is the only entry, and the batcher replaces it with the session's next
  // record index.
  event.sequence_number = 0;
  // Measures from the session passed in and not through StampNow, whose start may already belong
  // to a newer session.
  TimeStamp::Now(*wall_clock_, *steady_clock_, session.steady_start()).ApplyTo(event);
  queue->AddInstantEvent(std::move(event));
  // The queue holds one event, so a result is present and can be dereferenced without a test.
  std::optional<RecordBatcher::Result> retry = batcher_->BuildBatch(std::move(queue), session, &global_state);
  absl::Status status = transport->ExportNow(retry->batch.SerializeAsString(), options);
  if (status.ok()) {
    return util::StatusBuilder(absl::InternalError(
        "Export failed with unauthenticated error, but retry with an empty access token succeeded. "
        "The previous access token has been discarded."));
  }
  return util::StatusBuilder(absl::InternalError(absl::StrCat(
      "Export failed with unauthenticated error, and retry with an empty access token failed due to: ",
      status.message())));
}

void TarnwickRecorder::ReportRateLimitOverflow(int64_t code, int64_t dropped) {
  if (!options_.report_rate_limit) return;
  // The dropped code becomes the descriptor and the number of drops the step: 12 drops of code 501
  // add 12 to the rate limit counter for descriptor 501. Reports about the same code add up until
  // the next export.
  IncrementHighFrequencyDescriptorEvent(options_.rate_limit_code, code, std::nullopt, dropped);
}

void TarnwickRecorder::ReportAccountRateLimitOverflow(uint32_t account_id, int64_t code, int64_t dropped) {
  if (!options_.report_rate_limit) return;
  // An account removed since its queue was taken has nowhere to report to.
  IncrementHighFrequencyDescriptorEventForAccount(options_.rate_limit_code, code, std::nullopt, dropped,
                                                  account_id);
}

// Counts before it reports, and releases each lock in between, because the increment calls take
// the same locks and a StreamMutex is not re-entrant. Seven entries left in a queue add 7 to that
// stream's counter.
void TarnwickRecorder::ReportRemainingOnShutdown() {
  int64_t remaining = 0;
  {
    StreamLock lock(&queue_mutex_);
    remaining = primary_queue_->Size();
  }
  if (remaining != 0) IncrementHighFrequencyEvent(options_.remaining_on_shutdown_code, remaining);
  std::vector<std::pair<uint32_t, int64_t>> account_counts;
  {
    StreamLock lock(&account_queues_mutex_);
    for (const auto& [account_id, queue] : account_queues_) account_counts.emplace_back(account_id, queue->Size());
  }
  for (const auto& [account_id, count] : account_counts) {
    // Empty accounts get no report. For an account removed since the counting, the call logs an
    // error and returns false, which is ignored here.
    if (count > 0) IncrementHighFrequencyEventForAccount(options_.remaining_on_shutdown_code, count, account_id);
  }
}

// Adds one step per event still running: three unfinished events of code 8 give a count of 3 for
// descriptor 8. They go to the primary stream, as an unfinished event has no account yet. The
// events stay in the set.
void TarnwickRecorder::ReportUnfinishedDurationEvents() {
  StreamLock lock(&duration_mutex_);
  for (const auto& [id, event] : in_progress_duration_events_) {
    IncrementHighFrequencyDescriptorEvent(options_.unfinished_duration_code, event.code, std::nullopt, 1);
  }
}

// The remaining entries are counted first, so the two kinds of report that follow are not part of
// the count. All three steps come before the flush, so that it carries them. A second caller waits
// in call_once until the first one's flush is done.
void TarnwickRecorder::Shutdown() {
  if (options_.report_remaining) ReportRemainingOnShutdown();
  if (options_.report_unfinished) ReportUnfinishedDurationEvents();
  AddInstantEvent(RECORDER_SHUTDOWN);
  absl::call_once(export_once_, &TarnwickRecorder::StopAndFlush, this);
}

void TarnwickRecorder::StopAndFlush() {
  {
    // Waits for an export the export thread is running.
    absl::MutexLock lock(&stop_mutex_);
    // Set under the mutex, whose release makes the waiting thread test its condition again. The
    // block must end before the join: the export thread needs this mutex to leave its wait, so
    // joining with it held would never return.
    stop_ = true;
  }
  // Not joinable when the thread could not be started. After the join, no periodic export runs
  // beside the final one.
  if (export_thread_.joinable()) export_thread_.join();
  Export(true);
}

// ---- Factories --------------------------------------------------------------

TransportFactory MakeQuilletTransportOrDebug(int32_t log_source, TarnwickClientInfo client_info) {
  struct Captured {
    int32_t log_source;
    TarnwickClientInfo client_info;
  };
  // Kept by the factory for as long as it lives, because the factory is called again for each
  // added account.
  auto captured = std::make_unique<Captured>(Captured{log_source, std::move(client_info)});
  return [captured = std::move(captured)](
             std::optional<uint32_t> account_id) -> std::unique_ptr<TransportInterface> {
    absl::StatusOr<std::unique_ptr<TransportInterface>> transport =
        delegate::CreateTarnwickQuilletTransport(captured->log_source, captured->client_info, account_id);
    // A creation failure is logged and not passed on, so the stream still gets a transport. The
    // choice is made anew on each call: one account may have a DebugTransport while another
    // uploads.
    if (transport.ok()) return *std::move(transport);
    LOG(ERROR) << "Unable to create TarnwickQuilletTransport: " << transport.status()
               << ". Falling back to DebugTransport.";
    return std::make_unique<mr::DebugTransport<TarnwickRecordBatch>>();
  };
}

std::unique_ptr<TarnwickRecorder> CreateDefaultRecorder() {
  // The premade objects go to the primary stream: the constructor makes the
  // first call of each factory.
  QueueFactory queues = [premade = NewMetricsQueue()]() mutable {
    // Moving from a unique_ptr leaves it null, so the first call hands over the premade queue and
    // later ones make their own. Those later calls only read the null pointer, which matters
    // because the recorder calls the factory under different locks.
    return premade != nullptr ? std::move(premade) : NewMetricsQueue();
  };
  TransportFactory transports =
      [premade = std::make_unique<mr::DebugTransport<TarnwickRecordBatch>>()](
          std::optional<uint32_t>) mutable -> std::unique_ptr<TransportInterface> {
    // Follows the same pattern as the queue factory. The account id is ignored, so each stream
    // gets a DebugTransport.
    if (premade != nullptr) return std::move(premade);
    return std::make_unique<mr::DebugTransport<TarnwickRecordBatch>>();
  };
  auto recorder = std::make_unique<TarnwickRecorder>(std::make_unique<TarnwickRecordManager>(), std::move(queues),
                                                     std::move(transports), util::GetRealTimeClock(),
                                                     quendal::GetRealTimeSteadyClock());
  // Unlike Create, this hands out the recorder even without an export thread, and the log names
  // what still triggers an export.
  if (!recorder->export_thread_status().ok()) {
    LOG(ERROR) << recorder->export_thread_status().message()
               << "; batches leave only with a new session, a changed experiment token, a removed account "
                  "or the shutdown.";
  }
  return recorder;
}

}  // namespace tarnwick::logging
