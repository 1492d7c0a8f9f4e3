/*
 * Holds the locked half of Session: reads and updates of the invariants and the handing out of
 * record indexes all take the same mutex, so callers need no locking of their own.
 */
#include "metricsrecorder/metrics_recorder.h"

#include <utility>

namespace nimbra::games::metricsrecorder {

Session::Session(std::string session_id, absl::Time start_time, int64_t steady_start,
                 std::unique_ptr<SessionInvariants> invariants)
    : session_id_(std::move(session_id)),
      start_time_(start_time),
      steady_start_(steady_start),
      invariants_(invariants != nullptr ? std::move(invariants)
                                        : std::make_unique<SessionInvariants>()) {}

SessionInvariants Session::invariants() const {
  absl::MutexLock lock(&mutex_);
  return *invariants_;
}

// The mutex is not reentrant, so `update` must not call back into this session's locking methods.
void Session::UpdateInvariants(absl::FunctionRef<void(SessionInvariants&)> update) {
  absl::MutexLock lock(&mutex_);
  update(*invariants_);
}

int64_t Session::NextRecordIndex() {
  absl::MutexLock lock(&mutex_);
  return next_record_index_++;
}

// With the counter at 5, a count of 3 returns 5 and leaves 8.
int64_t Session::ReserveRecordIndexes(int64_t count) {
  absl::MutexLock lock(&mutex_);
  int64_t first = next_record_index_;
  next_record_index_ += count;
  return first;
}

}  // namespace nimbra::games::metricsrecorder
